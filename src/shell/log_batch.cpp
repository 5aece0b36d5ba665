#include "shell/log_batch.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "common/io.h"

void log_flush(LogBatch* batch) {
    if (batch->len == 0) return;
    fflush(stderr);  // keep the order of anything written through stdio before
    write_full(STDERR_FILENO, batch->text, batch->len);
    batch->len = 0;
}

void log_add(LogBatch* batch, const char* fmt, ...) {
    for (int attempt = 0; attempt < 2; attempt++) {
        va_list ap;
        va_start(ap, fmt);
        size_t room = sizeof batch->text - batch->len;
        int n = vsnprintf(batch->text + batch->len, room, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        if (static_cast<size_t>(n) < room) {
            batch->len += static_cast<size_t>(n);
            return;
        }
        if (batch->len == 0) {
            // A single line longer than the batch: written out whole, cut at the batch size.
            batch->len = sizeof batch->text - 1;
            log_flush(batch);
            return;
        }
        log_flush(batch);
    }
}
