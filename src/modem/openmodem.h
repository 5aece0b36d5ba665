// openmodem: the active console as a transparent pipe to a modem's AT command port.
#pragma once

#include <stddef.h>

// openmodem [lte|9x15|qsc]
int cmd_openmodem(int argc, char** argv);

// What of a console read goes to the AT port: the first line only, its line end (a carriage
// return, line feed or NUL) turned into a carriage return. Edits data in place and returns the
// number of bytes to send.
size_t modem_first_line(char* data, size_t length);
