// Log lines gathered and written to standard error (the service log) in one write, so a burst
// of lines about one console line costs one system call instead of one per line.
#pragma once

#include <stddef.h>

struct LogBatch {
    char text[4096];
    size_t len = 0;
};

// Appends one formatted line; a batch that would overflow is written out first.
void log_add(LogBatch* batch, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_flush(LogBatch* batch);
