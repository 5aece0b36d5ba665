// benchsim: a simulated handset for people and stations. Builds a fresh handset root, brings
// up its pieces in turn (property service, consoles, device emulators, benchd), and bridges
// each console to the terminal, to a serial-port-like device for station software, or to a
// TCP listener. benchd is started again when it ends, and the whole handset when it restarts.
#include "sim/benchsim.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "common/io.h"
#include "sim/benchsim_relay.h"
#include "sim/benchsim_service.h"
#include "sim/diag_device.h"
#include "sim/fm_chip.h"
#include "sim/logd_sim.h"
#include "sim/modem_device.h"
#include "sim/nmea_source.h"
#include "sim/power_files.h"
#include "sim/pty_device.h"
#include "sim/root.h"
#include "sim/wl_driver.h"

namespace {

// One piece of the simulated handset. Pieces come up in table order and go down in reverse;
// a device emulator is one more row with its own start and stop.
struct Piece {
    const char* name;
    int (*start)(Handset*);
    void (*stop)(Handset*);
};

// --- the pieces ---

int start_props(Handset* h) {
    return property_service_start(&h->props, h->root);
}
void stop_props(Handset* h) {
    property_service_stop(&h->props);
}

void stop_console(Handset* h) {
    for (SimConsole& c : h->consoles) {
        c.slave_hold.reset();
        c.master.reset();
    }
}

int start_console(Handset* h) {
    for (int i = 0; i < h->console_count; i++) {
        SimConsole* c = &h->consoles[i];
        char slave[128];
        c->master.reset(sim_pty_device(h->root, c->path, slave, sizeof slave));
        if (c->master.ok()) c->slave_hold.reset(open_terminal(slave, O_RDWR));
        if (!c->slave_hold.ok()) {
            stop_console(h);
            return -1;
        }
    }
    return 0;
}

int start_benchd(Handset* h) {
    return sim_benchd_start(h);
}
void stop_benchd(Handset* h) {
    sim_benchd_stop(h);
}

// The power files start awake: powertest then asks for suspend to memory.
int start_power(Handset* h) {
    return power_files_start(&h->power, h->root, "on\n");
}
void stop_power(Handset* h) {
    power_files_stop(&h->power);
}
// The Wi-Fi driver behind wlan0, with counters that move, and its module file where wifitest
// looks for it.
int start_wifi_driver(Handset* h) {
    if (sim_write_file(h->root, "/system/lib/modules/bcmdhd.ko", "", 0) < 0) return -1;
    SimWlConfig config;
    config.live_counters = true;
    return sim_wl_start(h->root, &config);
}
void stop_wifi_driver(Handset*) {
    sim_wl_stop();
}
// The FM radio and Bluetooth chip: a WCNSS-family handset with its FM transport module, a
// Bluetooth rfkill entry, and the chip answering HCI commands behind the high speed UART.
int start_fm_module(Handset* h) {
    if (sim_wcnss_node(h->root, true) < 0) return -1;
    return sim_fm_module_file(h->root, SimModuleFile::kWhole);
}
int start_rfkill(Handset* h) {
    return sim_rfkill_entry(h->root, 0, "bluetooth\n", 10, true);
}
int start_fm_chip(Handset* h) {
    return sim_fm_chip_start(h->root, "/dev/ttyHS0", SimChipMode::kHci);
}
void stop_fm_chip(Handset*) {
    sim_fm_chip_stop();
}
void stop_nothing(Handset*) {}
// recordkeepd beside benchd, its kernel log fed live (sim/logd_sim.cpp).
int start_recordkeepd(Handset* h) {
    if (sim_logd_start(h->root, h->scale) < 0) return -1;
    benchsim_say(h, "recordkeepd -s -k started, pid %d; logs in %s/devlog",
                 static_cast<int>(sim_logd_pid()), h->root);
    return 0;
}
void stop_recordkeepd(Handset*) {
    sim_logd_stop();
}
int start_modems(Handset* h) {
    return sim_modems_start(h->root);
}
void stop_modems(Handset*) {
    sim_modems_stop();
}
int start_nmea(Handset* h) {
    return sim_nmea_start(h->root);
}
void stop_nmea(Handset*) {
    sim_nmea_stop();
}
int start_diags(Handset* h) {
    return sim_diags_start(h->root);
}
void stop_diags(Handset*) {
    sim_diags_stop();
}

// Device emulators (modem AT port, NMEA, diag, Wi-Fi driver, FM UART) and recordkeepd take
// their rows before benchd, so that benchd finds its devices when it starts. At a handset
// restart every row after the property service goes down and comes up again in this order.
constexpr Piece kPieces[] = {
    {"property service", start_props, stop_props},
    {"console", start_console, stop_console},
    {"power files", start_power, stop_power},
    {"wifi driver", start_wifi_driver, stop_wifi_driver},
    {"FM transport module", start_fm_module, stop_nothing},
    {"Bluetooth rfkill entry", start_rfkill, stop_nothing},
    {"FM chip", start_fm_chip, stop_fm_chip},
    {"recordkeepd", start_recordkeepd, stop_recordkeepd},
    {"modem", start_modems, stop_modems},
    {"NMEA source", start_nmea, stop_nmea},
    {"diag device", start_diags, stop_diags},
    {"benchd", start_benchd, stop_benchd},
};
constexpr int kPieceCount = static_cast<int>(sizeof kPieces / sizeof kPieces[0]);

// --- the handset's life ---

constexpr int kQuickEndMs = 2000;  // benchd ending sooner than this after its start...
constexpr int kQuickEndLimit = 5;  // ...this many times in a row: give up, as init would

struct Life {
    bool up[kPieceCount] = {};
    bool off = false;
    long long benchd_started_ms = 0;
    int quick_ends = 0;
};

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int piece_index(const char* name) {
    for (int i = 0; i < kPieceCount; i++)
        if (strcmp(kPieces[i].name, name) == 0) return i;
    return -1;
}

int start_pieces(Handset* h, Life* life, int from) {
    for (int i = from; i < kPieceCount; i++) {
        if (kPieces[i].start(h) < 0) {
            benchsim_say(h, "cannot start the %s: %s", kPieces[i].name, strerror(errno));
            return -1;
        }
        life->up[i] = true;
    }
    life->benchd_started_ms = now_ms();
    return 0;
}

void stop_pieces(Handset* h, Life* life, int down_to) {
    for (int i = kPieceCount - 1; i >= down_to; i--) {
        if (!life->up[i]) continue;
        kPieces[i].stop(h);
        life->up[i] = false;
    }
}

const char* consoles_text(const Handset* h, char* out, size_t size) {
    size_t at = 0;
    out[0] = '\0';
    for (int i = 0; i < h->console_count; i++)
        at += static_cast<size_t>(
            snprintf(out + at, size - at, "%s%s", i ? " " : "", h->consoles[i].path));
    return out;
}

// benchd ended by itself (a SIGTERM that ended wifitest, a program started by jump that
// exited, a crash): started again on the same consoles, as init restarts a service. Only
// ends that nobody asked for count towards giving up: a station may run short Wi-Fi tests
// or jumps one after another as fast as it likes.
int restart_service(Handset* h, Life* life, Relay* r, int st) {
    char how[64], consoles[128];
    snprintf(how, sizeof how, "%s %d", WIFEXITED(st) ? "status" : "signal",
             WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st));
    bool quick = !r->driven && now_ms() - life->benchd_started_ms < kQuickEndMs;
    life->quick_ends = quick ? life->quick_ends + 1 : 0;
    if (life->quick_ends >= kQuickEndLimit) {
        benchsim_say(h, "benchd ended (%s), %d times in a row at once; not starting it again", how,
                     life->quick_ends);
        return -1;
    }
    benchsim_say(h, "benchd ended (%s); starting it again on %s", how,
                 consoles_text(h, consoles, sizeof consoles));
    char note[96];
    snprintf(note, sizeof note, "benchd ended (%s), started again", how);
    relay_note(r, note);
    int b = piece_index("benchd");
    kPieces[b].stop(h);
    life->up[b] = false;
    relay_rearm(r, true);
    return start_pieces(h, life, b);
}

