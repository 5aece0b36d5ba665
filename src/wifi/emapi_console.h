// The EMAPI server's side of the console: one reply written whole to descriptor 1, bytes read
// from descriptor 0.
#pragma once

#include <stddef.h>

// Writes len bytes to descriptor 1 after flushing standard output, so what the server printed
// before comes out before the reply. -22 without writing while the server does not own the
// console (uart_open 0), for null data or len < 1; -1 after "write: %s" on a failed write.
int send_reply(const void* data, int len);

// Waits until descriptor 0 is readable, then reads up to n bytes: the read's result.
int read_console(void* buf, size_t n);
