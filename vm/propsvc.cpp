// The emulated machine's property service: the handset's init owns one on
// /dev/socket/property_service, and benchcore's property_set talks to it with fixed 128-byte
// set messages. This one keeps each property as a file DIR/NAME (so getprop and a station,
// through `sysattr read`, can see it) and closes the connection once a request is handled,
// which is the acknowledgement the client waits for.
//   propsvc SOCKET DIR
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"

namespace {

struct SetMessage {
    uint32_t cmd;
    char name[32];
    char value[92];
};
static_assert(sizeof(SetMessage) == 128, "the platform's set message is 128 bytes");

constexpr uint32_t kSetprop = 1;
// A client that connects and sends nothing must not hold the service for ever.
constexpr int kRequestTimeoutMs = 2000;

bool valid_name(const char* name) {
    if (name[0] == '\0' || name[0] == '.') return false;
    return strchr(name, '/') == nullptr;
}

// Written aside and renamed, so a reader never sees half a value.
int store(const char* dir, const char* name, const char* value) {
    char path[256], tmp[256];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    snprintf(tmp, sizeof tmp, "%s/.%s.new", dir, name);
    UniqueFd fd(retry_eintr([&] { return open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644); }));
    if (!fd.ok()) return -1;
    if (write_full(fd.get(), value, strlen(value)) < 0) return -1;
    fd.reset();
    return rename(tmp, path);
}

// Every request in order, as init's own log would show it: what the handset was asked to do.
void record(const char* dir, const char* name, const char* value) {
    char path[256], line[160];
    snprintf(path, sizeof path, "%s/.requests", dir);
    UniqueFd fd(retry_eintr([&] { return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }));
    if (!fd.ok()) return;
    int n = snprintf(line, sizeof line, "setprop %s %s\n", name, value);
    if (n > 0) write_full(fd.get(), line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void serve(int fd, const char* dir) {
    SetMessage msg{};
    size_t got = 0;
    while (got < sizeof msg) {
        pollfd p{fd, POLLIN, 0};
        if (retry_eintr([&] { return poll(&p, 1, kRequestTimeoutMs); }) <= 0) return;
        ssize_t n = safe_read(fd, reinterpret_cast<char*>(&msg) + got, sizeof msg - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
    }
    msg.name[sizeof msg.name - 1] = '\0';
    msg.value[sizeof msg.value - 1] = '\0';
    if (msg.cmd != kSetprop || !valid_name(msg.name)) return;
    record(dir, msg.name, msg.value);
    // ctl.* are requests to init, not properties; there is no service to start or stop here.
    if (strncmp(msg.name, "ctl.", 4) == 0) return;
    store(dir, msg.name, msg.value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: propsvc SOCKET DIR\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    mkdir(argv[2], 0755);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof addr.sun_path) {
        fprintf(stderr, "propsvc: socket path too long\n");
        return 2;
    }
    strcpy(addr.sun_path, argv[1]);
    UniqueFd lfd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    unlink(argv[1]);
    if (!lfd.ok() || bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        chmod(argv[1], 0666) < 0 || listen(lfd.get(), 16) < 0) {
        fprintf(stderr, "propsvc: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    for (;;) {
        UniqueFd fd(retry_eintr([&] { return accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
        if (!fd.ok()) {
            // Out of descriptors or memory: pause rather than spin.
            timespec pause{0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        serve(fd.get(), argv[2]);
    }
}
