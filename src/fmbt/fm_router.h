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

// The bridge runs until the console hangs up or the process gets SIGUSR1; it then powers
// Bluetooth off and returns 0. 1 when Bluetooth or the UART cannot be brought up.
int cmd_fmrouter(int argc, char** argv);
