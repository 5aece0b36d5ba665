// The EINTR-retrying calls. Everything that reads, writes or waits goes through these, so a
// signal (SIGALRM of a timed read, SIGCHLD of a child) never turns into a spurious failure.
#pragma once

#include <errno.h>
#include <poll.h>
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
// The one waiting writer: writes all of buf to fd, which may be non-blocking (a reopened
// console, the NMEA port) or held up by its far end (a chip holding CTS, a station not reading).
// Partial-write rule: a write that takes part of the bytes is followed by another for the rest;
// a write refused because fd's buffer is full (EAGAIN) waits until fd is writable and goes on;
// EINTR tries again. So a full buffer neither loses bytes nor counts as a short write. It gives
// up on a real error of the write or of its wait (a wait that fails is never retried, so it
// cannot spin), and when cancel (a descriptor; -1 for none) is readable at a wait or after an
// interrupted or partial write. Returns count, or the bytes written before it gave up (-1, with
// errno, when none).
ssize_t write_waiting(int fd, const void* buf, size_t count, int cancel = -1);
// The one wait of the relays and bridges, and the one place where a failed wait is judged:
// EINTR returns 0 (nothing ready yet: the caller looks at its flags and waits again); any
// other failure would come back at once for ever, so it is logged once ("WHO: wait failed")
// and returned as -1 for the caller to end on instead of spinning. Else poll's result.
int wait_ready(pollfd* fds, nfds_t count, int timeout_ms, const char* who);
// True when a failed read is worth nothing more than another look later (a signal, or a
// non-blocking descriptor with nothing to read yet).
bool read_again_later(int err);
// A handset path, always opened close-on-exec: a child gets descriptors 0, 1 and 2 only, so a
// tool left running never holds a console, port, socket or log file open behind our back.
int safe_open(const char* path, int flags, mode_t mode = 0);
// Every terminal or device the service opens (consoles, modem and NMEA ports, the diag device,
// the FM UART) goes through here: with O_NOCTTY, because the service is a session leader and
// a terminal that became its controlling terminal would kill it with SIGHUP at a hang-up.
int open_terminal(const char* path, int flags);
// Waits for that pid (never "any child"), retrying EINTR.
pid_t safe_waitpid(pid_t pid, int* status, int options);
