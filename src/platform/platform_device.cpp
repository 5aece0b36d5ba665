// Device backend of the seam: every call is the handset's own.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/reboot.h>

#include "platform/driver_ioctl.h"
#include "platform/sleep_whole.h"
#include "platform/unix_socket.h"

int platform_init(const char*) { return 0; }

// Handset paths need no mapping here, so this is a bounded copy. The NUL must fit as well: the
// longest path accepted has size - 1 characters, and out is untouched on failure.
int plat_path(const char* path, char* out, size_t size) {
    size_t n = strlen(path);
    if (n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, path, n + 1);
    return 0;
}

int plat_open(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
FILE* plat_fopen(const char* path, const char* mode) { return fopen(path, mode); }
int plat_stat(const char* path, struct stat* st) { return stat(path, st); }
int plat_lstat(const char* path, struct stat* st) { return lstat(path, st); }
int plat_access(const char* path, int mode) { return access(path, mode); }
DIR* plat_opendir(const char* path) { return opendir(path); }
int plat_rename(const char* from, const char* to) { return rename(from, to); }
int plat_remove(const char* path) { return remove(path); }
int plat_mkdir(const char* path, mode_t mode) { return mkdir(path, mode); }
int plat_chmod(const char* path, mode_t mode) { return chmod(path, mode); }
int plat_chown(const char* path, uid_t owner, gid_t group) { return chown(path, owner, group); }
int plat_statfs(const char* path, struct statfs* st) { return statfs(path, st); }
int plat_execv(const char* path, char* const argv[]) { return execv(path, argv); }
int plat_execvp(const char* file, char* const argv[]) { return execvp(file, argv); }

// Nothing is looked up yet: only a null or empty name fails. The error is also kept in plan, so a
// child forked anyway can report it, and paths stays unfilled because count is 0.
int plat_exec_prepare(const char* file, PlatExecPlan* plan) {
    plan->file = file;
    plan->count = 0;
    plan->error = 0;
    if (file == nullptr || file[0] == '\0') {
        plan->error = ENOENT;
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int plat_exec_planned(const PlatExecPlan* plan, char* const argv[]) {
    if (plan->error != 0) {
        errno = plan->error;
        return -1;
    }
    return execvp(plan->file, argv);
}

int plat_connect_unix(const char* path, int type) { return connect_unix_path(path, type); }

unsigned plat_sleep(unsigned seconds) {
    sleep_whole(timespec{static_cast<time_t>(seconds), 0});
    return 0;
}
int plat_usleep(unsigned long usec) {
    return sleep_whole(timespec{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000});
}
int plat_nanosleep(const struct timespec* req, struct timespec* rem) {
    return nanosleep(req, rem);
}
int plat_select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout) {
    return select(nfds, rd, wr, ex, timeout);
}
int plat_poll_timeout_ms(int ms) { return ms; }
unsigned plat_alarm(unsigned seconds) { return alarm(seconds); }
long long plat_monotonic_us(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

const char* plat_shell_path(void) { return "/system/bin/sh"; }

int plat_reboot(RebootHow how, const char* text) {
    switch (how) {
        case kRebootRestart:
            return reboot(RB_AUTOBOOT);
        case kRebootRestart2:
            // The C library's reboot() has no parameter for a command text, so this restart uses
            // the raw system call, which demands both magic numbers.
            return static_cast<int>(syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2,
                                            LINUX_REBOOT_CMD_RESTART2, text));
        case kRebootPowerOff:
            return reboot(RB_POWER_OFF);
    }
    // The cases above return even when the reboot fails, keeping its errno; only a value outside
    // the enum gets here.
    errno = EINVAL;
    return -1;
}

int plat_init_module(const void* image, unsigned long length, const char* params) {
    // Called by number, without relying on a C library wrapper; syscall still gives -1 and errno
    // on failure.
    return static_cast<int>(syscall(SYS_init_module, image, length, params));
}

int plat_wifi_ioctl(int sock, struct ifreq* ifr) { return ioctl(sock, kSiocDevPrivate, ifr); }

int plat_diag_ioctl(int fd, unsigned long request, unsigned long arg) { return ioctl(fd, request, arg); }

bool plat_process_of_this_handset(int) { return true; }
