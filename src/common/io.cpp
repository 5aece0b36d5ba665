#include "common/io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

void eintr_pause(void) { plat_usleep(10000); }

ssize_t safe_read(int fd, void* buf, size_t count) {
    return retry_eintr([&] { return read(fd, buf, count); });
}

ssize_t safe_write(int fd, const void* buf, size_t count) {
    return retry_eintr([&] { return write(fd, buf, count); });
}

ssize_t read_full(int fd, void* buf, size_t count) {
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = safe_read(fd, p + done, count - done);
        if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t write_full(int fd, const void* buf, size_t count) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = safe_write(fd, p + done, count - done);
        if (n < 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int safe_open(const char* path, int flags, mode_t mode) {
    return retry_eintr([&] { return plat_open(path, flags | O_CLOEXEC, mode); });
}

int open_terminal(const char* path, int flags) {
    return safe_open(path, flags | O_NOCTTY);
}

pid_t safe_waitpid(pid_t pid, int* status, int options) {
    return retry_eintr([&] { return waitpid(pid, status, options); });
}
