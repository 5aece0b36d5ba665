// opendiag: the active console connected to the modem's diagnostic channel through the diag
// character device. Console input is collected into requests; a reader thread passes the
// device's packets back.
#pragma once

#include <stddef.h>

// opendiag [lte|9x15|qsc]
int cmd_opendiag(int argc, char** argv);

// Writes the hex dump of data to the log (standard error), at most limit + 2 bytes of it.
void log_hex_dump(const unsigned char* data, size_t length, size_t limit);
