// configuration transactions
