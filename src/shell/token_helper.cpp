// token helper
