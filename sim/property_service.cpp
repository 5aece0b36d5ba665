/*
 * Takes set requests on a unix stream socket and turns each valid one into a file under the root
 * and an event line. One thread accepts a connection, reads one fixed-size message, stores the
 * value through sim_set_property and closes the connection, so requests are handled one after
 * another. Calling sim_set_property directly stores a value without an event. Stopping writes to a
 * pipe that the thread polls, joins the thread and then closes the descriptors.
 */
#include "sim/property_service.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/events.h"

namespace {

struct SetMessage {
    uint32_t cmd;
    char name[32];
    char value[92];
};
// 4 + 32 + 92 bytes. The struct is filled straight from the socket, so padding or a changed field
// size would break the message format.
static_assert(sizeof(SetMessage) == 128);

constexpr uint32_t kSetprop = 1;
constexpr int kRequestTimeoutMs = 2000;

// The name becomes a file name in the props directory; a slash or a dot entry would lead to a
// directory or out of it.
bool valid_name(const char* name) {
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return strchr(name, '/') == nullptr;
}

void serve(PropertyService* svc, int fd) {
    SetMessage msg{};
    size_t got = 0;
    // A stream may deliver the message in pieces: after 100 bytes, the next call asks for the
    // other 28. A sender that closes early or pauses too long is dropped with nothing stored.
    while (got < sizeof msg) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kRequestTimeoutMs) <= 0) return;
        ssize_t n = recv(fd, reinterpret_cast<char*>(&msg) + got, sizeof msg - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        got += static_cast<size_t>(n);
    }
    // The sender need not have ended its strings, and the string functions below would read past
    // the arrays. This leaves 31 characters for a name and 91 for a value.
    msg.name[sizeof msg.name - 1] = '\0';
    msg.value[sizeof msg.value - 1] = '\0';
    if (msg.cmd != kSetprop || !valid_name(msg.name)) return;
    sim_set_property(svc->root, msg.name, msg.value);
    sim_eventf(svc->root, "setprop %s %s", msg.name, msg.value);
}

void* run(void* arg) {
    PropertyService* svc = static_cast<PropertyService*>(arg);
    for (;;) {
        pollfd p[2] = {{svc->listen_fd, POLLIN, 0}, {svc->stop_pipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(svc->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(svc, fd);
        close(fd);
    }
    return nullptr;
}

}  // namespace

int sim_set_property(const char* root, const char* name, const char* value) {
    if (!valid_name(name)) {
        errno = EINVAL;
        return -1;
    }
    char path[PATH_MAX], tmp[PATH_MAX];
    snprintf(path, sizeof path, "%s/sim/props/%s", root, name);
    snprintf(tmp, sizeof tmp, "%s/sim/props/.%s.new", root, name);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    size_t len = strlen(value);
    ssize_t n = write(fd, value, len);
    close(fd);
    // After a short write the rename is not reached, so the old value stays in place.
    if (n != static_cast<ssize_t>(len)) return -1;
    return rename(tmp, path);  // readers see the old value or the new one, never a half
}

int property_service_start(PropertyService* svc, const char* root) {
    snprintf(svc->root, sizeof svc->root, "%s", root);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // On Linux sun_path has 108 bytes, far fewer than the root field, so a deep root is refused
    // here instead of being cut to another path.
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/dev/socket/property_service", root);
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // bind fails when the path exists, even if the socket there was left by a process that has
    // ended.
    unlink(addr.sun_path);
    svc->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (svc->listen_fd < 0) return -1;
    if (bind(svc->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        listen(svc->listen_fd, 16) < 0 || pipe2(svc->stop_pipe, O_CLOEXEC) < 0) {
        int saved = errno;
        close(svc->listen_fd);
        svc->listen_fd = -1;
        errno = saved;
        return -1;
    }
    // Connecting needs write permission on the socket file, which the umask may have taken from
    // other users.
    chmod(addr.sun_path, 0666);
    int rc = pthread_create(&svc->thread, nullptr, run, svc);
    if (rc != 0) {
        close(svc->listen_fd);
        close(svc->stop_pipe[0]);
        close(svc->stop_pipe[1]);
        svc->listen_fd = -1;
        errno = rc;
        return -1;
    }
    svc->running = true;
    return 0;
}

void property_service_stop(PropertyService* svc) {
    if (!svc->running) return;
    char b = 1;
    ssize_t ignored = write(svc->stop_pipe[1], &b, 1);
    (void)ignored;
    pthread_join(svc->thread, nullptr);
    close(svc->listen_fd);
    close(svc->stop_pipe[0]);
    close(svc->stop_pipe[1]);
    svc->listen_fd = -1;
    svc->running = false;
}