// The kernel forgets the modules it loaded when the handset restarts: the next load of the
// same image succeeds again instead of finding it there.
void forget_loaded_modules(const Handset* h) {
    char dir[PATH_MAX];
    if (snprintf(dir, sizeof dir, "%s/sim/modules", h->root) >= static_cast<int>(sizeof dir))
        return;
    DIR* d = opendir(dir);
    if (d == nullptr) return;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
}

// The platform carried out a reboot: the handset goes down as a whole and, unless it was
// powered off, comes back with the previous run's kernel log in /proc/last_kmsg. The property
// service stays: it holds what the handset keeps across a restart.
int restart_handset(Handset* h, Life* life, Relay* r, const char* request, bool power_off) {
    const int first = piece_index("property service") + 1;
    relay_flush(r, h);
    benchsim_say(h, "simulated handset %s (%s)", power_off ? "powering off" : "restarting",
                 request);
    relay_note(r, power_off ? "handset powering off" : "handset restarting");
    stop_pieces(h, life, first);
    if (power_off) {
        life->off = true;
        benchsim_say(h, "simulated handset is off; it stays off");
        return 0;
    }
    int kept = sim_keep_last_kmsg(h);
    forget_loaded_modules(h);
    relay_rearm(r, true);
    life->quick_ends = 0;
    if (start_pieces(h, life, first) < 0) {
        life->off = true;
        benchsim_say(h, "simulated handset did not come back; it stays off");
        return 0;
    }
    benchsim_say(h, "simulated handset up again%s",
                 kept > 0 ? "; /proc/last_kmsg holds the previous run's kernel log" : "");
    relay_note(r, "handset up again");
    return 0;
}

