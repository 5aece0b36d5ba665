#include "sim/benchsim_service.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"
#include "sim/events.h"
#include "sim/handset_program.h"
#include "sim/root.h"

extern char** environ;

bool g_benchsim_terminal_raw = false;
const char* g_benchsim_name = "benchsim";

namespace {

constexpr int kStopGraceMs = 2000;  // SIGTERM to SIGKILL

// benchd is the build's own, next to this program, as the handset has it in its bin.
int benchd_path(char* out, size_t size) {
    char dir[PATH_MAX];
    if (sim_own_bin_dir(dir, sizeof dir) < 0) return -1;
    if (snprintf(out, size, "%s/benchd", dir) >= static_cast<int>(size)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return access(out, X_OK);
}

bool reap(pid_t pid, int* status) {
    return safe_waitpid(pid, status, WNOHANG) == pid;
}

int root_path(const Handset* h, const char* path, char* out, size_t size) {
    if (snprintf(out, size, "%s%s", h->root, path) >= static_cast<int>(size)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

}  // namespace

void benchsim_say(const Handset* h, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // One write, so the line never mixes with the console's output on the same terminal.
    char line[1100];
    int n = snprintf(line, sizeof line, "%s: %s%s", g_benchsim_name, text,
                     g_benchsim_terminal_raw ? "\r\n" : "\n");
    if (n > 0) {
        ssize_t ignored =
            write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
        (void)ignored;
    }
    if (h == nullptr || h->root[0] == '\0') return;
    char path[PATH_MAX];
    if (root_path(h, "/sim/benchsim.log", path, sizeof path) < 0) return;
    UniqueFd fd(safe_open(path, O_WRONLY | O_CREAT | O_APPEND, 0644));
    if (!fd.ok()) return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    n = snprintf(line, sizeof line, "%s.%03ld %s\n", stamp, ts.tv_nsec / 1000000, text);
    if (n > 0)
        write_full(fd.get(), line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

int sim_benchd_start(Handset* h) {
    char exe[PATH_MAX];
    if (benchd_path(exe, sizeof exe) < 0) {
        benchsim_say(h, "no benchd next to benchsim (%s): %s", exe, strerror(errno));
        return -1;
    }
    std::vector<std::string> argv = {exe, "-i"};
    std::string devices;
    for (int i = 0; i < h->console_count; i++) {
        argv.insert(argv.end(), {"-t", h->consoles[i].path});
        devices += std::string(" -t ") + h->consoles[i].path;
    }
    // A session of its own: the terminal's signals are for benchsim, and benchd's children
    // (fake tools) share its process group so that stopping it stops them too. It starts as
    // init would start it, in "/" (relative paths mean the root), with nothing on the
    // standard descriptors but the log on 2. It goes down with benchsim, also when benchsim
    // is killed outright: a service left behind would hold its consoles and keep answering
    // on a handset nobody runs.
    HandsetProgram how;
    how.root = h->root;
    how.scale = h->scale;
    how.dir = h->root;
    how.session = true;
    how.ends_with_parent = true;
    how.failure_line = "benchsim: cannot start benchd\n";
    pid_t pid = sim_start_program(exe, argv, how);
    if (pid < 0) return -1;
    h->benchd = pid;
    h->benchd_group = pid;
    benchsim_say(h, "benchd -i%s started, pid %d", devices.c_str(), static_cast<int>(pid));
    return 0;
}

void sim_benchd_stop(Handset* h) {
    if (h->benchd_group <= 0) return;
    int status = 0;
    bool gone = h->benchd <= 0;
    kill(-h->benchd_group, SIGTERM);
    for (int waited = 0; waited < kStopGraceMs && !gone; waited += 10) {
        timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        gone = reap(h->benchd, &status);
    }
    // The fake tools it started too, also when benchd went quietly or had ended by itself:
    // a hanging tool would otherwise outlive the handset.
    kill(-h->benchd_group, SIGKILL);
    if (!gone) safe_waitpid(h->benchd, &status, 0);
    h->benchd = h->benchd_group = -1;
}

int sim_benchd_signal(Handset* h, int sig) {
    if (h->benchd <= 0) {
        errno = ESRCH;
        return -1;
    }
    return kill(h->benchd, sig);
}

HandsetRequest sim_events_scan(const Handset* h, EventsWatch* watch) {
    char path[PATH_MAX];
    if (root_path(h, "/sim/events.log", path, sizeof path) < 0) return HandsetRequest::kNone;
    UniqueFd fd(safe_open(path, O_RDONLY));
    if (!fd.ok()) return HandsetRequest::kNone;
    HandsetRequest found = HandsetRequest::kNone;
    char buf[8192];
    for (;;) {
        ssize_t n =
            retry_eintr([&] { return pread(fd.get(), buf, sizeof buf - 1, watch->offset); });
        if (n <= 0) break;
        // Only whole lines: every event is appended with one write, so a line without its
        // line feed is one still being written.
        size_t used = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); i++) {
            if (buf[i] != '\n') continue;
            buf[i] = '\0';
            const char* line = buf + used;
            used = i + 1;
            bool restart =
                strcmp(line, "reboot restart") == 0 || strncmp(line, "reboot restart2 ", 16) == 0;
            bool poweroff = strcmp(line, "reboot poweroff") == 0;
            if (!restart && !poweroff) continue;
            long ignored;
            // A refused reboot is recorded too; the handset stays up then.
            if (sim_control_number(h->root, "fail/reboot", 0, &ignored)) continue;
            found = restart ? HandsetRequest::kRestart : HandsetRequest::kPowerOff;
            snprintf(watch->request, sizeof watch->request, "%s", line);
        }
        if (used == 0) {
            if (static_cast<size_t>(n) == sizeof buf - 1)
                watch->offset += n;  // no line end in 8 KiB
            break;
        }
        watch->offset += static_cast<off_t>(used);
    }
    return found;
}

int sim_keep_last_kmsg(const Handset* h) {
    char run[PATH_MAX], last[PATH_MAX];
    if (root_path(h, kKernelLogRecord, run, sizeof run) < 0 ||
        root_path(h, "/proc/last_kmsg", last, sizeof last) < 0)
        return -1;
    if (rename(run, last) == 0) return 1;
    if (errno != ENOENT) return -1;
    // This run kept no kernel log: the one of an earlier run is not this run's.
    if (unlink(last) < 0 && errno != ENOENT) return -1;
    return 0;
}
