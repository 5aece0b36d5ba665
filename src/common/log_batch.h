// Log lines gathered and written to standard error (the service log) in one write, so a burst
// of lines about one console line costs one system call instead of one per line.
//
// The console loop keeps the lines about the console line it is answering in a batch of its
// own and writes it where the order of the log needs it: before it runs a command (which may
// log, start a child, pause or switch a console's mode), and otherwise after its answer, so
// the station is not kept waiting for the log. A SIGTERM in between must not take those lines
// with it: the loop guards its batch, and the SIGTERM path writes what it holds.
#pragma once

#include <stddef.h>

struct LogBatch {
    char text[4096];
    size_t len = 0;
    size_t whole = 0;  // the bytes of len that end a line: what the SIGTERM path writes
};

// Appends one formatted line; a batch that would overflow is written out first.
void log_add(LogBatch* batch, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same without printf's machinery, piece by piece, for the lines logged about every console
// line, where formatting them would cost the station a good part of its wait: text as it is,
// bytes of a known length, a number in decimal, an address the way printf's %p writes it.
void log_put(LogBatch* batch, const char* text);
void log_put_bytes(LogBatch* batch, const char* data, size_t len);
void log_put_int(LogBatch* batch, long value);
void log_put_address(LogBatch* batch, const void* address);
// Writes the batch in one write and empties it; nothing when it is empty.
void log_flush(LogBatch* batch);

// Makes batch the one the SIGTERM path writes (null: none). Where SIGTERM still has its
// default action, a handler is installed that writes the batch and then ends the process by
// the signal as before. Only the thread that fills the batch may guard it.
void log_guard(LogBatch* batch);
// What that handler writes, for a SIGTERM handler of a command's own: async-signal-safe, takes
// no lock, and writes whole lines only.
void log_write_guarded(void);
