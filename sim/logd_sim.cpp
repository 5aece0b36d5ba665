#include "sim/logd_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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

#include "sim/benchsim_service.h"
#include "sim/handset_program.h"
#include "sim/property_service.h"
#include "sim/root.h"

extern char** environ;

namespace {

// The system logger stand-in: records its argument vector like every fake tool, then runs
// until it is stopped, as the real logger does, and records the SIGTERM that stops it.
// sim/tools/logcat2.status makes it end at once with that status instead.
constexpr char kLogger[] = R"SH(#!/bin/sh
events="$BENCHSIM_ROOT/sim/events.log"
tools="$BENCHSIM_ROOT/sim/tools"
line="exec ${0#"$BENCHSIM_ROOT"}"
for arg in "$@"; do line="$line $arg"; done
printf '%s\n' "$line" >> "$events"
if [ -f "$tools/logcat2.status" ]; then
    read -r status < "$tools/logcat2.status"
    exit "$status"
fi
trap 'printf "%s\n" "signal logcat2 TERM" >> "$events"; exit 143' TERM
# A daemon killed outright (benchsim killed, the daemon by its parent-death signal) cannot
# stop its logger: a logger whose parent has gone ends too, not left running for ever.
parent=$PPID
# benchsim gives its daemon both ends of a pipe on 8 and 9: with our copy of the write end
# closed, the read end meets its end of file once the daemon and all it started have gone,
# so an idle logger waits without starting a process every second.
if { true <&8 && true >&9; } 2>/dev/null; then
    exec 9>&-
    cat <&8 >/dev/null &
    life=$!
    trap 'kill $life 2>/dev/null; printf "%s\n" "signal logcat2 TERM" >> "$events"; exit 143' TERM
    wait $life
    read -r _ _ _ now _ < /proc/$$/stat
    [ "$now" = "$parent" ] || exit 0
fi
# Without that pipe (a daemon run by itself, or one that became this logger): look every second.
while :; do
    sleep 1 &
    wait $!
    read -r _ _ _ now _ < /proc/$$/stat
    [ "$now" = "$parent" ] || exit 0
done
)SH";

// The descriptors of the life pipe in the daemon; single digits, as the shell takes them.
constexpr int kLifeRead = 8;
constexpr int kLifeWrite = 9;

int under(char* out, size_t size, const char* root, const char* path) {
    if (snprintf(out, size, "%s%s", root, path) >= static_cast<int>(size)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int make_dir(const char* root, const char* path) {
    char real[PATH_MAX];
    if (under(real, sizeof real, root, path) < 0) return -1;
    return mkdir(real, 0755) < 0 && errno != EEXIST ? -1 : 0;
}

// --- benchsim's piece ---

struct LogdPiece {
    pid_t daemon = -1;
    pid_t group = -1;  // the daemon's process group, with the system logger it started
    int kmsg = -1;
    int record = -1;  // ROOT/sim/kmsg.log: this run's kernel log, /proc/last_kmsg after a restart
    int stop_pipe[2] = {-1, -1};
    // The daemon's standard error: its messages are few (option errors, a failed open), and
    // the last of them is what says why it ended.
    int err_pipe[2] = {-1, -1};
    pthread_mutex_t err_lock = PTHREAD_MUTEX_INITIALIZER;
    char err_line[256] = {};  // the last complete line, or the start of an unfinished one
    size_t err_len = 0;       // bytes of the line being read
    char last_line[256] = {};
    pthread_t feeder{};
    bool feeding = false;
    double scale = 1;
};

LogdPiece g_piece;

struct KernelLine {
    int level;
    const char* text;
};

// A handset that is up: mostly information, now and then a warning or an error.
constexpr KernelLine kLiveLines[] = {
    {6, "healthd: battery l=87 v=4102 t=29.4 h=2 st=3 chg=u"},
    {6, "wlan: [I:HDD] hdd_wlan_get_rssi: rssi -58"},
    {7, "binder: 1234:1250 transaction failed 29189, size 0-0"},
    {4, "thermal: sensor tsens_tz_sensor4 above 52 C"},
    {6, "mdss_fb: panel on"},
    {3, "smd_pkt: smd_pkt_open: DATA40_CNTL open timed out"},
    {5, "audit: type=1400 audit(0.0:42): avc: denied { read } for comm=\"sim\""},
    {2, "msm_thermal: overheat, throttling CPU"},
};

// Takes what the daemon wrote on its standard error since the last call; keeps the last
// non-empty line (a long one cut). Called with err_lock held.
void read_daemon_errors() {
    char buf[512];
    for (;;) {
        ssize_t n = read(g_piece.err_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c == '\n' || c == '\r') {
                if (g_piece.err_len > 0) {
                    memcpy(g_piece.last_line, g_piece.err_line, g_piece.err_len);
                    g_piece.last_line[g_piece.err_len] = '\0';
                }
                g_piece.err_len = 0;
            } else if (g_piece.err_len < sizeof g_piece.err_line - 1) {
                g_piece.err_line[g_piece.err_len++] = c;
            }
        }
    }
}

void* feed(void*) {
    char line[256];
    unsigned long n = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool err_open = true;
    for (;;) {
        const KernelLine& k = kLiveLines[n % (sizeof kLiveLines / sizeof kLiveLines[0])];
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double up = static_cast<double>(now.tv_sec - start.tv_sec) +
                    static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
        int len = snprintf(line, sizeof line, "<%d>[%12.6f] %s\n", k.level, 5.0 + up, k.text);
        // A daemon that stopped reading costs lines, never a blocked feeder.
        if (write(g_piece.kmsg, line, static_cast<size_t>(len)) < 0) {
            if (errno != EINTR && errno != EAGAIN) return nullptr;
        } else if (g_piece.record >= 0) {
            // What the kernel logged in this run, as the platform keeps it across a restart.
            // One write per line with O_APPEND: a record never holds half a line.
            ssize_t ignored = write(g_piece.record, line, static_cast<size_t>(len));
            (void)ignored;
        }
        n++;
        // A line a second on the handset's clock; the time scale speeds it up.
        int wait_ms = static_cast<int>(1000 / g_piece.scale);
        if (wait_ms < 1) wait_ms = 1;
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000;
        until.tv_sec += wait_ms / 1000 + until.tv_nsec / 1000000000;
        until.tv_nsec %= 1000000000;
        // The daemon's messages are taken while the feed waits for its next line. The stop is
        // looked at before every line, also when the wait is a millisecond or less (a high time
        // scale): a feed that never looked would hold benchsim's way out for ever.
        for (bool last = false; !last;) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long left = (static_cast<long long>(until.tv_sec - now.tv_sec) * 1000000000 +
                              (until.tv_nsec - now.tv_nsec) + 999999) /
                             1000000;
            if (left <= 0) {
                left = 0;
                last = true;
            }
            pollfd fds[2] = {{g_piece.stop_pipe[0], POLLIN, 0}, {g_piece.err_pipe[0], POLLIN, 0}};
            int r = poll(fds, err_open ? 2 : 1, static_cast<int>(left));
            if (r < 0 && errno != EINTR) return nullptr;
            if (r <= 0) continue;
            if (fds[0].revents != 0) return nullptr;
            if (fds[1].revents & POLLIN) {
                pthread_mutex_lock(&g_piece.err_lock);
                read_daemon_errors();
                pthread_mutex_unlock(&g_piece.err_lock);
            } else if (fds[1].revents != 0) {
                err_open = false;  // every writer gone: nothing more will come
            }
        }
    }
}

}  // namespace

