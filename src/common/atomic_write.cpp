// atomic writes
