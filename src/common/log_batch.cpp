#include "common/log_batch.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/io.h"

namespace {

// The batch the SIGTERM path writes. The length of its whole lines is published with release
// order after the bytes it counts, and read with acquire order by the handler, so the handler,
// which may have interrupted the batch's filler anywhere, writes only whole lines in place.
LogBatch* volatile g_guarded = nullptr;

// Set while a flush writes the guarded batch. The flushing thread holds SIGTERM off for that
// time, because the handler could otherwise run between the write and the emptying of the
// batch and write the same lines again; a handler on another thread waits for the flush.
std::atomic<bool> g_flushing{false};
constexpr long kFlushWaitMs = 2000;  // a flush stuck on its file must not keep the service up

size_t published_len(LogBatch* batch) {
    return std::atomic_ref<size_t>(batch->whole).load(std::memory_order_acquire);
}

// After bytes were added: what ends in a line feed is whole.
void added(LogBatch* batch) {
    if (batch->len > 0 && batch->text[batch->len - 1] == '\n')
        std::atomic_ref<size_t>(batch->whole).store(batch->len, std::memory_order_release);
}

void on_sigterm(int sig) {
    log_write_guarded();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void log_write_guarded(void) {
    LogBatch* batch = g_guarded;
    if (batch == nullptr) return;
    for (long waited = 0; g_flushing.load() && waited < kFlushWaitMs; waited++) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    const size_t len = published_len(batch);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(STDERR_FILENO, batch->text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void log_guard(LogBatch* batch) {
    if (batch != nullptr) {
        struct sigaction old {};
        if (sigaction(SIGTERM, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction sa {};
            sa.sa_handler = on_sigterm;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGTERM, &sa, nullptr);
        }
    }
    g_guarded = batch;
}

void log_flush(LogBatch* batch) {
    if (batch->len == 0) return;
    fflush(stderr);  // keep the order of anything written through stdio before
    const bool guarded = batch == g_guarded;
    sigset_t term, before;
    if (guarded) {
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &before);
        g_flushing.store(true);
    }
    write_full(STDERR_FILENO, batch->text, batch->len);
    std::atomic_ref<size_t>(batch->whole).store(0, std::memory_order_release);
    batch->len = 0;
    if (guarded) {
        g_flushing.store(false);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);  // a SIGTERM held meanwhile comes now
    }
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
            added(batch);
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
    added(batch);
}

}  // namespace

void log_put(LogBatch* batch, const char* text) { put_bytes(batch, text, strlen(text)); }

void log_put_bytes(LogBatch* batch, const char* data, size_t len) { put_bytes(batch, data, len); }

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