// --- supervision: the handset's life, looked after between runs of the relay ---


struct Supervision {
    // inotify on the control directory: a simulated handset's <root>/sim, where events.log
    // grows too, or the directory an attached handset's runner names.
    UniqueFd watch;
    char control_dir[PATH_MAX + 8] = {};
    EventsWatch events;
    int benchd_status = 0;  // how benchd ended, for End::kBenchd
    char runner_line[128] = {};
    size_t runner_len = 0;
};

void watch_controls(Supervision* sup, bool attached) {
    if (sup->control_dir[0] == '\0') return;
    // An attached handset's runner keeps its own files there: only a file made is news.
    uint32_t mask = attached ? IN_CREATE | IN_MOVED_TO
                             : IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;
    sup->watch.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (sup->watch.ok() && inotify_add_watch(sup->watch.get(), sup->control_dir, mask) < 0)
        sup->watch.reset();  // then the events log is read when benchd ends
}

// A station's control files: taken (removed) as they come, each a request.
void take_control_files(Supervision* sup) {
    if (!sup->watch.ok()) return;
    char events[4096];
    while (safe_read(sup->watch.get(), events, sizeof events) > 0) {
    }
    char control[PATH_MAX + 40];
    snprintf(control, sizeof control, "%s/%s", sup->control_dir, kSigtermControl);
    if (unlink(control) == 0) g_sigterm_asked = 1;
    snprintf(control, sizeof control, "%s/%s", sup->control_dir, kFmStopControl);
    if (unlink(control) == 0) g_fm_stop_asked = 1;
}

// What the handset was asked to do in events.log: a restart or a power-off carried out.
End handset_request(Handset* h, Supervision* sup) {
    switch (sim_events_scan(h, &sup->events)) {
        case HandsetRequest::kRestart:
            return End::kRestart;
        case HandsetRequest::kPowerOff:
            return End::kPowerOff;
        case HandsetRequest::kNone:
            break;
    }
    return End::kNone;
}

// The simulated handset's life: SIGTERM and SIGUSR1 asked for, the daemon or benchd ending,
// a restart asked for. kNone while nothing of that ends the relay's run.
End supervise(Handset* h, Relay* r, Supervision* sup) {
    if (g_stop_signal != 0) return End::kSignal;
    take_control_files(sup);
    if (g_sigterm_asked) {
        g_sigterm_asked = 0;
        if (sim_benchd_signal(h, SIGTERM) == 0) {
            r->driven = true;
            benchsim_say(h, "SIGTERM sent to benchd (pid %d)", static_cast<int>(h->benchd));
        } else {
            benchsim_say(h, "no benchd to send SIGTERM to");
        }
    }
    if (g_fm_stop_asked) {
        g_fm_stop_asked = 0;
        if (sim_benchd_signal(h, SIGUSR1) == 0)
            benchsim_say(h, "SIGUSR1 sent to benchd (pid %d): its FM bridge ends",
                         static_cast<int>(h->benchd));
        else
            benchsim_say(h, "no benchd to send SIGUSR1 to");
    }
    if (g_child_changed) {
        g_child_changed = 0;
        // recordkeepd stands aside quietly while another one runs on this machine: a handset
        // without its log daemon is said, not left for the user to find out.
        int st;
        char last[256];
        if (sim_logd_ended(&st, last, sizeof last)) {
            char why[320];
            if (last[0] != '\0')
                snprintf(why, sizeof why, "its last line on standard error: \"%s\"", last);
            else
                snprintf(why, sizeof why, "nothing on its standard error");
            benchsim_say(h, "recordkeepd ended (%s %d; %s); no more logs in %s/devlog",
                         WIFEXITED(st) ? "status" : "signal",
                         WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st), why, h->root);
        }
        if (h->benchd > 0 && safe_waitpid(h->benchd, &sup->benchd_status, WNOHANG) == h->benchd) {
            h->benchd = -1;
            // A reboot ends benchd as it goes down: that is a restart of the handset.
            End request = handset_request(h, sup);
            return request != End::kNone ? request : End::kBenchd;
        }
    }
    return handset_request(h, sup);
}

