// getprop of the emulated machine: prints a property's value and a line feed, an empty line
// for one that is not set, as the handset's getprop does; reads the files propsvc keeps.
//   getprop NAME [DEFAULT]
// The directory is fixed at build time (VM_PROPERTY_DIR), as the handset's is.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"

#ifndef VM_PROPERTY_DIR
#define VM_PROPERTY_DIR "/dev/__properties__"
#endif

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || argv[1][0] == '\0' || argv[1][0] == '.' || strchr(argv[1], '/') != nullptr) {
        fprintf(stderr, "usage: getprop NAME [DEFAULT]\n");
        return 2;
    }
    char path[256];
    snprintf(path, sizeof path, "%s/%s", VM_PROPERTY_DIR, argv[1]);
    char value[92] = "";
    size_t len = 0;
    UniqueFd fd(retry_eintr([&] { return open(path, O_RDONLY | O_CLOEXEC); }));
    if (fd.ok()) {
        ssize_t n = safe_read(fd.get(), value, sizeof value - 1);
        if (n > 0) len = static_cast<size_t>(n);
    }
    if (len == 0 && argc == 3) {
        len = strnlen(argv[2], sizeof value - 1);
        memcpy(value, argv[2], len);
    }
    value[len++] = '\n';
    return write_full(STDOUT_FILENO, value, len) < 0 ? 1 : 0;
}
