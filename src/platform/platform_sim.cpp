// Simulation backend of the seam: the handset's file system is the directory $BENCHSIM_ROOT,
// every sleep and time-out is divided by $BENCHSIM_TIME_SCALE, and reboot, module loading and
// the Wi-Fi driver ioctl are recorded in the root's sim/events.log or carried to simulated
// services. No real reboot, init_module or driver ioctl is ever issued from here.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "common/io.h"
#include "common/unique_fd.h"
#include "platform/driver_ioctl.h"
#include "platform/platform.h"
#include "platform/sleep_whole.h"
#include "platform/unix_socket.h"
#include "sim/events.h"
#include "sim/wl_protocol.h"

namespace {

// Set by platform_init and read by the calls below. It has no trailing slash unless it is "/"
// itself.
char g_root[PATH_MAX];
size_t g_root_len;
// Simulated seconds per real second: at 10, a 5-second sleep takes half a second. platform_init
// accepts only finite values above 0, so dividing by it is always defined.
double g_scale = 1.0;
char g_shell[PATH_MAX];

// The handset's default search path; the workstation's PATH means nothing inside the root.
constexpr const char* kHandsetPath[] = {"/sbin", "/vendor/bin", "/system/sbin", "/system/bin",
                                        "/system/xbin"};

// The process entries of /proc are the real ones, so that scans for running processes see the
// workstation's processes; everything else of /proc is the handset's.
bool is_real_proc(const char* path) {
    if (strncmp(path, "/proc", 5) != 0) return false;
    const char* rest = path + 5;
    // /proc itself is the real directory, so that listing it yields the workstation's process
    // numbers.
    if (*rest == '\0' || strcmp(rest, "/") == 0) return true;
    // A name such as /process shares the first five characters but does not lie under /proc.
    if (*rest != '/') return false;
    rest++;
    // The first component alone decides: /proc/12/cmdline and /proc/self/fd are real, while
    // /proc/cmdline and /proc/12a go to the root.
    size_t n = strcspn(rest, "/");
    if (n == 0) return false;
    if ((n == 4 && strncmp(rest, "self", 4) == 0) || (n == 11 && strncmp(rest, "thread-self", 11) == 0))
        return true;
    for (size_t i = 0; i < n; i++)
        if (rest[i] < '0' || rest[i] > '9') return false;
    return true;
}

// Turns a handset path into a workstation path. With the root /tmp/h, /data/x becomes
// /tmp/h/data/x; relative paths and real /proc entries are copied unchanged. A null path fails
// with EFAULT, as a system call would.
int map(const char* path, char* out, size_t size) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    int n;
    if (path[0] != '/' || is_real_proc(path))
        n = snprintf(out, size, "%s", path);
    else
        n = snprintf(out, size, "%s%s", g_root, path);
    // snprintf returns the length it wanted without the NUL, so n equal to size already means a
    // truncated path.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// Divides the whole time in nanoseconds and splits it again, so fractions of a second survive: 3 s
// at scale 2 is 1500000000 ns, giving 1 s and 500000000 ns. The fmod keeps tv_nsec in its valid
// range.
timespec scaled(long sec, long nsec) {
    double total = (static_cast<double>(sec) * 1e9 + static_cast<double>(nsec)) / g_scale;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(total / 1e9);
    ts.tv_nsec = static_cast<long>(fmod(total, 1e9));
    return ts;
}

// Opening a device that the simulation stands in for with a unix socket connects to it, as
// opening the device node would reach its driver. Packet devices listen as SOCK_SEQPACKET.
int open_socket_device(const char* real, int flags) {
    int fd = connect_unix_path(real, SOCK_SEQPACKET);
    // EPROTOTYPE means that the listener has another socket type, so a stream is tried next; a
    // refused connection gets the same second try.
    if (fd < 0 && (errno == EPROTOTYPE || errno == ECONNREFUSED)) fd = connect_unix_path(real, SOCK_STREAM);
    if (fd < 0) return -1;
    // An open without O_CLOEXEC gives a descriptor that survives exec, so the flag is cleared to
    // match.
    if (!(flags & O_CLOEXEC)) fcntl(fd, F_SETFD, 0);
    if (flags & O_NONBLOCK) fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// True tells the caller to fail its own call with *err. On false *err is not written, so it may be
// read only after true.
bool control_file_set(const char* name, int* err) {
    long v;
    if (!sim_control_number(g_root, name, EPERM, &v)) return false;
    *err = v > 0 ? static_cast<int>(v) : EPERM;  // an errno of 0 or below still fails the call
    return true;
}

// A path of the simulation's own under the root; -1 when it does not fit.
int root_file(char* out, size_t size, const char* fmt, const char* a, unsigned long long b = 0) {
    // Two steps keep the root out of the format, where a percent sign in it would be taken for a
    // conversion. A format with a single %s leaves b unused, which printf allows. errno is not set
    // for a path that does not fit; callers choose their own.
    char rel[256];
    int n = snprintf(rel, sizeof rel, fmt, a, b);
    if (n < 0 || static_cast<size_t>(n) >= sizeof rel) return -1;
    n = snprintf(out, size, "%s%s", g_root, rel);
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return 0;
}

// Names a module image by its content. The result becomes a file name under sim/modules, so
// changing the constants or the order of xor and multiply would make images already marked as
// loaded look new. The multiplication wraps modulo 2^64, as unsigned arithmetic defines.
uint64_t fnv1a(const void* data, unsigned long length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t h = 1469598103934665603ull;
    for (unsigned long i = 0; i < length; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

// Has to succeed before any path is mapped: with g_root still empty, an absolute handset path
// would name the workstation's own file.
int platform_init(const char* program) {
    const char* root = getenv("BENCHSIM_ROOT");
    if (root == nullptr || root[0] == '\0') {
        fprintf(stderr,
                "%s: BENCHSIM_ROOT is not set: this is a simulation build and needs the "
                "directory of a simulated handset (see benchsim)\n",
                program);
        return -1;
    }
    struct stat st;
    if (root[0] != '/' || stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: BENCHSIM_ROOT=%s is not the absolute path of a directory\n", program,
                root);
        return -1;
    }
    // Trailing slashes go, so that joining "/data" gives one slash and
    // plat_process_of_this_handset can compare roots as text.
    size_t n = strlen(root);
    while (n > 1 && root[n - 1] == '/') n--;
    // At least 64 bytes stay free behind the root, so the shell path built below fits and its
    // result needs no check.
    if (n >= sizeof g_root - 64) {
        fprintf(stderr, "%s: BENCHSIM_ROOT=%s is too long\n", program, root);
        return -1;
    }
    memcpy(g_root, root, n);
    g_root[n] = '\0';
    g_root_len = n;
    root_file(g_shell, sizeof g_shell, "/system/bin/%s", "sh");

    const char* scale = getenv("BENCHSIM_TIME_SCALE");
    if (scale != nullptr && scale[0] != '\0') {
        char* end = nullptr;
        double v = strtod(scale, &end);
        // end == scale means no number at all, and *end catches a tail as in "10x". Writing !(v >
        // 0) also refuses NaN, and isfinite refuses the "inf" that strtod accepts.
        if (end == scale || *end != '\0' || !(v > 0) || !isfinite(v)) {
            fprintf(stderr, "%s: BENCHSIM_TIME_SCALE=%s is not a positive number\n", program, scale);
            return -1;
        }
        g_scale = v;
    }
    return 0;
}

int plat_path(const char* path, char* out, size_t size) { return map(path, out, size); }

int plat_open(const char* path, int flags, mode_t mode) {
    char real[PATH_MAX];
    if (map(path, real, sizeof real) < 0) return -1;
    int fd = open(real, flags, mode);
    // Linux answers an open of a socket file with ENXIO, so the extra stat is made only then.
    if (fd < 0 && errno == ENXIO) {
        struct stat st;
        if (stat(real, &st) == 0 && S_ISSOCK(st.st_mode)) return open_socket_device(real, flags);
        // The stat may have changed errno; the caller should see the failure of the open.
        errno = ENXIO;
    }
    return fd;
}

FILE* plat_fopen(const char* path, const char* mode) {
    char real[PATH_MAX];
    if (map(path, real, sizeof real) < 0) return nullptr;
    return fopen(real, mode);
}

// Body of the wrappers that differ only in the call they make. It needs a parameter named path,
// returns from the enclosing function, and suits calls that fail with -1; those returning a
// pointer are written out. __VA_OPT__ drops the comma when there are no further arguments, as for
// remove.
#define MAPPED(call, ...)                                  \
    char real[PATH_MAX];                                   \
    if (map(path, real, sizeof real) < 0) return -1;       \
    return call(real __VA_OPT__(, ) __VA_ARGS__)

int plat_stat(const char* path, struct stat* st) { MAPPED(stat, st); }
int plat_lstat(const char* path, struct stat* st) { MAPPED(lstat, st); }
int plat_access(const char* path, int mode) { MAPPED(access, mode); }
int plat_remove(const char* path) { MAPPED(remove); }
int plat_mkdir(const char* path, mode_t mode) { MAPPED(mkdir, mode); }
int plat_chmod(const char* path, mode_t mode) { MAPPED(chmod, mode); }
int plat_chown(const char* path, uid_t owner, gid_t group) { MAPPED(chown, owner, group); }
int plat_statfs(const char* path, struct statfs* st) { MAPPED(statfs, st); }
int plat_execv(const char* path, char* const argv[]) { MAPPED(execv, argv); }

#undef MAPPED

DIR* plat_opendir(const char* path) {
    char real[PATH_MAX];
    if (map(path, real, sizeof real) < 0) return nullptr;
    return opendir(real);
}

int plat_rename(const char* from, const char* to) {
    char a[PATH_MAX], b[PATH_MAX];
    // Both names are mapped before the rename, so one that does not fit fails without touching a
    // file.
    if (map(from, a, sizeof a) < 0 || map(to, b, sizeof b) < 0) return -1;
    return rename(a, b);
}

int plat_exec_prepare(const char* file, PlatExecPlan* plan) {
    plan->file = file;
    plan->count = 0;
    plan->error = 0;
    if (file == nullptr || file[0] == '\0') {
        plan->error = ENOENT;
    } else if (strchr(file, '/') != nullptr) {
        if (map(file, plan->paths[0], sizeof plan->paths[0]) == 0)
            plan->count = 1;
        else
            plan->error = errno;
    } else {
        // Each directory can add one path: five now, with room for six. A longer search list needs
        // a larger kPlatExecMaxPaths.
        static_assert(sizeof kHandsetPath / sizeof kHandsetPath[0] <= kPlatExecMaxPaths);
        for (const char* dir : kHandsetPath) {
            char path[PATH_MAX];
            int n = snprintf(path, sizeof path, "%s/%s", dir, file);
            if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
            // count moves on only after a successful map, so the next directory reuses the slot of
            // one that did not fit.
            if (map(path, plan->paths[plan->count], sizeof plan->paths[0]) == 0) plan->count++;
        }
        if (plan->count == 0) plan->error = ENAMETOOLONG;
    }
    if (plan->error != 0) {
        errno = plan->error;
        return -1;
    }
    return 0;
}

int plat_exec_planned(const PlatExecPlan* plan, char* const argv[]) {
    if (plan->error != 0) {
        errno = plan->error;
        return -1;
    }
    // As execvp: a directory where the program is not found or not allowed is passed over;
    // any other failure (the program exists but cannot run) is the answer.
    bool denied = false;
    for (int i = 0; i < plan->count; i++) {
        // execv returns only on failure, so going on from here means that this path did not run.
        execv(plan->paths[i], argv);
        if (errno == EACCES)
            denied = true;
        else if (errno != ENOENT && errno != ENOTDIR)
            return -1;
    }
    // A program found but forbidden outweighs the places where it is missing: EACCES from /sbin
    // and ENOENT from the other four give EACCES.
    errno = denied ? EACCES : ENOENT;
    return -1;
}

int plat_execvp(const char* file, char* const argv[]) {
    PlatExecPlan plan;
    if (plat_exec_prepare(file, &plan) < 0) return -1;
    return plat_exec_planned(&plan, argv);
}

int plat_connect_unix(const char* path, int type) {
    char real[PATH_MAX];
    if (map(path, real, sizeof real) < 0) return -1;
    return connect_unix_path(real, type);
}

unsigned plat_sleep(unsigned seconds) {
    sleep_whole(scaled(seconds, 0));
    return 0;
}

int plat_usleep(unsigned long usec) {
    return sleep_whole(scaled(static_cast<long>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000));
}

int plat_nanosleep(const struct timespec* req, struct timespec* rem) {
    timespec s = scaled(req->tv_sec, req->tv_nsec);
    return nanosleep(&s, rem);
}

int plat_select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout) {
    if (timeout == nullptr) return select(nfds, rd, wr, ex, nullptr);
    timespec s = scaled(timeout->tv_sec, timeout->tv_usec * 1000L);
    // select works on this scaled copy, so the caller's timeout stays as it was passed in.
    timeval tv{s.tv_sec, static_cast<suseconds_t>(s.tv_nsec / 1000)};
    return select(nfds, rd, wr, ex, &tv);
}

int plat_poll_timeout_ms(int ms) {
    // To poll, 0 means no wait and a negative value means no limit, so neither is scaled. Positive
    // values round up so that a short wait does not turn into 0: 5 ms at scale 10 gives 1.
    if (ms <= 0) return ms;
    return static_cast<int>(ceil(ms / g_scale));
}

long long plat_monotonic_us(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    double real_us = static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    return static_cast<long long>(real_us * g_scale);
}

unsigned plat_alarm(unsigned seconds) {
    itimerval next{}, prev{};
    // Both start as zeros: with seconds 0 this cancels a pending alarm, and the zero interval
    // makes a new one fire once.
    if (seconds > 0) {
        timespec s = scaled(seconds, 0);
        next.it_value.tv_sec = s.tv_sec;
        next.it_value.tv_usec = static_cast<suseconds_t>(s.tv_nsec / 1000);
        // A zero it_value would disarm the timer, so a delay scaled below a microsecond becomes
        // one microsecond.
        if (next.it_value.tv_sec == 0 && next.it_value.tv_usec == 0) next.it_value.tv_usec = 1;
    }
    setitimer(ITIMER_REAL, &next, &prev);
    // The time left on the earlier alarm is scaled back to handset seconds and rounded up: 0.25 s
    // at scale 10 is 2.5, reported as 3.
    double left = (static_cast<double>(prev.it_value.tv_sec) + prev.it_value.tv_usec / 1e6) * g_scale;
    return static_cast<unsigned>(ceil(left));
}

const char* plat_shell_path(void) { return g_shell; }

int plat_reboot(RebootHow how, const char* text) {
    switch (how) {
        case kRebootRestart:
            sim_event_append(g_root, "reboot restart");
            break;
        case kRebootRestart2:
            sim_eventf(g_root, "reboot restart2 %s", text ? text : "");
            break;
        case kRebootPowerOff:
            sim_event_append(g_root, "reboot poweroff");
            break;
        default:
            errno = EINVAL;
            return -1;
    }
    int err;
    // The event is logged before this check, so a reboot told to fail still appears in the log.
    if (control_file_set("fail/reboot", &err)) {
        errno = err;
        return -1;
    }
    // The handset goes down at once: nothing buffered in stdio reaches the console.
    _exit(0);
}

int plat_init_module(const void* image, unsigned long length, const char* params) {
    sim_eventf(g_root, "init_module %lu %s", length, params ? params : "");
    int err;
    if (control_file_set("fail/init_module", &err)) {
        errno = err;
        return -1;
    }
    char dir[PATH_MAX], mark[PATH_MAX];
    if (root_file(dir, sizeof dir, "/sim/%s", "modules") < 0 ||
        root_file(mark, sizeof mark, "/sim/%s/%016llx", "modules", fnv1a(image, length)) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The result is ignored: the directory usually exists already, and any other failure shows in
    // the open below.
    mkdir(dir, 0755);
    // O_EXCL makes the test and the marking one step, so of two processes loading the same image
    // only one succeeds. The name comes from the image alone; params play no part.
    UniqueFd fd(open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return fd.ok() ? 0 : -1;  // EEXIST: the kernel refuses an image that is already loaded
}

int plat_wifi_ioctl(int, struct ifreq* ifr) {
    DriverIoctl* io = reinterpret_cast<DriverIoctl*>(ifr->ifr_data);
    if (io == nullptr || io->len > kSimWlMaxLen || (io->len > 0 && io->buf == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    char sock_path[PATH_MAX];
    // Each call makes its own connection, so the reply read from it belongs to this request. A
    // socket path that does not fit gives -1 here and ends as ENODEV, like a failed connection.
    UniqueFd sock(root_file(sock_path, sizeof sock_path, "/%s", kSimWlSocket) < 0
                      ? -1
                      : connect_unix_path(sock_path, SOCK_SEQPACKET));
    const int fd = sock.get();
    if (fd < 0) {
        errno = ENODEV;  // no driver behind the interface
        return -1;
    }
    SimWlRequest req{};
    memcpy(req.ifname, ifr->ifr_name, sizeof req.ifname);
    req.cmd = io->cmd;
    req.len = io->len;
    req.set = io->set;
    // Record and payload leave in one sendmsg, and SOCK_SEQPACKET keeps them together as one
    // packet. With len 0 the second part is left out, since buf may then be null.
    iovec out[2] = {{&req, sizeof req}, {io->buf, io->len}};
    msghdr msg{};
    msg.msg_iov = out;
    msg.msg_iovlen = io->len > 0 ? 2 : 1;
    // With MSG_NOSIGNAL a service that has gone away gives EPIPE instead of killing the process
    // with SIGPIPE.
    ssize_t n = retry_eintr([&] { return sendmsg(fd, &msg, MSG_NOSIGNAL); });
    SimWlReply rep{};
    if (n >= 0) {
        iovec in[2] = {{&rep, sizeof rep}, {io->buf, io->len}};
        msghdr back{};
        back.msg_iov = in;
        back.msg_iovlen = io->len > 0 ? 2 : 1;
        n = retry_eintr([&] { return recvmsg(fd, &back, 0); });
        // n counts record and payload together. Less than a whole record, including the 0 of a
        // closed connection, holds no usable result.
        if (n >= 0 && static_cast<size_t>(n) < sizeof rep) {
            n = -1;
            errno = EIO;
        }
    }
    if (n < 0) {
        return -1;
    }
    if (rep.error != 0) {
        errno = rep.error;
        return -1;
    }
    return 0;
}

int plat_diag_ioctl(int fd, unsigned long request, unsigned long arg) {
    struct stat st;
    if (fstat(fd, &st) < 0) return -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTTY;  // not the simulated diag device
        return -1;
    }
    sim_eventf(g_root, "diag_ioctl %lu %lu", request, arg);
    return 0;
}

bool plat_process_of_this_handset(int pid) {
    char path[64];
    // Opened directly and not through map, because processes are the workstation's own. The
    // longest pid still fits easily in 64 bytes.
    snprintf(path, sizeof path, "/proc/%d/environ", pid);
    UniqueFd fd(retry_eintr([&] { return open(path, O_RDONLY | O_CLOEXEC); }));
    if (!fd.ok()) return false;
    // The environment as the process was started: NUL-separated NAME=VALUE words.
    std::string env;
    char buf[4096];
    for (;;) {
        ssize_t n = retry_eintr([&] { return read(fd.get(), buf, sizeof buf); });
        if (n < 0) return false;
        if (n == 0) break;
        env.append(buf, static_cast<size_t>(n));
    }
    static const char kName[] = "BENCHSIM_ROOT=";
    // Steps from word to word, so the name matches only at the start of one: OLD_BENCHSIM_ROOT= is
    // not taken for it.
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        // The last word may lack its NUL; it then runs to the end of the data.
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, sizeof kName - 1, kName) == 0) {
            std::string root = env.substr(at + sizeof kName - 1, end - at - (sizeof kName - 1));
            while (root.size() > 1 && root.back() == '/') root.pop_back();
            if (root == g_root) return true;
            struct stat a, b;
            // Roots spelled differently, for instance through a symbolic link, still match when
            // device and inode agree. The first BENCHSIM_ROOT word settles the answer, and later
            // ones are not looked at.
            return stat(root.c_str(), &a) == 0 && stat(g_root, &b) == 0 && a.st_dev == b.st_dev &&
                   a.st_ino == b.st_ino;
        }
        at = end + 1;
    }
    return false;
}
