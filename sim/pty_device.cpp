/*
 * Creates a pseudo-terminal pair and puts a symbolic link to its slave at the device's path under
 * the root, so a program opening that path gets the terminal. The caller owns the returned master;
 * when a later step fails, it is closed here and errno keeps the cause.
 */
#include "sim/pty_device.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int sim_pty_device(const char* root, const char* path, char* slave_out, size_t slave_size) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0) return -1;
    char slave[128];
    if (grantpt(master) < 0 || unlockpt(master) < 0 || ptsname_r(master, slave, sizeof slave) != 0) {
        int saved = errno;
        close(master);
        errno = saved;
        return -1;
    }
    char link[PATH_MAX];
    int n = snprintf(link, sizeof link, "%s%s", root, path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof link) {
        close(master);
        errno = ENAMETOOLONG;
        return -1;
    }
    char* slash = strrchr(link, '/');
    if (slash != nullptr && slash != link) {
        *slash = '\0';
        // Makes the parents from the top down by ending the string at each slash in turn.
        for (char* p = link + 1; *p; p++) {
            if (*p != '/') continue;
            *p = '\0';
            mkdir(link, 0755);
            *p = '/';
        }
        mkdir(link, 0755);
        *slash = '/';
    }
    // symlink does not replace an existing entry, so a link from an earlier run has to go first.
    unlink(link);
    if (symlink(slave, link) < 0) {
        int saved = errno;
        close(master);
        errno = saved;
        return -1;
    }
    if (slave_out != nullptr) snprintf(slave_out, slave_size, "%s", slave);
    return master;
}
