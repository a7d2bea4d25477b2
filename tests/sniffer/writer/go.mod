module qnsniffer

go 1.19
