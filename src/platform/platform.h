// The seam to the handset. Everything in src/ that touches the handset's file system, clocks,
// platform shell, reboot, module loading or the Wi-Fi driver goes through these calls, so the
// same code runs on the handset (device backend) and on a workstation (simulation backend).
// The seam forwards; it never decides. Each call keeps the contract of the system call it
// stands for: a result and errno as that call would leave them.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>

struct ifreq;

// Called first thing in main(). In a simulation build it reads BENCHSIM_ROOT and
// BENCHSIM_TIME_SCALE; when the root is missing it prints why on standard error and returns
// -1, and the program exits with status 2. The device backend has nothing to set up.
int platform_init(const char* program);

// Handset paths. A path is a path on the handset's file system; the simulation resolves it
// under its root (all but the process entries of /proc). Relative paths are used as given.
int plat_path(const char* path, char* out, size_t size);
int plat_open(const char* path, int flags, mode_t mode = 0);
FILE* plat_fopen(const char* path, const char* mode);
int plat_stat(const char* path, struct stat* st);
int plat_lstat(const char* path, struct stat* st);
int plat_access(const char* path, int mode);
DIR* plat_opendir(const char* path);
int plat_rename(const char* from, const char* to);
int plat_remove(const char* path);
int plat_mkdir(const char* path, mode_t mode);
int plat_chmod(const char* path, mode_t mode);
int plat_chown(const char* path, uid_t owner, gid_t group);
int plat_statfs(const char* path, struct statfs* st);
int plat_execv(const char* path, char* const argv[]);
// A name without "/" is looked up in the handset's PATH, as execvp would.
int plat_execvp(const char* file, char* const argv[]);
// A program looked up before fork: the child of a process that may have threads must not
// format or allocate, so it only runs execv on paths made ready here. The device backend
// keeps the file and lets execvp search PATH, as the platform's C library does.
inline constexpr int kPlatExecMaxPaths = 6;
struct PlatExecPlan {
    const char* file;  // as the caller gave it
    int count;         // prepared paths (the simulation's)
    int error;         // errno when no path could be made ready (the child fails with it)
    char paths[kPlatExecMaxPaths][PATH_MAX];
};
// Fills plan for file (a handset path, or a name looked up in the handset's PATH). 0, or -1
// with errno; plat_exec_planned then fails with the same errno, so the caller may fork anyway.
int plat_exec_prepare(const char* file, PlatExecPlan* plan);
// In the child: executes the planned program; returns only on failure (-1 with errno, as
// execvp would leave it).
int plat_exec_planned(const PlatExecPlan* plan, char* const argv[]);
// Connects a unix socket of the given type (SOCK_STREAM, SOCK_SEQPACKET) to a handset path.
int plat_connect_unix(const char* path, int type);

// Sleeps and time-outs. The simulation divides them by its time scale. plat_sleep and
// plat_usleep sleep the whole time across signals; plat_nanosleep keeps nanosleep's contract
// (EINTR and the remainder) for a caller that ends its wait on a signal on purpose.
unsigned plat_sleep(unsigned seconds);
int plat_usleep(unsigned long usec);
int plat_nanosleep(const struct timespec* req, struct timespec* rem);
int plat_select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout);
int plat_poll_timeout_ms(int ms);  // a poll(2) time-out in milliseconds, scaled
unsigned plat_alarm(unsigned seconds);
// The handset's monotonic clock in microseconds. The simulation runs it faster by its time
// scale, so a deadline taken from it and waited for with plat_select (which scales the
// time-out down) comes when a scaled sleep of the same length would end.
long long plat_monotonic_us(void);

// The platform shell that runs shell command texts.
const char* plat_shell_path(void);

enum RebootHow { kRebootRestart, kRebootRestart2, kRebootPowerOff };
// Does not return on success; text is the command text of kRebootRestart2.
int plat_reboot(RebootHow how, const char* text);

int plat_init_module(const void* image, unsigned long length, const char* params);

// The Wi-Fi driver's private ioctl (SIOCDEVPRIVATE on an ifreq naming the interface), whose
// data word points at a DriverIoctl (driver_ioctl.h).
int plat_wifi_ioctl(int sock, struct ifreq* ifr);

// The diag driver's mode switch (an ioctl with an integer argument on the open diag device).
// The simulation's diag device is a socket with no such ioctl: it records the request in
// events.log and succeeds, as the driver does.
int plat_diag_ioctl(int fd, unsigned long request, unsigned long arg);

// Whether the running process pid belongs to this handset. On a handset every process does.
// On a workstation many simulated handsets may run side by side: a process belongs to the one
// whose root its environment names (BENCHSIM_ROOT), and one whose environment cannot be read
// belongs to none.
bool plat_process_of_this_handset(int pid);