int sim_logd_prepare(const char* root, bool fatal) {
    for (const char* dir : {"/devlog", "/system", "/system/bin", "/sbin", "/proc", "/sys",
                            "/sys/fs", "/sys/fs/pstore"})
        if (make_dir(root, dir) < 0) return -1;
    if (fatal && make_dir(root, "/fataldevlog") < 0) return -1;
    char path[PATH_MAX];
    if (under(path, sizeof path, root, "/proc/kmsg") < 0) return -1;
    if (mkfifo(path, 0400) < 0 && errno != EEXIST) return -1;
    for (const char* logger : {"/system/bin/logcat2", "/sbin/logcat2_recvy"}) {
        if (under(path, sizeof path, root, logger) < 0) return -1;
        if (sim_write_real(path, kLogger, sizeof kLogger - 1, 0755) < 0) return -1;
    }
    const char* gzip = access("/usr/bin/gzip", X_OK) == 0 ? "/usr/bin/gzip" : "/bin/gzip";
    if (under(path, sizeof path, root, "/sbin/gzip_recvy") < 0) return -1;
    if (symlink(gzip, path) < 0 && errno != EEXIST) return -1;
    return 0;
}

int sim_kmsg_writer(const char* root) {
    char path[PATH_MAX];
    if (under(path, sizeof path, root, "/proc/kmsg") < 0) return -1;
    int fd;
    do {
        fd = open(path, O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int sim_write_last_kmsg(const char* root, const char* data, size_t length, bool ramoops) {
    return sim_write_file(root, ramoops ? "/sys/fs/pstore/console-ramoops" : "/proc/last_kmsg",
                          data, length);
}

int sim_logd_start(const char* root, const char* scale) {
    // A root whose log directory is there has booted before: this is a restart, and
    // /proc/last_kmsg is what the handset's previous run logged (or nothing), not made up.
    char devlog[PATH_MAX];
    if (under(devlog, sizeof devlog, root, "/devlog") < 0) return -1;
    struct stat st;
    bool first_boot = stat(devlog, &st) < 0;
    if (sim_logd_prepare(root, true) < 0) return -1;
    // A handset of an engineering build that reset abnormally: the previous boot's log is
    // kept, and the log directories are open to everybody.
    static const char kLastBoot[] =
        "<6>[    0.000000] Booting Linux on physical CPU 0x0\n"
        "<3>[  812.331020] Kernel panic - not syncing: sim watchdog bite\n";
    if (first_boot) sim_write_last_kmsg(root, kLastBoot, sizeof kLastBoot - 1, false);
    static const char kCmdline[] = "console=ttyHSL0,115200n8 androidboot.hardware=sim abnrst=1\n";
    sim_write_file(root, "/proc/cmdline", kCmdline, sizeof kCmdline - 1);
    sim_set_property(root, "ro.build.tags", "test-keys");
    sim_set_property(root, "ro.build.description", "sim-userdebug 1.0 SIM.0001 test-keys");
    // A handset keeps its zone as a property; the simulated one lives in UTC.
    sim_set_property(root, "persist.sys.timezone", "Etc/UTC");

    char dir[PATH_MAX], exe[PATH_MAX];
    if (sim_own_bin_dir(dir, sizeof dir) < 0) return -1;
    if (snprintf(exe, sizeof exe, "%s/recordkeepd", dir) >= static_cast<int>(sizeof exe)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (access(exe, X_OK) < 0) return -1;

    g_piece.scale = atof(scale);
    if (!(g_piece.scale > 0)) g_piece.scale = 1;
    g_piece.kmsg = sim_kmsg_writer(root);
    if (g_piece.kmsg < 0) return -1;
    fcntl(g_piece.kmsg, F_SETFL, O_NONBLOCK);
    char record[PATH_MAX];
    if (under(record, sizeof record, root, kKernelLogRecord) < 0) {
        sim_logd_stop();
        return -1;
    }
    g_piece.record = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_piece.record < 0) {
        sim_logd_stop();
        return -1;
    }
    if (pipe2(g_piece.stop_pipe, O_CLOEXEC) < 0 ||
        pipe2(g_piece.err_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        sim_logd_stop();
        return -1;
    }
    g_piece.err_len = 0;
    g_piece.last_line[0] = '\0';

    int life[2];
    if (pipe2(life, O_CLOEXEC) < 0) {
        sim_logd_stop();
        return -1;
    }
    // The daemon's end is blocking: a message is never lost for a full pipe.
    fcntl(g_piece.err_pipe[1], F_SETFL, 0);
    // Started as init starts it: its own process group (so that stopping it stops the system
    // logger too), nothing on the standard descriptors but its messages on 2. Both ends of
    // the life pipe go to the daemon and what it starts: its logger waits on the read end for
    // the daemon to go (see kLogger). It goes down with benchsim, also when benchsim is
    // killed outright: a daemon left behind would make every later recordkeepd on this
    // machine stand aside as a second instance.
    HandsetProgram how;
    how.root = root;
    how.scale = scale;
    how.err = g_piece.err_pipe[1];
    how.keep = {{life[0], kLifeRead}, {life[1], kLifeWrite}};
    how.ends_with_parent = true;
    pid_t pid = sim_start_program(exe, {exe, "-s", "-k"}, how);
    close(life[0]);
    close(life[1]);
    if (pid < 0) {
        sim_logd_stop();
        return -1;
    }
    g_piece.daemon = pid;
    g_piece.group = pid;
    // Only the daemon and what it starts hold the write end now: its end is an end of file.
    close(g_piece.err_pipe[1]);
    g_piece.err_pipe[1] = -1;
    g_piece.feeding = pthread_create(&g_piece.feeder, nullptr, feed, nullptr) == 0;
    return 0;
}

pid_t sim_logd_pid(void) {
    return g_piece.daemon;
}

bool sim_logd_ended(int* status, char* last_line, size_t size) {
    if (g_piece.daemon <= 0 || waitpid(g_piece.daemon, status, WNOHANG) != g_piece.daemon)
        return false;
    g_piece.daemon = -1;
    // Its last words may still be in the pipe: the feeder takes them only when it next waits.
    pthread_mutex_lock(&g_piece.err_lock);
    if (g_piece.err_pipe[0] >= 0) read_daemon_errors();
    if (g_piece.err_len > 0) {  // a last line without its line end
        memcpy(g_piece.last_line, g_piece.err_line, g_piece.err_len);
        g_piece.last_line[g_piece.err_len] = '\0';
        g_piece.err_len = 0;
    }
    snprintf(last_line, size, "%s", g_piece.last_line);
    pthread_mutex_unlock(&g_piece.err_lock);
    return true;
}

void sim_logd_stop(void) {
    if (g_piece.feeding) {
        char stop = 1;
        ssize_t ignored = write(g_piece.stop_pipe[1], &stop, 1);
        (void)ignored;
        pthread_join(g_piece.feeder, nullptr);
        g_piece.feeding = false;
    }
    if (g_piece.group > 0) {
        kill(-g_piece.group, SIGTERM);
        int status;
        bool gone = g_piece.daemon <= 0;
        for (int waited = 0; waited < 2000 && !gone; waited += 10) {
            timespec ts{0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            gone = waitpid(g_piece.daemon, &status, WNOHANG) == g_piece.daemon;
        }
        kill(-g_piece.group, SIGKILL);
        if (!gone) waitpid(g_piece.daemon, &status, 0);
        g_piece.daemon = g_piece.group = -1;
    }
    for (int* fd : {&g_piece.kmsg, &g_piece.record, &g_piece.stop_pipe[0], &g_piece.stop_pipe[1],
                    &g_piece.err_pipe[0], &g_piece.err_pipe[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}
