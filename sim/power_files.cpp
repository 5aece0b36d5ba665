/*
 * Stands in for two power files with a listening unix socket each and a single thread that serves
 * one connection at a time. The thread polls both listeners and a stop pipe. A connection to the
 * state file is first sent the current text; then each packet from either file is recorded as an
 * event, and one for the state file may replace the text. Here only the thread uses that text once
 * it has started, so no lock surrounds it. The structure must outlive the thread, which keeps a
 * pointer to it until power_files_stop has joined it.
 */
#include "sim/power_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <initializer_list>

#include "common/io.h"
#include "common/unique_fd.h"
#include "sim/device_io.h"
#include "sim/events.h"

namespace {

constexpr const char* kStatePath = "/sys/power/state";
constexpr const char* kUnlockPath = "/sys/power/wake_unlock";
// A writer that neither writes nor closes must not hold the handset's power files for ever.
constexpr int kConnectionTimeoutMs = 2000;
constexpr size_t kValueMax = 4096;

void record_write(const PowerFiles* pf, const char* path, const char* data, size_t len) {
    // A byte takes at most four characters, as a line feed does in "\x0a", so this holds the
    // longest packet and its terminator. Backslashes are escaped too, which keeps a written "\x0a"
    // distinct from a real line feed.
    char shown[kValueMax * 4 + 1];
    size_t at = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\')
            shown[at++] = static_cast<char>(c);
        else
            at += static_cast<size_t>(snprintf(shown + at, sizeof shown - at, "\\x%02x", c));
    }
    shown[at] = '\0';
    sim_eventf(pf->root, "write %s %s", path, shown);
}

void take_state(PowerFiles* pf, const char* data, size_t len) {
    while (len > 0 && data[len - 1] == '\n') len--;
    // Line feeds at the end are already cut, so "mem" and "mem\n" both store "mem\n", while
    // "memory" fails the length test.
    if ((len == 2 && memcmp(data, "on", 2) == 0) || (len == 3 && memcmp(data, "mem", 3) == 0))
        snprintf(pf->state, sizeof pf->state, "%.*s\n", static_cast<int>(len), data);
}

// One open of a file: it reads the current text, then every packet it sends is one write.
void serve(PowerFiles* pf, int listener) {
    UniqueFd conn(retry_eintr([&] { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!conn.ok()) return;
    bool is_state = listener == pf->state_fd;
    size_t state_len = strlen(pf->state);
    // If the opener has already gone, the flag turns a SIGPIPE, which would end the process by
    // default, into an error.
    if (is_state && state_len > 0) send(conn.get(), pf->state, state_len, MSG_NOSIGNAL);
    // Gives the reader its end of file after the text, at once for wake_unlock, while packets can
    // still come in.
    shutdown(conn.get(), SHUT_WR);
    for (;;) {
        pollfd p{conn.get(), POLLIN, 0};
        // The limit starts anew for each packet. Until it ends, other openers and a stop have to
        // wait for this connection.
        if (retry_eintr([&] { return poll(&p, 1, kConnectionTimeoutMs); }) <= 0) return;
        char buf[kValueMax];
        ssize_t n = retry_eintr([&] { return recv(conn.get(), buf, sizeof buf, 0); });
        // A writer that closes without reading the text it was sent resets the connection;
        // the error is reported once, ahead of the values it wrote, which are still queued.
        if (n < 0 && errno == ECONNRESET) continue;
        if (n <= 0) return;
        size_t len = static_cast<size_t>(n);
        record_write(pf, is_state ? kStatePath : kUnlockPath, buf, len);
        if (is_state) take_state(pf, buf, len);
    }
}

void* run(void* arg) {
    PowerFiles* pf = static_cast<PowerFiles*>(arg);
    for (;;) {
        pollfd fds[3] = {
            {pf->stop_pipe[0], POLLIN, 0}, {pf->state_fd, POLLIN, 0}, {pf->unlock_fd, POLLIN, 0}};
        if (retry_eintr([&] { return poll(fds, 3, -1); }) < 0) return nullptr;
        if (fds[0].revents != 0) return nullptr;
        if (fds[1].revents & POLLIN) serve(pf, pf->state_fd);
        if (fds[2].revents & POLLIN) serve(pf, pf->unlock_fd);
    }
}

void close_all(PowerFiles* pf) {
    for (int* fd : {&pf->state_fd, &pf->unlock_fd, &pf->stop_pipe[0], &pf->stop_pipe[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

}  // namespace

int power_files_start(PowerFiles* pf, const char* root, const char* state) {
    // snprintf returns the length it needed, so a result equal to the size is already a cut text:
    // 63 characters of state fit, 64 do not.
    if (snprintf(pf->root, sizeof pf->root, "%s", root) >= static_cast<int>(sizeof pf->root) ||
        snprintf(pf->state, sizeof pf->state, "%s", state) >= static_cast<int>(sizeof pf->state)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char dir[PATH_MAX];
    for (const char* sub : {"/sys", "/sys/power"}) {
        snprintf(dir, sizeof dir, "%s%s", root, sub);
        if (mkdir(dir, 0755) < 0 && errno != EEXIST) return -1;
    }
    pf->state_fd = sim_listen_unix(root, kStatePath, 8);
    // Skipped when the first listener failed, so that errno still tells the first cause.
    pf->unlock_fd = pf->state_fd < 0 ? -1 : sim_listen_unix(root, kUnlockPath, 8);
    if (pf->unlock_fd < 0 || pipe2(pf->stop_pipe, O_CLOEXEC) < 0) {
        int err = errno;
        close_all(pf);
        errno = err;
        return -1;
    }
    int rc = pthread_create(&pf->thread, nullptr, run, pf);
    // pthread_create returns its error and does not set errno, hence the copy below.
    if (rc != 0) {
        close_all(pf);
        errno = rc;
        return -1;
    }
    pf->running = true;
    return 0;
}

void power_files_stop(PowerFiles* pf) {
    if (pf->running) {
        char c = 0;
        ssize_t ignored = write(pf->stop_pipe[1], &c, 1);
        (void)ignored;
        pthread_join(pf->thread, nullptr);
        pf->running = false;
    }
    close_all(pf);
}
