// What the relays share: writes that finish on a descriptor that may be non-blocking, and the
// line between a read that failed for a moment and one that will keep failing.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Writes all of buf. A descriptor that is non-blocking (a reopened console, the NMEA port)
// refuses a write while its buffer is full: the write then waits until it is writable and
// goes on, so nothing is lost and no short write is reported for a mere full buffer. Returns
// count, or the bytes written before a real error (-1 with errno when none).
ssize_t relay_write(int fd, const void* buf, size_t count);

// True when a failed read is worth nothing more than another look later (a signal, or a
// non-blocking descriptor with nothing to read yet).
bool read_again_later(int err);

// The "[OK]" that opens a raw session, once the console is raw: with the carriage return that
// the line mode's output processing added, so the station sees "[OK]\r\n" as before the
// switch. Where output is still processed (no terminal, or a switch that failed) it writes
// "[OK]\n", which comes out the same way.
void print_session_ok(void);
