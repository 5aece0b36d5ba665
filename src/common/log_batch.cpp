#include "common/log_batch.h"

#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/io.h"
#include "platform/platform.h"

namespace {

// Threads of a handler (a bridge's) may log while the loop's thread holds or releases.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_set_up = false;
bool g_holding = false;
char g_held[8192];
size_t g_held_len = 0;

void write_held_locked(void) {
    if (g_held_len > 0) write_full(STDERR_FILENO, g_held, g_held_len);
    g_held_len = 0;
}

// stderr's own writes: the held lines go first.
ssize_t write_through(void*, const char* data, size_t size) {
    log_release();
    if (write_full(STDERR_FILENO, data, size) < 0) return -1;
    return static_cast<ssize_t>(size);
}

// A fork never happens with lines held: the child's own log lines come after them, and the
// child's copy holds nothing it could write a second time.
void before_fork(void) {
    log_release();
    pthread_mutex_lock(&g_lock);
}

void after_fork(void) { pthread_mutex_unlock(&g_lock); }

// SIGTERM would end the service with the lines of the console line it was answering still held
// (an answer a station stopped reading can keep them so for any time): they go out first, then
// the signal ends the process as it would have. The length is set only after the lines are in
// place, so what is written is whole lines; the lock is not taken, as the handler may have
// interrupted its holder.
void on_sigterm(int sig) {
    if (g_held_len > 0) (void)!write(STDERR_FILENO, g_held, g_held_len);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void log_flush(LogBatch* batch) {
    if (batch->len == 0) return;
    fflush(stderr);  // keep the order of anything written through stdio before
    pthread_mutex_lock(&g_lock);
    if (g_holding && batch->len <= sizeof g_held - g_held_len) {
        memcpy(g_held + g_held_len, batch->text, batch->len);
        g_held_len += batch->len;
    } else {
        write_held_locked();
        write_full(STDERR_FILENO, batch->text, batch->len);
    }
    pthread_mutex_unlock(&g_lock);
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

namespace {

void put_bytes(LogBatch* batch, const char* data, size_t len) {
    while (len > 0) {
        if (batch->len == sizeof batch->text) log_flush(batch);
        size_t n = sizeof batch->text - batch->len;
        if (n > len) n = len;
        memcpy(batch->text + batch->len, data, n);
        batch->len += n;
        data += n;
        len -= n;
    }
}

}  // namespace

void log_put(LogBatch* batch, const char* text) { put_bytes(batch, text, strlen(text)); }

void log_put_int(LogBatch* batch, long value) {
    char digits[24];
    size_t at = sizeof digits;
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--at] = '-';
    put_bytes(batch, digits + at, sizeof digits - at);
}

void log_put_address(LogBatch* batch, const void* address) {
    uintptr_t value = reinterpret_cast<uintptr_t>(address);
    if (value == 0) {
        log_put(batch, "(nil)");
        return;
    }
    char digits[2 + 2 * sizeof value];
    size_t at = sizeof digits;
    for (; value != 0; value >>= 4) digits[--at] = "0123456789abcdef"[value & 15];
    digits[--at] = 'x';
    digits[--at] = '0';
    put_bytes(batch, digits + at, sizeof digits - at);
}

void log_hold_setup(void) {
    static bool done = false;
    if (done) return;
    done = true;
    // stderr unbuffered as before, each of its writes still one write of descriptor 2, but
    // the held lines out first. Should the stream not be made, stderr stays as it is and the
    // loop holds nothing (see log_hold).
    cookie_io_functions_t io{nullptr, write_through, nullptr, nullptr};
    FILE* through = fopencookie(nullptr, "w", io);
    if (through == nullptr) return;
    setvbuf(through, nullptr, _IONBF, 0);
    fflush(stderr);
    stderr = through;
    pthread_atfork(before_fork, after_fork, after_fork);
    plat_before_pause = log_release;
    struct sigaction old {};
    if (sigaction(SIGTERM, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
        struct sigaction sa {};
        sa.sa_handler = on_sigterm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
    }
    g_set_up = true;
}

void log_hold(void) {
    if (!g_set_up) return;  // nothing would let the lines out
    pthread_mutex_lock(&g_lock);
    g_holding = true;
    pthread_mutex_unlock(&g_lock);
}

void log_release(void) {
    pthread_mutex_lock(&g_lock);
    g_holding = false;
    write_held_locked();
    pthread_mutex_unlock(&g_lock);
}
