// benchsim: a simulated handset for people. Builds a fresh handset root, brings up its pieces
// in turn (property service, console, benchd), and attaches the terminal to the console, or
// hands station software a serial-port-like device bridged to it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"
#include "sim/diag_device.h"
#include "sim/modem_device.h"
#include "sim/nmea_source.h"
#include "sim/property_service.h"
#include "sim/pty_device.h"
#include "sim/root.h"

extern char** environ;

namespace {

constexpr const char* kConsolePath = "/dev/ttyGS0";
constexpr unsigned char kEscape = 0x1d;  // Ctrl-], as serial terminal programs use
constexpr int kGreetingWaitMs = 5000;    // how long typed input waits for the console to open
constexpr int kQuietAfterEofMs = 1000;   // end of scripted input: the answer gets this long
constexpr int kStopGraceMs = 2000;       // SIGTERM to SIGKILL
constexpr size_t kChunk = 4096;

struct Options {
    bool keep = false;
    bool print_console = false;
    const char* scale = "1";
};

// Everything the pieces of the handset share. A piece that is not up leaves its fields at
// the values below, so stopping it is harmless.
struct Handset {
    char root[PATH_MAX] = {};
    const char* scale = "1";
    PropertyService props;
    UniqueFd console;        // master of the console's pseudo-terminal
    UniqueFd console_slave;  // held so the master never hangs up while benchd reopens it
    pid_t benchd = -1;        // -1 once reaped
    pid_t benchd_group = -1;  // its process group: benchd and what it started
};

// One piece of the simulated handset. Pieces come up in table order and go down in reverse;
// a device emulator is one more row with its own start and stop.
struct Piece {
    const char* name;
    int (*start)(Handset*);
    void (*stop)(Handset*);
};

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_child_changed = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }
void on_child(int) { g_child_changed = 1; }

// --- the pieces ---

int start_props(Handset* h) { return property_service_start(&h->props, h->root); }
void stop_props(Handset* h) { property_service_stop(&h->props); }