// What the runner of an attached handset says: "reset" (it restarts; its consoles greet
// again) and "off" (it is powered off and stays off). false once the runner has gone.
bool runner_read(Handset* h, Relay* r, Supervision* sup) {
    char buf[256];
    ssize_t n = safe_read(r->runner_fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != '\n') {
            if (sup->runner_len + 1 < sizeof sup->runner_line)
                sup->runner_line[sup->runner_len++] = buf[i];
            continue;
        }
        sup->runner_line[sup->runner_len] = '\0';
        sup->runner_len = 0;
        if (strcmp(sup->runner_line, "reset") == 0) {
            relay_note(r, "handset restarting");
            relay_rearm(r, true);
            r->off = false;
        } else if (strcmp(sup->runner_line, "off") == 0) {
            relay_note(r, "handset powered off");
            r->off = true;
        } else {
            benchsim_say(h, "the runner said \"%s\", which is not a word of its channel",
                         sup->runner_line);
        }
    }
    return true;
}

// An attached handset's life is its runner's: SIGTERM asked for is carried to it.
End supervise_attached(Handset* h, Relay* r, Supervision* sup) {
    if (g_stop_signal != 0) return End::kSignal;
    take_control_files(sup);
    g_child_changed = 0;
    if (g_sigterm_asked) {
        g_sigterm_asked = 0;
        if (r->off) {
            benchsim_say(h, "the handset is off: no benchd to send SIGTERM to");
        } else {
            // The runner carries it into the handset, whose init sends it to benchd.
            benchsim_say(h, "SIGTERM to benchd");
            relay_note(r, "SIGTERM to benchd");
            relay_tell_runner(r, "sigterm", nullptr);
            r->driven = true;
        }
    }
    if (g_fm_stop_asked) {
        g_fm_stop_asked = 0;
        benchsim_say(h, "SIGUSR1 to benchd is not carried to this handset");
    }
    if (r->runner_fd >= 0 && !runner_read(h, r, sup)) return End::kRunner;
    return End::kNone;
}

// --- signals ---

void on_stop_signal(int sig) {
    g_stop_signal = sig;
}
void on_child(int) {
    g_child_changed = 1;
}
void on_sigterm_request(int) {
    g_sigterm_asked = 1;
}

int install_signals(sigset_t* wait_mask) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1}) sigaddset(&blocked, sig);
    if (sigprocmask(SIG_BLOCK, &blocked, wait_mask) < 0) return -1;
    // The property service thread inherits the mask, so these signals always come here.
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_sigterm_request;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = on_child;
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);  // a closed output is a write error, not a death
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1}) sigdelset(wait_mask, sig);
    return 0;
}

// Says why the relay gave up, for the two ends that are a failure of the run: piped input
// left unanswered, and a relay that broke. True for those.
bool relay_failed(Handset* h, Relay* r, End end) {
    if (end == End::kUnanswered) {
        benchsim_say(h, "end of input: %d line(s) still unanswered after %d s; giving up",
                     relay_unanswered(r), kAnswerBoundMs / 1000);
        return true;
    }
    if (end == End::kBroken) {
        benchsim_say(h, "relay: %s", strerror(errno));
        return true;
    }
    return false;
}

