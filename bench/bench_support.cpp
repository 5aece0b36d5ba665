#include "bench/bench_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/io.h"
#include "sim/handset_program.h"
#include "sim/pty_device.h"
#include "sim/root.h"

extern char** environ;

namespace {

// The handset the programs of a benchmark run in (bench_build_env).
std::string g_root;
std::string g_scale = "1";

// Reads /proc/PID/<name> into text, NUL-terminated; false when unreadable.
bool read_proc(pid_t pid, const char* name, char* text, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    UniqueFd fd(retry_eintr([&] { return open(path, O_RDONLY | O_CLOEXEC); }));
    if (!fd.ok()) return false;
    ssize_t n = read_full(fd.get(), text, size - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    return true;
}

// A "Key:   N kB" line of /proc/PID/status, in KiB; key includes the colon.
long status_kib(pid_t pid, const char* key) {
    char text[4096];
    if (!read_proc(pid, "status", text, sizeof text)) return -1;
    char needle[32];
    // The leading newline ties the key to the start of a line, so it cannot match inside another
    // one.
    snprintf(needle, sizeof needle, "\n%s", key);
    const char* p = strstr(text, needle);
    long kib = -1;
    if (p == nullptr || sscanf(p + strlen(needle), "%ld", &kib) != 1) return -1;
    return kib;
}

}  // namespace

double bench_now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double bench_now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void bench_sleep_ms(long ms) {
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep leaves the remainder in left,
    // and the loop sleeps just that.
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

// v needs at least one value. It is a copy, so the caller's order survives the sort. 41 values
// give v[20]; 60 give the mean of v[29] and v[30].
double bench_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void bench_build_env(const char* root, const char* time_scale) {
    g_root = root;
    g_scale = time_scale;
}

int bench_handset(const char* who, char* root, size_t size, PropertyService* props) {
    if (sim_new_root(root, size) < 0) {
        fprintf(stderr, "%s: cannot build a handset root: %s\n", who, strerror(errno));
        return -1;
    }
    bench_build_env(root, "100");
    if (property_service_start(props, root) < 0)
        fprintf(stderr, "%s: warning: no property service: %s\n", who, strerror(errno));
    return 0;
}

pid_t bench_spawn(const char* exe, std::vector<const char*> args, const char* dir) {
    HandsetProgram how;
    if (!g_root.empty()) {
        how.root = g_root.c_str();
        how.scale = g_scale.c_str();
    }
    how.dir = dir;
    how.err = kChildNull;
    how.failure_status = 126;
    return sim_start_program(exe, std::vector<std::string>(args.begin(), args.end()), how);
}

void bench_stop(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    // Until this reap the pid cannot be reused, so the kills hit the right process; call once per
    // child.
    safe_waitpid(pid, nullptr, 0);
}

int bench_open_pty(const char* root, const char* path, BenchPty* pty) {
    pty->master.reset(sim_pty_device(root, path, pty->slave, sizeof pty->slave));
    if (!pty->master.ok()) return -1;
    pty->hold.reset(open_terminal(pty->slave, O_RDWR));
    return pty->hold.ok() ? 0 : -1;
}

int bench_send_all(int fd, const char* data, size_t len, int deadline_ms) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = safe_write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A full queue falls through to poll. A timeout there returns -1, by which time part of
        // data may have been sent.
        if (n < 0 && errno != EAGAIN) return -1;
        pollfd p{fd, POLLOUT, 0};
        if (retry_eintr([&] { return poll(&p, 1, deadline_ms); }) <= 0) return -1;
    }
    return 0;
}

long bench_cpu_ticks(pid_t pid) {
    char text[1024];
    if (!read_proc(pid, "stat", text, sizeof text)) return -1;
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const char* p = strrchr(text, ')');
    unsigned long user = 0, sys = 0;
    // Skips the state letter and ten numbers to reach utime and stime.
    if (p == nullptr ||
        sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &sys) != 2)
        return -1;
    return static_cast<long>(user + sys);
}

long bench_peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

long bench_rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

int bench_fd_count(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* d = opendir(path);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

void bench_figure(const char* name, double value, int decimals, const char* unit) {
    // The precision comes from decimals: 1.23456 with 3 prints 1.235.
    printf("%s %.*f %s\n", name, decimals, value, unit);
    fflush(stdout);
}
