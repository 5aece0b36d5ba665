#include "sim/logd_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/benchsim_service.h"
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
while :; do
    sleep 1 &
    wait $!
    read -r _ _ _ now _ < /proc/$$/stat
    [ "$now" = "$parent" ] || exit 0
done
)SH";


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

void* feed(void*) {
    char line[256];
    unsigned long n = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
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
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(g_piece.stop_pipe[0], &rd);
        timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
        int r = select(g_piece.stop_pipe[0] + 1, &rd, nullptr, nullptr, &tv);
        if (r > 0 || (r < 0 && errno != EINTR)) return nullptr;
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

int sim_logd_start(const char* root, const char* scale, const char* exec_wrapper) {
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
    if (pipe2(g_piece.stop_pipe, O_CLOEXEC) < 0) {
        sim_logd_stop();
        return -1;
    }

    // Everything the child needs is made before fork: other threads run in this process.
    std::vector<std::string> words;
    if (exec_wrapper != nullptr) words = {exec_wrapper, "-0", exe};
    words.insert(words.end(), {exe, "-s", "-k"});
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++)
        if (strncmp(*e, "BENCHSIM_", 9) != 0) env.push_back(*e);
    env.push_back(std::string("BENCHSIM_ROOT=") + root);
    env.push_back(std::string("BENCHSIM_TIME_SCALE=") + scale);
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        sim_logd_stop();
        return -1;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(devnull);
        sim_logd_stop();
        return -1;
    }
    if (pid == 0) {
        // Started as init starts it: its own process group (so that stopping it stops the
        // system logger too), nothing on the standard descriptors but its messages on 2.
        setpgid(0, 0);
        // Goes down with benchsim, also when benchsim is killed outright: a daemon left behind
        // would make every later recordkeepd on this machine stand aside as a second instance.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        for (int fd = 3; fd < 1024; fd++) close(fd);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(devnull);
    setpgid(pid, pid);
    g_piece.daemon = pid;
    g_piece.group = pid;
    fprintf(stderr, "benchsim: recordkeepd -s -k started, pid %d; logs in %s/devlog\n",
            static_cast<int>(pid), root);
    g_piece.feeding = pthread_create(&g_piece.feeder, nullptr, feed, nullptr) == 0;
    return 0;
}

bool sim_logd_ended(int* status) {
    if (g_piece.daemon <= 0 || waitpid(g_piece.daemon, status, WNOHANG) != g_piece.daemon)
        return false;
    g_piece.daemon = -1;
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
    for (int* fd : {&g_piece.kmsg, &g_piece.record, &g_piece.stop_pipe[0], &g_piece.stop_pipe[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}
