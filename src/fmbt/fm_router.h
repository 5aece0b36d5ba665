// The FM router: the active console bridged byte for byte to the UART of the FM radio and
// Bluetooth chip, with Bluetooth powered through the rfkill class.
#pragma once

// Writes text to descriptor 1 directly, past stdio's buffer.
void console_write(const char* text);

// Switches Bluetooth power (on 1 or 0) through the rfkill state file of the Bluetooth entry.
// The entry found first is kept for the life of the process. 0, or -1.
int set_bluetooth_power(int on);

// Opens and configures the UART: raw bytes, 8N1, RTS/CTS, 115200 bit/s. The descriptor, or -1.
int init_uart0(const char* path);

// SIGUSR1 is how a station ends the bridge. Sent when no bridge runs (twice, or after a
// hang-up already ended it) it must not end the console service: the service takes it with a
// handler that does nothing. A handler, not SIG_IGN, so programs started by exec or jump get
// the default back. Called once at start-up.
void fmrouter_stop_signal_init(void);

// The bridge runs until the console hangs up or the process gets SIGUSR1; it then powers
// Bluetooth off and returns 0. 1 when Bluetooth or the UART cannot be brought up.
int cmd_fmrouter(int argc, char** argv);