int start_console(Handset* h) {
    char slave[128];
    int master = sim_pty_device(h->root, kConsolePath, slave, sizeof slave);
    if (master < 0) return -1;
    h->console.reset(master);
    h->console_slave.reset(retry_eintr([&] { return open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
    return h->console_slave.ok() ? 0 : -1;
}

void stop_console(Handset* h) {
    h->console_slave.reset();
    h->console.reset();
}

// benchd is the build's own, next to this program, as the handset has it in its bin.
int benchd_path(char* out, size_t size) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) return -1;
    self[n] = '\0';
    char* slash = strrchr(self, '/');
    if (slash == nullptr) {
        errno = ENOENT;
        return -1;
    }
    *slash = '\0';
    if (snprintf(out, size, "%s/benchd", self) >= static_cast<int>(size)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return access(out, X_OK);
}

int start_benchd(Handset* h) {
    char exe[PATH_MAX];
    if (benchd_path(exe, sizeof exe) < 0) {
        fprintf(stderr, "benchsim: no benchd next to benchsim (%s): %s\n", exe, strerror(errno));
        return -1;
    }
    // Everything the child needs is made before fork: the property service runs on a thread,
    // so the child may only make async-signal-safe calls until it execs.
    std::vector<std::string> words;
#ifdef BENCHSIM_EXEC_WRAPPER
    // An ARM benchsim under qemu cannot start an ARM benchd by itself.
    words = {BENCHSIM_EXEC_WRAPPER, "-0", exe};
#endif
    words.insert(words.end(), {exe, "-i", "-t", kConsolePath});
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++)
        if (strncmp(*e, "BENCHSIM_", 9) != 0) env.push_back(*e);
    env.push_back(std::string("BENCHSIM_ROOT=") + h->root);
    env.push_back(std::string("BENCHSIM_TIME_SCALE=") + h->scale);
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return -1;

    pid_t pid = fork();
    if (pid < 0) {
        close(devnull);
        return -1;
    }
    if (pid == 0) {
        // A session of its own: the terminal's signals are for benchsim, and benchd's children
        // (fake tools) share its process group so that stopping it stops them too. It starts
        // as init would start it: nothing on the standard descriptors but the log on 2.
        setsid();
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        for (int fd = 3; fd < 1024; fd++) close(fd);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        static const char kFailed[] = "benchsim: cannot start benchd\n";
        ssize_t ignored = write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
        (void)ignored;
        _exit(127);
    }
    close(devnull);
    h->benchd = pid;
    h->benchd_group = pid;
    fprintf(stderr, "benchsim: benchd -i -t %s started, pid %d\n", kConsolePath, static_cast<int>(pid));
    return 0;
}

bool reap(pid_t pid, int* status) { return safe_waitpid(pid, status, WNOHANG) == pid; }

void stop_benchd(Handset* h) {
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

int start_modems(Handset* h) { return sim_modems_start(h->root); }
void stop_modems(Handset*) { sim_modems_stop(); }
int start_nmea(Handset* h) { return sim_nmea_start(h->root); }
void stop_nmea(Handset*) { sim_nmea_stop(); }
int start_diags(Handset* h) { return sim_diags_start(h->root); }
void stop_diags(Handset*) { sim_diags_stop(); }

// Device emulators (modem AT port, NMEA, diag, Wi-Fi driver, FM UART) and recordkeepd take
// their rows before benchd, so that benchd finds its devices when it starts.
constexpr Piece kPieces[] = {
    {"property service", start_props, stop_props},
    {"console", start_console, stop_console},
    {"modem", start_modems, stop_modems},
    {"NMEA source", start_nmea, stop_nmea},
    {"diag device", start_diags, stop_diags},
    {"benchd", start_benchd, stop_benchd},
};
constexpr int kPieceCount = static_cast<int>(sizeof kPieces / sizeof kPieces[0]);

// --- the relay ---

// Bytes on their way from one descriptor to another. Nothing more is read until what was
// read has been written, so a slow side holds the other back instead of losing bytes.
struct Flow {
    int from = -1;
    int to = -1;
    char buf[kChunk];
    size_t len = 0;
    size_t off = 0;
    bool eof = false;
};

// What ends the relay.
enum class End { kNone, kEscape, kSignal, kBenchd, kInputDone, kBroken };

struct Relay {
    Flow to_console;    // from the user or the station
    Flow from_console;  // to the user or the station
    bool escape_key = false;      // the user's terminal: Ctrl-] leaves
    bool end_at_eof = false;      // scripted input: its end ends benchsim
    bool greeted = false;         // the console has spoken, so benchd has set it up
    long long last_output_ms = 0;
    int benchd_status = 0;        // how benchd ended, for End::kBenchd
};

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads into an empty flow. Returns false when the relay must end.
bool fill(Flow* f, Relay* r, End* end) {
    ssize_t n = safe_read(f->from, f->buf, sizeof f->buf);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        *end = End::kBroken;
        return false;
    }
    if (n == 0) {
        f->eof = true;
        if (r->end_at_eof) {
            r->last_output_ms = now_ms();  // the quiet period counts from here
            return true;
        }
        *end = End::kInputDone;
        return false;
    }
    size_t len = static_cast<size_t>(n);
    if (f == &r->to_console && r->escape_key) {
        if (const void* at = memchr(f->buf, kEscape, len)) {
            len = static_cast<size_t>(static_cast<const char*>(at) - f->buf);
            // What was typed before the key still goes to the console, if it fits at once.
            if (len > 0) {
                ssize_t ignored = write(f->to, f->buf, len);
                (void)ignored;
            }
            *end = End::kEscape;
            return false;
        }
    }
    f->len = len;
    f->off = 0;
    return true;
}

bool drain(Flow* f, End* end) {
    ssize_t n = safe_write(f->to, f->buf + f->off, f->len - f->off);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        *end = End::kBroken;
        return false;
    }
    f->off += static_cast<size_t>(n);
    if (f->off == f->len) f->len = f->off = 0;
    return true;
}

// Whatever benchd wrote before it ended still reaches the user.
void flush_console(Relay* r) {
    Flow* f = &r->from_console;
    int flags = fcntl(f->from, F_GETFL);
    if (flags >= 0) fcntl(f->from, F_SETFL, flags | O_NONBLOCK);
    for (int rounds = 0; rounds < 64; rounds++) {
        if (f->len > 0 && write_full(f->to, f->buf + f->off, f->len - f->off) < 0) return;
        f->len = f->off = 0;
        ssize_t n = safe_read(f->from, f->buf, sizeof f->buf);
        if (n <= 0) return;
        f->len = static_cast<size_t>(n);
    }
}

