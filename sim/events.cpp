// events.log writer and control-file reader shared by the simulation backend and sim/.
#include "sim/events.h"

#include "common/io.h"
#include "common/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {
constexpr size_t kMaxEventLine = 8192;
}

int sim_event_append(const char* root, const char* line) {
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/sim/events.log", root);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char buf[kMaxEventLine];
    // Keeps one byte for the line feed: text beyond 8191 bytes is cut, and the line still ends
    // properly.
    size_t len = strnlen(line, sizeof buf - 1);
    memcpy(buf, line, len);
    buf[len++] = '\n';
    UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.ok()) return -1;
    ssize_t w = retry_eintr([&] { return write(fd.get(), buf, len); });
    // A short write counts as failure and is not continued, because a second write could land
    // behind another process's line.
    return w == static_cast<ssize_t>(len) ? 0 : -1;
}

int sim_eventf(const char* root, const char* fmt, ...) {
    char line[kMaxEventLine];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    return sim_event_append(root, line);
}

// When the file is absent, *value is left untouched. An existing but empty file returns true with
// the fallback, so its mere presence works as a switch.
bool sim_control_number(const char* root, const char* name, long fallback, long* value) {
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/sim/%s", root, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return false;
    char buf[32] = {};
    ssize_t r = retry_eintr([&] { return read(fd.get(), buf, sizeof buf - 1); });
    *value = fallback;
    if (r <= 0) return true;
    char* end = nullptr;
    errno = 0;
    long v = strtol(buf, &end, 10);
    // Text without leading digits or a number out of range keeps the fallback: "5\n" gives 5,
    // "12abc" gives 12, "abc" gives the fallback.
    if (end != buf && errno == 0) *value = v;
    return true;
}
