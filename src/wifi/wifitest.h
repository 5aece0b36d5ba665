// wifitest: switches the Wi-Fi chip to its manufacturing firmware and hands the console to the
// EMAPI server; SIGTERM removes the driver module and ends the process.
#pragma once

// The command table's handler: runs the test and answers 0 once the server gave up.
int cmd_wifitest(int argc, char** argv);

int start_wifi_test(void);

// The SIGTERM handler: "uart_close", the module removed, exit status 1. Uses only calls that
// are safe at any moment (direct writes, a child started and waited for).
[[noreturn]] void on_sigterm(int sig);