// Relays until something ends it. Runs with the stop signals and SIGCHLD blocked; ppoll lets
// them in only while waiting, so a flag set by a handler is always seen before the next wait.
End relay(Relay* r, Handset* h, const sigset_t* wait_mask) {
    const long long greet_deadline = now_ms() + kGreetingWaitMs;
    End end = End::kNone;
    for (;;) {
        if (g_stop_signal != 0) return End::kSignal;
        if (g_child_changed) {
            g_child_changed = 0;
            if (reap(h->benchd, &r->benchd_status)) {
                h->benchd = -1;
                flush_console(r);
                return End::kBenchd;
            }
        }
        long long now = now_ms();
        if (!r->greeted && now >= greet_deadline) r->greeted = true;

        pollfd fds[2];
        Flow* owner[2];
        int count = 0;
        Flow* flows[2] = {&r->from_console, &r->to_console};
        for (Flow* f : flows) {
            if (f == &r->to_console && (!r->greeted || f->eof)) continue;
            if (f->len > 0)
                fds[count] = {f->to, POLLOUT, 0};
            else
                fds[count] = {f->from, POLLIN, 0};
            owner[count++] = f;
        }
        long long timeout = -1;
        if (!r->greeted) timeout = greet_deadline - now;
        if (r->to_console.eof) {
            long long quiet_end = r->last_output_ms + kQuietAfterEofMs;
            if (now >= quiet_end && r->from_console.len == 0) return End::kInputDone;
            if (timeout < 0 || quiet_end - now < timeout) timeout = quiet_end - now;
        }
        timespec ts{}, *tsp = nullptr;
        if (timeout >= 0) {
            ts.tv_sec = static_cast<time_t>(timeout / 1000);
            ts.tv_nsec = static_cast<long>(timeout % 1000) * 1000000;
            tsp = &ts;
        }
        int ready = ppoll(fds, static_cast<nfds_t>(count), tsp, wait_mask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return End::kBroken;
        }
        for (int i = 0; i < count; i++) {
            Flow* f = owner[i];
            if (fds[i].revents == 0) continue;
            bool ok;
            if (f->len > 0) {
                ok = drain(f, &end);
            } else {
                ok = fill(f, r, &end);
                if (f == &r->from_console && f->len > 0) {
                    r->greeted = true;
                    r->last_output_ms = now_ms();
                }
            }
            if (!ok) return end;
        }
    }
}

// --- the user's side ---

// A second pseudo-terminal whose slave a station opens like a serial port. Its line
// discipline is raw: an echo there would send the console's own output back into it.
int open_station_port(UniqueFd* master, UniqueFd* slave, char* path, size_t size) {
    master->reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!master->ok() || grantpt(master->get()) < 0 || unlockpt(master->get()) < 0 ||
        ptsname_r(master->get(), path, size) != 0)
        return -1;
    // Held open by us, so the master does not hang up while no station has the port, and
    // output waits there for the station that opens it later.
    slave->reset(retry_eintr([&] { return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
    if (!slave->ok()) return -1;
    termios t;
    if (tcgetattr(slave->get(), &t) < 0) return -1;
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    return tcsetattr(slave->get(), TCSANOW, &t);
}

bool parse_scale(const char* text) {
    char* end = nullptr;
    double v = strtod(text, &end);
    return end != text && *end == '\0' && v > 0 && isfinite(v);
}

void usage(FILE* out) {
    fprintf(out,
            "usage: benchsim [--print-console] [--keep] [--scale N]\n"
            "\n"
            "Builds a fresh simulated handset, starts benchd -i -t %s in it and attaches\n"
            "this terminal to that console. Ctrl-] leaves. Input that is not a terminal is\n"
            "sent to the console as it is; at its end benchsim waits until the console has\n"
            "been quiet for a second, then ends.\n"
            "\n"
            "  --print-console  print the path of a serial-port-like device bridged to the\n"
            "                   console, for station software, and run until SIGINT or SIGTERM\n"
            "  --keep           keep the handset's root directory afterwards\n"
            "  --scale N        divide every sleep and time-out of the handset by N (default 1)\n"
            "  --help           this text\n",
            kConsolePath);
}

// 0 to go on, 1 when the text was asked for, 2 for a mistake.
int parse_options(int argc, char** argv, Options* opts) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            return 1;
        } else if (strcmp(a, "--keep") == 0) {
            opts->keep = true;
        } else if (strcmp(a, "--print-console") == 0) {
            opts->print_console = true;
        } else if (strcmp(a, "--scale") == 0 && i + 1 < argc && parse_scale(argv[i + 1])) {
            opts->scale = argv[++i];
        } else if (strncmp(a, "--scale=", 8) == 0 && parse_scale(a + 8)) {
            opts->scale = a + 8;
        } else {
            fprintf(stderr, "benchsim: bad argument: %s\n", a);
            usage(stderr);
            return 2;
        }
    }
    return 0;
}

