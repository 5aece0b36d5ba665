// The EINTR-retrying calls. Everything that reads, writes or waits goes through these, so a
// signal (SIGALRM of a timed read, SIGCHLD of a child) never turns into a spurious failure.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

// Repeats a call while it fails with EINTR.
template <typename F>
auto retry_eintr(F call) -> decltype(call()) {
    decltype(call()) r;
    do {
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}

ssize_t safe_read(int fd, void* buf, size_t count);
ssize_t safe_write(int fd, const void* buf, size_t count);
// Loops over short reads until count bytes, end of file or an error: returns the bytes read,
// or -1 when an error came before any byte.
ssize_t read_full(int fd, void* buf, size_t count);
// Writes everything or fails: returns count, or -1 (with errno) after a failed write; bytes
// written before the failure are not reported.
ssize_t write_full(int fd, const void* buf, size_t count);
int safe_open(const char* path, int flags, mode_t mode = 0);  // a handset path
pid_t safe_waitpid(pid_t pid, int* status, int options);
