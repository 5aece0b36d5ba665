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

// The same, for code whose contract is a pause between tries (the log daemon's file calls):
// the call is repeated after eintr_pause() while it fails (a negative result, or no object for
// a call that returns a pointer) with EINTR.
void eintr_pause(void);  // 10 ms on the handset's clock (scaled in the simulation)
inline bool call_failed(long r) { return r < 0; }
inline bool call_failed(int r) { return r < 0; }
template <typename T>
inline bool call_failed(T* r) {
    return r == nullptr;
}
template <typename F>
auto retry_eintr_paused(F call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (!call_failed(r) || errno != EINTR) return r;
        eintr_pause();
    }
}

ssize_t safe_read(int fd, void* buf, size_t count);
ssize_t safe_write(int fd, const void* buf, size_t count);
// Loops over short reads until count bytes, end of file or an error: returns the bytes read,
// or -1 when an error came before any byte.
ssize_t read_full(int fd, void* buf, size_t count);
// Writes everything or fails: returns count, or -1 (with errno) after a failed write; bytes
// written before the failure are not reported.
ssize_t write_full(int fd, const void* buf, size_t count);
// A handset path, always opened close-on-exec: a child gets descriptors 0, 1 and 2 only, so a
// tool left running never holds a console, port, socket or log file open behind our back.
int safe_open(const char* path, int flags, mode_t mode = 0);
// Every terminal or device the service opens (consoles, modem and NMEA ports, the diag device,
// the FM UART) goes through here: with O_NOCTTY, because the service is a session leader and
// a terminal that became its controlling terminal would kill it with SIGHUP at a hang-up.
int open_terminal(const char* path, int flags);
// Waits for that pid (never "any child"), retrying EINTR.
pid_t safe_waitpid(pid_t pid, int* status, int options);
