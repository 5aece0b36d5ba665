#include "syscmd/sysattr.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "common/io.h"
#include "common/unique_fd.h"
#include "platform/platform.h"

namespace {

constexpr size_t kAttrBufferSize = 1024;

void usage(void) {
    puts("Usage: ");
    puts("  sysattr read <path> <delay>");
    puts("  sysattr write <path> <value> <delay>");
}

void delay(const char* word) {
    unsigned seconds = parse_delay(word);
    if (seconds != 0) plat_sleep(seconds);
}

}  // namespace

// The station may name any file, a terminal too: O_NOCTTY, because the service is a session
// leader and a terminal that became its controlling terminal would end it at a hang-up.
ssize_t read_attr_file(const char* path, char* buffer, size_t size) {
    UniqueFd fd(safe_open(path, O_RDONLY | O_NOCTTY));
    if (!fd.ok()) return -1;
    return safe_read(fd.get(), buffer, size);
}

int write_attr_file(const char* path, const char* text) {
    // As fopen's "w" opens, but through the seam's open, which also reaches attributes that
    // the simulation serves behind a socket.
    int fd = safe_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0666);
    if (fd < 0) return -1;
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        UniqueFd owner(fd);
        return -1;
    }
    size_t length = strlen(text);
    bool written = fwrite(text, 1, length, f) == length;
    int err = errno;
    // sysfs takes the value at the write that stdio makes when it flushes, here in fclose.
    if (fclose(f) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        errno = err;
        return -1;
    }
    return 0;
}

unsigned parse_delay(const char* word) {
    if (word == nullptr) return 0;
    const char* p = word;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) {
            value = INT_MAX;
            break;
        }
    }
    if (negative) return 0;
    return static_cast<unsigned>(value);
}

int cmd_sysattr(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "read") == 0) {
        if (argc >= 4) delay(argv[3]);
        char buffer[kAttrBufferSize] = {};
        ssize_t n = read_attr_file(argv[2], buffer, sizeof buffer);
        if (n > 0) {
            // Drops the line feed that ends an attribute; at most 1023 bytes are shown.
            buffer[n - 1] = '\0';
        } else {
            // Nothing to show: an empty line, and the reason in the service log.
            if (n < 0) fprintf(stderr, "sysattr read %s: %s\n", argv[2], strerror(errno));
            buffer[0] = '\0';
        }
        puts(buffer);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "write") == 0) {
        if (argc >= 5) delay(argv[4]);
        // Stations write attributes that a build may lack: the result stays 0 and only the
        // service log hears of a failure.
        if (write_attr_file(argv[2], argv[3]) < 0)
            fprintf(stderr, "sysattr write %s: %s\n", argv[2], strerror(errno));
        return 0;
    }
    usage();
    // errno is what the loop's error line shows; a usage error is an invalid argument.
    errno = EINVAL;
    return -1;
}
