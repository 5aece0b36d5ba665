#include "syscmd/powertest.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "common/io.h"
#include "common/unique_fd.h"
#include "platform/platform.h"

namespace {

constexpr const char* kWakeUnlock = "/sys/power/wake_unlock";
constexpr const char* kPowerState = "/sys/power/state";
constexpr char kWakeLockName[] = "benchcore";
constexpr size_t kStateBufferSize = 20;
constexpr unsigned kSettleSeconds = 10;

ssize_t write_text(const char* path, const char* text) {
    return write_sys_file(path, text, strlen(text));
}

}  // namespace

ssize_t write_sys_file(const char* path, const void* bytes, size_t count) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    UniqueFd fd(safe_open(path, O_WRONLY));
    if (!fd.ok()) return -1;
    // One write: a sysfs attribute takes its value from a single write.
    return safe_write(fd.get(), bytes, count);
}

int cmd_powertest(int, char**) {
    // Nothing else in the shell holds a wake lock; releasing ours lets the handset sleep.
    write_sys_file(kWakeUnlock, kWakeLockName, sizeof kWakeLockName - 1);
    plat_sleep(kSettleSeconds);

    char state[kStateBufferSize];
    ssize_t n;
    {
        UniqueFd fd(safe_open(kPowerState, O_RDONLY));
        if (!fd.ok()) return 0;
        n = safe_read(fd.get(), state, sizeof state);
    }
    if (n <= 0) return 0;
    size_t len = static_cast<size_t>(n);
    if (len > sizeof state - 1) len = sizeof state - 1;
    while (len > 0 && state[len - 1] == '\n') len--;
    if (len == 0) return 0;
    state[len] = '\0';

    if (strcmp(state, "on") == 0) {
        write_text(kPowerState, "mem");
    } else if (strcmp(state, "mem") == 0) {
        // Already asked for: the kernel suspends again only on a new request.
        write_text(kPowerState, "on");
        plat_sleep(1);
        write_text(kPowerState, "mem");
    }
    return 0;
}
