// error contract