// Consoles of a handset that is not simulated here (the emulated machine): the same station
// side on far ends that its runner hands over, and nothing of a simulated handset.
int run_attached(const Options& opts, const sigset_t* wait_mask) {
    Handset h;
    h.console_count = opts.attach_count;
    for (int i = 0; i < opts.attach_count; i++) {
        h.consoles[i].path = opts.attach[i].name;
        h.consoles[i].master.reset(relay_attach(opts.attach[i].path));
        if (!h.consoles[i].master.ok()) {
            benchsim_say(nullptr, "--attach %s=%s: %s", opts.attach[i].name, opts.attach[i].path,
                         strerror(errno));
            return 1;
        }
    }
    if (opts.runner_fd >= 0) {
        fcntl(opts.runner_fd, F_SETFD, FD_CLOEXEC);
        fcntl(opts.runner_fd, F_SETFL, fcntl(opts.runner_fd, F_GETFL) | O_NONBLOCK);
    }
    Supervision sup;
    snprintf(sup.control_dir, sizeof sup.control_dir, "%s",
             opts.control_dir != nullptr ? opts.control_dir : "");
    watch_controls(&sup, true);
    Relay r;
    termios saved{};
    bool have_terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    bool raw = false;
    int status = relay_open(&r, &h, opts, &raw) < 0 ? 1 : 0;
    relay_rearm(&r, false);
    if (status == 0) relay_tell_runner(&r, "ready", nullptr);
    if (status == 0) {
        // The handset's life is its runner's: the relay runs until something ends it.
        const int wake[] = {r.runner_fd, sup.watch.get()};
        End end = End::kWake;
        while (end == End::kWake) {
            end = supervise_attached(&h, &r, &sup);
            if (end == End::kNone) end = relay_run(&r, &h, wait_mask, wake, 2);
        }
        if (relay_failed(&h, &r, end)) status = 1;
    }
    if (raw && have_terminal) tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
    g_benchsim_terminal_raw = false;
    relay_close(&r);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    if (int rc = benchsim_parse_options(argc, argv, &opts); rc != 0) return rc == 1 ? 0 : 2;
    if (opts.count_consoles) {
        printf("%d\n", opts.consoles);
        return 0;
    }

    sigset_t wait_mask;
    if (install_signals(&wait_mask) < 0) {
        benchsim_say(nullptr, "signals: %s", strerror(errno));
        return 1;
    }
    if (opts.attach_count > 0) return run_attached(opts, &wait_mask);
    Handset h;
    h.scale = opts.scale;
    h.console_count = opts.consoles;
    for (int i = 0; i < kMaxConsoles; i++) h.consoles[i].path = kConsolePaths[i];
    if (sim_new_root(h.root, sizeof h.root) < 0) {
        benchsim_say(nullptr, "cannot build a handset root: %s", strerror(errno));
        return 1;
    }
    benchsim_say(&h, "simulated handset at %s (time scale %s)", h.root, h.scale);
    benchsim_say(&h, "  platform events: %s/sim/events.log", h.root);
    benchsim_say(&h, "  benchd log:      %s/data/benchd.log", h.root);

    // The far ends first (links, listeners, transcripts, the terminal): one that cannot be
    // had ends benchsim before any piece of the handset has started.
    Life life;
    Relay r;
    termios saved{};
    bool have_terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    bool raw = false;
    int status = relay_open(&r, &h, opts, &raw) < 0 ? 1 : 0;
    Supervision sup;
    snprintf(sup.control_dir, sizeof sup.control_dir, "%s/sim", h.root);
    watch_controls(&sup, false);
    if (status == 0 && start_pieces(&h, &life, 0) < 0) status = 1;
    relay_rearm(&r, false);
    while (status == 0) {
        End end = supervise(&h, &r, &sup);
        if (end == End::kNone) {
            const int wake[] = {sup.watch.get()};
            end = relay_run(&r, &h, &wait_mask, wake, 1);
        }
        if (end == End::kWake) continue;
        if (end == End::kBenchd && relay_input_ended(&r)) {
            benchsim_say(&h, "benchd ended after the end of input");
            break;
        }
        if (end == End::kBenchd) {
            if (restart_service(&h, &life, &r, sup.benchd_status) < 0) status = 1;
            continue;
        }
        if (end == End::kRestart || end == End::kPowerOff) {
            restart_handset(&h, &life, &r, sup.events.request, end == End::kPowerOff);
            continue;
        }
        if (relay_failed(&h, &r, end)) status = 1;
        if (end == End::kSignal) benchsim_say(&h, "%s", strsignal(g_stop_signal));
        break;
    }
    if (raw && have_terminal) tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
    g_benchsim_terminal_raw = false;

    stop_pieces(&h, &life, 0);
    relay_close(&r);
    if (opts.keep) {
        benchsim_say(&h, "root kept at %s", h.root);
    } else if (sim_remove_root(h.root) < 0) {
        benchsim_say(nullptr, "cannot remove %s: %s", h.root, strerror(errno));
    }
    return status;
}
