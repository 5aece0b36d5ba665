// Setting goes to the property service socket with the platform's fixed-size set message;
// reading runs the platform's getprop, which prints the value and a line feed.
#include "common/properties.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/io.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "platform/platform.h"

namespace {

constexpr const char* kPropertyService = "/dev/socket/property_service";
constexpr const char* kGetprop = "/system/bin/getprop";
constexpr uint32_t kPropMsgSetprop = 1;
// How long to wait for the service to close the connection, which it does once the request
// has been handled. Not a time-out of ours to scale: it is the service's pace, not the handset's.
constexpr int kSetAckMs = 250;

struct PropMessage {
    uint32_t cmd;
    char name[kPropNameMax];
    char value[kPropValueMax];
};
static_assert(sizeof(PropMessage) == 128, "the property service reads 128-byte messages");

}  // namespace

int property_set(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    size_t name_len = strlen(name), value_len = strlen(value);
    if (name_len == 0 || name_len >= kPropNameMax || value_len >= kPropValueMax) {
        errno = EINVAL;
        return -1;
    }
    PropMessage msg{};
    msg.cmd = kPropMsgSetprop;
    memcpy(msg.name, name, name_len);
    memcpy(msg.value, value, value_len);

    UniqueFd fd(plat_connect_unix(kPropertyService, SOCK_STREAM));
    if (!fd.ok()) return -1;
    ssize_t n = retry_eintr([&] { return send(fd.get(), &msg, sizeof msg, MSG_NOSIGNAL); });
    if (n != static_cast<ssize_t>(sizeof msg)) {
        if (n >= 0) errno = EIO;
        return -1;
    }
    pollfd p{fd.get(), POLLIN, 0};
    retry_eintr([&] { return poll(&p, 1, kSetAckMs); });
    return 0;
}

int property_get(const char* name, char value[kPropValueMax]) {
    value[0] = '\0';
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) return -1;
    UniqueFd rd(pipefd[0]), wr(pipefd[1]);

    char arg0[] = "getprop";
    char* argv[] = {arg0, const_cast<char*>(name), nullptr};
    // Nothing of the console for it to read; its value comes back through the pipe.
    const SpawnOptions options = {
        .input = ChildInput::kNull, .output = ChildOutput::kDescriptor, .output_fd = wr.get()};
    pid_t pid = spawn_program(kGetprop, argv, options);
    if (pid < 0) return -1;
    wr.reset();

    // Read the whole output so the child never blocks on a full pipe; keep what fits.
    size_t len = 0;
    char chunk[256];
    for (;;) {
        ssize_t n = safe_read(rd.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        size_t take = static_cast<size_t>(n);
        if (take > kPropValueMax - 1 - len) take = kPropValueMax - 1 - len;
        memcpy(value + len, chunk, take);
        len += take;
    }
    int status = 0;
    if (safe_waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        value[0] = '\0';
        errno = ECHILD;
        return -1;
    }
    value[len] = '\0';
    char* nl = static_cast<char*>(memchr(value, '\n', len));
    if (nl != nullptr) {
        *nl = '\0';
        len = static_cast<size_t>(nl - value);
    }
    return static_cast<int>(len);
}
