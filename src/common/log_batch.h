// Log lines gathered and written to standard error (the service log) in one write, so a burst
// of lines about one console line costs one system call instead of one per line.
//
// While the loop answers a console line it holds the log back: the batches flushed meanwhile
// wait in one held batch, which goes out in one write after the answer, so the station is not
// kept waiting for the log. Whatever could put other output in the log before them or leave
// them unwritten for long lets them out first: a write through stderr, a fork (a child writes
// to the log itself), a sleep of the platform, a switch of a console's mode.
#pragma once

#include <stddef.h>

struct LogBatch {
    char text[4096];
    size_t len = 0;
};

// Appends one formatted line; a batch that would overflow is written out first.
void log_add(LogBatch* batch, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same without printf's machinery, piece by piece, for the lines logged about every console
// line, where formatting them would cost the station a good part of its wait: text as it is,
// a number in decimal, an address the way printf's %p writes it.
void log_put(LogBatch* batch, const char* text);
void log_put_int(LogBatch* batch, long value);
void log_put_address(LogBatch* batch, const void* address);
// Writes the batch, or adds it to the held lines while the log is held.
void log_flush(LogBatch* batch);

// Routes stderr, forks and the platform's sleeps through the release below; once per process,
// before the first hold.
void log_hold_setup(void);
// From here on, flushed batches are held.
void log_hold(void);
// Writes what is held in one write and ends the holding; nothing when nothing is held.
void log_release(void);