int install_signals(sigset_t* wait_mask) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&blocked, sig);
    if (sigprocmask(SIG_BLOCK, &blocked, wait_mask) < 0) return -1;
    // The property service thread inherits the mask, so these signals always come here.
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_child;
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);  // a closed output is a write error, not a death
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigdelset(wait_mask, sig);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    if (int rc = parse_options(argc, argv, &opts); rc != 0) return rc == 1 ? 0 : 2;

    sigset_t wait_mask;
    if (install_signals(&wait_mask) < 0) {
        perror("benchsim: signals");
        return 1;
    }
    Handset h;
    h.scale = opts.scale;
    if (sim_new_root(h.root, sizeof h.root) < 0) {
        perror("benchsim: cannot build a handset root");
        return 1;
    }

    fprintf(stderr,
            "benchsim: simulated handset at %s (time scale %s)\n"
            "benchsim:   platform events: %s/sim/events.log\n"
            "benchsim:   benchd log:      %s/data/benchd.log\n",
            h.root, h.scale, h.root, h.root);

    int up = 0;
    int status = 0;
    for (; up < kPieceCount; up++) {
        if (kPieces[up].start(&h) < 0) {
            fprintf(stderr, "benchsim: cannot start the %s: %s\n", kPieces[up].name, strerror(errno));
            status = 1;
            break;
        }
    }

    if (status == 0) {
        Relay r;
        UniqueFd port, port_slave;
        termios saved{};
        bool raw = false;
        if (opts.print_console) {
            char path[128];
            if (open_station_port(&port, &port_slave, path, sizeof path) < 0) {
                perror("benchsim: cannot make the station's port");
                status = 1;
            } else {
                fprintf(stderr, "benchsim: console %s bridged to %s; SIGINT or SIGTERM stops\n",
                        kConsolePath, path);
                printf("%s\n", path);
                fflush(stdout);
                r.to_console.from = port.get();
                r.from_console.to = port.get();
            }
        } else {
            r.to_console.from = STDIN_FILENO;
            r.from_console.to = STDOUT_FILENO;
            if (tcgetattr(STDIN_FILENO, &saved) == 0) {
                termios t = saved;
                cfmakeraw(&t);
                raw = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
                r.escape_key = raw;
                fprintf(stderr, "benchsim: console %s attached; Ctrl-] leaves\r\n", kConsolePath);
            } else {
                r.end_at_eof = true;
                fprintf(stderr, "benchsim: console %s fed from standard input\n", kConsolePath);
            }
        }
        if (status == 0) {
            r.to_console.to = h.console.get();
            r.from_console.from = h.console.get();
            End end = relay(&r, &h, &wait_mask);
            if (raw) tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
            if (end == End::kBenchd || end == End::kBroken) status = 1;
            if (end == End::kSignal) fprintf(stderr, "\nbenchsim: %s\n", strsignal(g_stop_signal));
            if (end == End::kBroken) perror("\nbenchsim: relay");
            if (end == End::kBenchd) {
                int st = r.benchd_status;
                fprintf(stderr, "\nbenchsim: benchd ended (%s %d)\n",
                        WIFEXITED(st) ? "status" : "signal",
                        WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st));
            }
        }
    }

    while (up-- > 0) kPieces[up].stop(&h);
    if (opts.keep) {
        fprintf(stderr, "benchsim: root kept at %s\n", h.root);
    } else if (sim_remove_root(h.root) < 0) {
        fprintf(stderr, "benchsim: cannot remove %s: %s\n", h.root, strerror(errno));
    }
    return status;
}
