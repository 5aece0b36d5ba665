#include "sim/benchsim_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "common/io.h"
#include "sim/logd_sim.h"

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_child_changed = 0;
volatile sig_atomic_t g_sigterm_asked = 0;
volatile sig_atomic_t g_fm_stop_asked = 0;

namespace {

constexpr unsigned char kEscape = 0x1d;     // Ctrl-], as serial terminal programs use
constexpr unsigned char kTermKey = 0x1c;    // Ctrl-\: SIGTERM to benchd
constexpr unsigned char kFmStopKey = 0x1e;  // Ctrl-^: SIGUSR1 to benchd, which ends its FM bridge
constexpr int kGreetingWaitMs = 5000;       // how long typed input waits for the console to greet
constexpr const char* kSigtermControl = "sigterm-benchd";  // in <root>/sim
constexpr const char* kFmStopControl = "stop-fm-bridge";   // in <root>/sim
constexpr char kBusy[] = "is busy: another client is connected\r\n";
constexpr char kPromptText[] = "benchcore> ";
// What the FM bridge says once both its threads run: from here on it takes every byte.
constexpr char kFmBridgeText[] = "Started sendResponse thread...";

// Matches text in a stream read in pieces: *match is how much of it ended the data so far.
// Returns how many times it was completed in data. The texts matched here repeat no start of
// themselves, so a mismatch only ever restarts the match.
int count_text(const char* text, size_t* match, const char* data, size_t len) {
    size_t text_len = strlen(text);
    int found = 0;
    for (size_t i = 0; i < len; i++) {
        if (data[i] == text[*match])
            ++*match;
        else
            *match = data[i] == text[0] ? 1 : 0;
        if (*match == text_len) {
            found++;
            *match = 0;
        }
    }
    return found;
}

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// --- transcripts ---

// "2026-12-18 16:55:39.123": the wall clock, as engineers put transcripts beside station logs.
void stamp(char* out, size_t size) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    char sec[24];
    strftime(sec, sizeof sec, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(out, size, "%s.%03ld", sec, ts.tv_nsec / 1000000);
}

// One record per line of traffic: the time, the console, ">" for what went to the handset or
// "<" for what came from it, and the bytes with line ends and other control bytes spelled
// out, so a transcript shows exactly what crossed the line.
void transcript_write(Station* s, char direction, const char* data, size_t len) {
    if (!s->transcript.ok() || len == 0) return;
    char when[40];
    stamp(when, sizeof when);
    size_t start = 0;
    while (start < len) {
        size_t end = start;
        while (end < len && data[end] != '\n') end++;
        if (end < len) end++;  // the line feed belongs to its line
        char rec[96 + 4 * kRelayChunk];
        int n = snprintf(rec, sizeof rec, "%s %s %c ", when, s->console, direction);
        size_t at = n > 0 ? static_cast<size_t>(n) : 0;
        for (size_t i = start; i < end; i++) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            if (c == '\r') {
                memcpy(rec + at, "\\r", 2), at += 2;
            } else if (c == '\n') {
                memcpy(rec + at, "\\n", 2), at += 2;
            } else if (c == '\t') {
                memcpy(rec + at, "\\t", 2), at += 2;
            } else if (c == '\\') {
                memcpy(rec + at, "\\\\", 2), at += 2;
            } else if (c < 0x20 || c >= 0x7f) {
                at += static_cast<size_t>(snprintf(rec + at, 5, "\\x%02x", c));
            } else {
                rec[at++] = static_cast<char>(c);
            }
        }
        rec[at++] = '\n';
        write_full(s->transcript.get(), rec, at);
        start = end;
    }
}

void transcript_note(Station* s, const char* text) {
    if (!s->transcript.ok()) return;
    char when[40], rec[512];
    stamp(when, sizeof when);
    int n = snprintf(rec, sizeof rec, "%s %s * %s\n", when, s->console, text);
    if (n > 0)
        write_full(s->transcript.get(), rec,
                   static_cast<size_t>(n) < sizeof rec ? n : sizeof rec - 1);
}

// --- the far ends ---

// A second pseudo-terminal whose slave a station opens like a serial port. Its line
// discipline is raw: an echo there would send the console's own output back into it.
int open_port(Station* s) {
    s->port_master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!s->port_master.ok() || grantpt(s->port_master.get()) < 0 ||
        unlockpt(s->port_master.get()) < 0 ||
        ptsname_r(s->port_master.get(), s->port_path, sizeof s->port_path) != 0)
        return -1;
    s->port_slave.reset(open_terminal(s->port_path, O_RDWR));
    if (!s->port_slave.ok()) return -1;
    termios t;
    if (tcgetattr(s->port_slave.get(), &t) < 0) return -1;
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    return tcsetattr(s->port_slave.get(), TCSANOW, &t);
}

// The stable name: made beside its place and renamed over it, so a station never finds a
// half-made link. A link left by an earlier run is replaced; anything else at the path is not
// ours to replace.
int make_link(const Handset* h, Station* s) {
    struct stat st;
    if (lstat(s->link, &st) == 0 && !S_ISLNK(st.st_mode)) {
        benchsim_say(h, "--link %s: exists and is not a symbolic link", s->link);
        return -1;
    }
    char tmp[PATH_MAX];
    if (snprintf(tmp, sizeof tmp, "%s.benchsim-%d", s->link, static_cast<int>(getpid())) >=
        static_cast<int>(sizeof tmp)) {
        benchsim_say(h, "--link %s: path too long", s->link);
        return -1;
    }
    unlink(tmp);
    if (symlink(s->port_path, tmp) < 0 || rename(tmp, s->link) < 0) {
        benchsim_say(h, "--link %s: %s", s->link, strerror(errno));
        unlink(tmp);
        return -1;
    }
    s->link_made = true;
    return 0;
}

int open_listener(const Handset* h, Station* s, const char* address) {
    char host[96], port[16];
    if (benchsim_split_address(address, host, sizeof host, port, sizeof port) < 0) {
        benchsim_say(h, "--listen %s: give [ADDR:]PORT", address);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host, port, &hints, &found); rc != 0) {
        benchsim_say(h, "--listen %s: %s", address, gai_strerror(rc));
        return -1;
    }
    int err = 0;
    for (addrinfo* a = found; a != nullptr && !s->listener.ok(); a = a->ai_next) {
        UniqueFd fd(
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        int one = 1;
        if (fd.ok() && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && listen(fd.get(), 4) == 0)
            s->listener = std::move(fd);
        else
            err = errno;
    }
    freeaddrinfo(found);
    if (!s->listener.ok()) {
        benchsim_say(h, "--listen %s: %s", address, strerror(err));
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    char name[NI_MAXHOST], serv[NI_MAXSERV];
    if (getsockname(s->listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) < 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, name, sizeof name, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return -1;
    snprintf(s->address, sizeof s->address, bound.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", name,
             serv);
    // The console runs any program it is asked to, with this user's rights, for anyone who
    // connects: beyond the loopback address that is the user's explicit choice, and said so.
    bool loopback =
        (bound.ss_family == AF_INET &&
         (ntohl(reinterpret_cast<sockaddr_in*>(&bound)->sin_addr.s_addr) >> 24) == 127) ||
        (bound.ss_family == AF_INET6 &&
         IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(&bound)->sin6_addr));
    if (!loopback)
        benchsim_say(h,
                     "warning: console %s is open to the network at %s: whoever connects "
                     "can run programs as this user",
                     s->console, s->address);
    return 0;
}

// A client for a TCP console: taken when the console is free, else told why not and closed.
void accept_client(Relay* r, Handset* h, Station* s) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(retry_eintr([&] {
        return accept4(s->listener.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    }));
    if (!fd.ok()) return;
    char name[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, name, sizeof name, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    if (s->client.ok()) {
        char line[256];
        int n = snprintf(line, sizeof line, "%s: console %s %s", g_benchsim_name, s->console, kBusy);
        ssize_t ignored = write(fd.get(), line, static_cast<size_t>(n));  // a fresh socket takes it
        (void)ignored;
        benchsim_say(h, "%s:%s refused: console %s already has a client", name, serv, s->console);
        return;
    }
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a console is interactive
    s->client = std::move(fd);
    s->to_console.eof = false;
    s->to_console.len = s->to_console.off = 0;
    benchsim_say(h, "client %s:%s on console %s", name, serv, s->console);
    transcript_note(s, "client connected");
    (void)r;
}

void drop_client(Handset* h, Station* s) {
    s->client.reset();
    s->to_console.len = s->to_console.off = 0;
    s->from_console.len = s->from_console.off = 0;  // nobody to take it; the next gets fresh output
    benchsim_say(h, "the client of console %s left", s->console);
    transcript_note(s, "client left");
}

// Where console output goes, -1 while a TCP console has no client.
int sink_of(const Station* s) {
    if (s->kind == StationKind::kTcp) return s->client.get();
    return s->from_console.to;
}

// Where input for the console comes from, -1 while a TCP console has no client.
int source_of(const Station* s) {
    if (s->kind == StationKind::kTcp) return s->client.get();
    return s->to_console.from;
}

// Typed keys that are for benchsim, not the console. Returns false when the relay must end.
bool terminal_keys(Relay* r, Handset* h, Flow* f, End* end) {
    if (!r->escape_key) return true;
    if (const void* at = memchr(f->buf, kEscape, f->len)) {
        f->len = static_cast<size_t>(static_cast<const char*>(at) - f->buf);
        *end = End::kEscape;
        return false;
    }
    size_t kept = 0;
    for (size_t i = 0; i < f->len; i++) {
        if (static_cast<unsigned char>(f->buf[i]) == kTermKey)
            g_sigterm_asked = 1;
        else if (static_cast<unsigned char>(f->buf[i]) == kFmStopKey)
            g_fm_stop_asked = 1;
        else
            f->buf[kept++] = f->buf[i];
    }
    f->len = kept;
    (void)h;
    return true;
}

// Input from the station's side. Returns false when the relay must end.
bool fill_input(Relay* r, Handset* h, Station* s, End* end) {
    Flow* f = &s->to_console;
    int from = source_of(s);
    ssize_t n = safe_read(from, f->buf, sizeof f->buf);
    if (n < 0 && would_block()) return true;
    if (n <= 0) {
        if (s->kind == StationKind::kTcp) {
            drop_client(h, s);
            return true;
        }
        if (n < 0 && s->kind == StationKind::kPort && errno == EIO) return true;  // not opened yet
        if (n < 0) {
            *end = End::kBroken;
            return false;
        }
        f->eof = true;
        if (r->end_at_eof) {
            r->input_end_ms = now_ms();  // the bound on the answers counts from here
            return true;
        }
        *end = End::kInputDone;
        return false;
    }
    f->len = static_cast<size_t>(n);
    f->off = 0;
    bool go_on = true;
    if (s->kind == StationKind::kTerminal) go_on = terminal_keys(r, h, f, end);
    transcript_write(s, '>', f->buf, f->len);
    if (f->to < 0 || r->off) f->len = 0;  // the handset is off: nobody takes it
    // The console's line discipline ends a line at a line feed and at a carriage return.
    for (size_t i = 0; i < f->len; i++)
        if (f->buf[i] == '\n' || f->buf[i] == '\r') s->lines_sent++;
    if (!go_on && f->len > 0) {
        // What was typed before the escape still goes to the console, if it fits at once.
        ssize_t ignored = write(f->to, f->buf, f->len);
        (void)ignored;
    }
    if (!go_on && s->crlf && !s->at_line_start) {
        // Leaving: what the shell says next starts on a line of its own.
        ssize_t ignored = write(STDOUT_FILENO, "\r\n", 2);
        (void)ignored;
    }
    return go_on;
}

// On the person's raw terminal a bare line feed would leave the next line where this one
// ended: each one starts at the left edge there. Transcripts and station ports get the bytes
// as they came. out has room for twice len.
size_t terminal_lines(Station* s, const char* data, size_t len, char* out) {
    size_t at = 0;
    for (size_t i = 0; i < len; i++) {
        if (data[i] == '\n' && !s->after_cr) out[at++] = '\r';
        out[at++] = data[i];
        s->after_cr = data[i] == '\r';
        s->at_line_start = data[i] == '\n';
    }
    return at;
}

// Output of the console. A TCP console without a client drops it, as a console server does:
// a client that connects later gets only what the console says from then on (the transcript
// keeps it all).
bool fill_output(Station* s, End* end) {
    Flow* f = &s->from_console;
    size_t room = sizeof f->buf - f->off - f->len;
    if (room < sizeof f->buf && f->off > 0) {
        memmove(f->buf, f->buf + f->off, f->len);
        f->off = 0;
        room = sizeof f->buf - f->len;
    }
    if (s->crlf) room /= 2;  // a line feed may become two bytes
    if (room == 0) return true;
    char* at = f->buf + f->off + f->len;
    ssize_t n = safe_read(f->from, at, room);
    if (n < 0 && would_block()) return true;
    if (n < 0 && errno == EIO) return true;  // the console hung up for a moment
    if (n <= 0) {
        *end = n == 0 ? End::kHungUp : End::kBroken;
        return false;
    }
    size_t got = static_cast<size_t>(n);
    s->prompts_seen += count_text(kPromptText, &s->prompt_match, at, got);
    // Piped input waits for the prompt, not for the first byte: the banner comes before
    // benchd reads its line, and a script's line sent in between would be echoed into the
    // greeting. A station's input goes on at the first byte, as it always has: what it sent
    // for a benchd that has ended is thrown away by the new one as it sets its line up.
    if (!s->greet_on_prompt || s->prompts_seen > 0) s->greeted = true;
    s->bridges_started += count_text(kFmBridgeText, &s->bridge_match, at, got);
    transcript_write(s, '<', at, got);
    if (s->kind == StationKind::kTcp && !s->client.ok()) return true;
    if (s->crlf) {
        char shown[2 * kRelayChunk];
        got = terminal_lines(s, at, got, shown);
        memcpy(at, shown, got);
    }
    f->len += got;
    return true;
}

bool drain(Handset* h, Station* s, Flow* f, int to, End* end) {
    ssize_t n = safe_write(to, f->buf + f->off, f->len);
    if (n < 0) {
        if (would_block()) return true;
        if (s->kind == StationKind::kTcp && to == s->client.get()) {
            drop_client(h, s);
            return true;
        }
        *end = End::kBroken;
        return false;
    }
    f->off += static_cast<size_t>(n);
    f->len -= static_cast<size_t>(n);
    if (f->len == 0) f->off = 0;
    return true;
}

// A line to the runner of an attached handset. It reads the channel all the time, so a short
// line goes at once; a runner that has gone is seen when the channel is read.
void runner_tell(const Relay* r, const char* word, const char* arg) {
    if (r->runner_fd < 0) return;
    char line[192];
    int n = snprintf(line, sizeof line, "%s%s%s\n", word, arg ? " " : "", arg ? arg : "");
    if (n > 0 && static_cast<size_t>(n) < sizeof line) write_full(r->runner_fd, line, n);
}

// What the runner says: "reset" (the handset restarts; its consoles greet again) and "off"
// (it is powered off and stays off). false once the runner has gone.
bool runner_read(Relay* r, Handset* h) {
    char buf[256];
    ssize_t n = safe_read(r->runner_fd, buf, sizeof buf);
    if (n < 0 && would_block()) return true;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != '\n') {
            if (r->runner_len + 1 < sizeof r->runner_line) r->runner_line[r->runner_len++] = buf[i];
            continue;
        }
        r->runner_line[r->runner_len] = '\0';
        r->runner_len = 0;
        if (strcmp(r->runner_line, "reset") == 0) {
            relay_note(r, "handset restarting");
            relay_rearm(r);
            r->off = false;
        } else if (strcmp(r->runner_line, "off") == 0) {
            relay_note(r, "handset powered off");
            r->off = true;
        } else {
            benchsim_say(h, "the runner said \"%s\", which is not a word of its channel",
                         r->runner_line);
        }
    }
    return true;
}

// An attached handset's end of a console closed (its machine has ended): the station side
// stays, as a serial port stays when the handset behind it goes.
void far_end_closed(Relay* r, Handset* h, Station* s) {
    SimConsole* c = &h->consoles[s - r->stations];
    c->master.reset();
    s->to_console.len = s->to_console.off = 0;
    s->to_console.to = s->from_console.from = -1;
    if (!r->off) benchsim_say(h, "console %s: the handset's end has closed", s->console);
}

// The control file and the events log: both live in <root>/sim, watched with inotify so
// benchsim sleeps until one of them changes.
End check_handset(Relay* r, Handset* h) {
    if (r->watch_fd.ok()) {
        char events[4096];
        while (safe_read(r->watch_fd.get(), events, sizeof events) > 0) {
        }
        char control[PATH_MAX + 32];
        snprintf(control, sizeof control, "%s/%s", r->control_dir, kSigtermControl);
        if (unlink(control) == 0) g_sigterm_asked = 1;
        snprintf(control, sizeof control, "%s/%s", r->control_dir, kFmStopControl);
        if (unlink(control) == 0) g_fm_stop_asked = 1;
    }
    if (r->attached) return End::kNone;  // its runner follows that handset's life
    switch (sim_events_scan(h, &r->events)) {
        case HandsetRequest::kRestart:
            return End::kRestart;
        case HandsetRequest::kPowerOff:
            return End::kPowerOff;
        case HandsetRequest::kNone:
            break;
    }
    return End::kNone;
}

}  // namespace

int relay_open(Relay* r, Handset* h, const Options& opts, bool* terminal_raw) {
    *terminal_raw = false;
    r->count = h->console_count;
    r->attached = opts.attach_count > 0;
    r->runner_fd = opts.runner_fd;
    if (opts.greet_wait_s > 0) r->greet_wait_ms = static_cast<long long>(opts.greet_wait_s * 1000);
    if (r->attached)
        snprintf(r->control_dir, sizeof r->control_dir, "%s",
                 opts.control_dir != nullptr ? opts.control_dir : "");
    else
        snprintf(r->control_dir, sizeof r->control_dir, "%s/sim", h->root);
    int on_terminal = 0;  // the console this terminal goes to, when one does
    for (int i = 0; i < opts.attach_count; i++)
        if (opts.terminal != nullptr && strcmp(opts.attach[i].name, opts.terminal) == 0)
            on_terminal = i;
    bool terminal_used = false;
    for (int i = 0; i < r->count; i++) {
        Station* s = &r->stations[i];
        const ConsoleOptions& co = opts.console[i];
        s->console = h->consoles[i].path;
        s->must_greet = !r->attached || opts.attach[i].greets;
        s->link = co.link;
        if (co.transcript != nullptr) {
            s->transcript.reset(
                safe_open(co.transcript, O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644));
            if (!s->transcript.ok()) {
                benchsim_say(h, "--transcript %s: %s", co.transcript, strerror(errno));
                return -1;
            }
        }
        if (co.listen != nullptr) {
            s->kind = StationKind::kTcp;
            if (open_listener(h, s, co.listen) < 0) return -1;
            benchsim_say(h, "console %s on tcp %s (one client at a time)", s->console, s->address);
        } else if (i == on_terminal && !opts.print_console && co.link == nullptr) {
            s->kind = StationKind::kTerminal;
            terminal_used = true;
        } else {
            s->kind = StationKind::kPort;
            if (open_port(s) < 0) {
                benchsim_say(h, "cannot make the port of %s: %s", s->console, strerror(errno));
                return -1;
            }
            if (s->link != nullptr && make_link(h, s) < 0) return -1;
            benchsim_say(h, "console %s bridged to %s%s%s", s->console, s->port_path,
                         s->link ? ", linked from " : "", s->link ? s->link : "");
            s->to_console.from = s->port_master.get();
            s->from_console.to = s->port_master.get();
        }
    }
    if (opts.print_console) {
        for (int i = 0; i < r->count; i++) {
            const Station* s = &r->stations[i];
            if (s->kind == StationKind::kTcp)
                printf("socket://%s\n", s->address);
            else
                printf("%s\n", s->link ? s->link : s->port_path);
        }
        fflush(stdout);
    }
    r->terminal = on_terminal;
    if (terminal_used) {
        Station* s = &r->stations[on_terminal];
        s->to_console.from = STDIN_FILENO;
        s->from_console.to = STDOUT_FILENO;
        termios saved;
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios t = saved;
            cfmakeraw(&t);
            *terminal_raw = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
            r->escape_key = *terminal_raw;
            s->crlf = *terminal_raw && isatty(STDOUT_FILENO);
            g_benchsim_terminal_raw = *terminal_raw;
            // The shell has no help command of its own: its words and benchsim's keys.
            benchsim_say(h,
                         "console %s attached; commands: %s; Ctrl-] leaves, Ctrl-\\ sends "
                         "benchd SIGTERM, Ctrl-^ ends the FM bridge",
                         s->console, BENCHSIM_COMMAND_WORDS);
        } else {
            r->end_at_eof = true;
            s->greet_on_prompt = true;
            benchsim_say(h, "console %s fed from standard input", s->console);
        }
    } else if (!r->attached) {
        benchsim_say(
            h, "SIGINT or SIGTERM stops; kill -USR1 %d or touching %s/%s sends benchd SIGTERM",
            static_cast<int>(getpid()), r->control_dir, kSigtermControl);
    }
    // An attached handset's runner keeps its own files in the control directory: only a
    // file made there is news.
    uint32_t watch = r->attached ? IN_CREATE | IN_MOVED_TO
                                 : IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;
    if (r->control_dir[0] != '\0') {
        r->watch_fd.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (r->watch_fd.ok() && inotify_add_watch(r->watch_fd.get(), r->control_dir, watch) < 0)
            r->watch_fd.reset();  // then the events log is read when benchd ends
    }
    relay_rearm(r);
    return 0;
}

void relay_rearm(Relay* r) {
    r->driven = false;
    long long deadline = now_ms() + kGreetingWaitMs;
    long long deadline_attached = now_ms() + r->greet_wait_ms;
    for (int i = 0; i < r->count; i++) {
        Station* s = &r->stations[i];
        s->greeted = !s->must_greet;
        s->greet_told = false;
        s->greet_deadline_ms = r->attached ? deadline_attached : deadline;
        s->to_console.len = s->to_console.off = 0;
        s->lines_sent = s->prompts_seen = s->bridges_started = 0;
        s->prompt_match = s->bridge_match = 0;
    }
}

bool relay_input_ended(const Relay* r) {
    return r->end_at_eof && r->count > 0 && r->stations[r->terminal].to_console.eof;
}

int relay_unanswered(const Relay* r) {
    if (r->count == 0) return 0;
    const Station* s = &r->stations[r->terminal];
    int left = s->lines_sent + 1 - s->prompts_seen;  // the greeting ends with a prompt too
    return left > 0 ? left : 0;
}

void relay_note(Relay* r, const char* text) {
    for (int i = 0; i < r->count; i++) transcript_note(&r->stations[i], text);
}

End relay_run(Relay* r, Handset* h, const sigset_t* wait_mask) {
    End end = End::kNone;
    for (;;) {
        if (g_stop_signal != 0) return End::kSignal;
        if (g_sigterm_asked && r->attached) {
            g_sigterm_asked = 0;
            if (r->off) {
                benchsim_say(h, "the handset is off: no benchd to send SIGTERM to");
            } else {
                // The runner carries it into the handset, whose init sends it to benchd.
                benchsim_say(h, "SIGTERM to benchd");
                relay_note(r, "SIGTERM to benchd");
                runner_tell(r, "sigterm", nullptr);
                r->driven = true;
            }
        }
        if (g_fm_stop_asked && r->attached) {
            g_fm_stop_asked = 0;
            benchsim_say(h, "SIGUSR1 to benchd is not carried to this handset");
        }
        if (g_sigterm_asked) {
            g_sigterm_asked = 0;
            if (sim_benchd_signal(h, SIGTERM) == 0) {
                r->driven = true;
                benchsim_say(h, "SIGTERM sent to benchd (pid %d)", static_cast<int>(h->benchd));
            } else
                benchsim_say(h, "no benchd to send SIGTERM to");
        }
        if (g_fm_stop_asked) {
            g_fm_stop_asked = 0;
            if (sim_benchd_signal(h, SIGUSR1) == 0)
                benchsim_say(h, "SIGUSR1 sent to benchd (pid %d): its FM bridge ends",
                             static_cast<int>(h->benchd));
            else
                benchsim_say(h, "no benchd to send SIGUSR1 to");
        }
        for (int i = 0; i < r->count; i++) {
            Station* s = &r->stations[i];
            if (r->attached && !s->greet_told && s->prompts_seen > 0) {
                s->greet_told = true;
                runner_tell(r, "greeted", s->console);
            }
            if (s->bridges_started == 0) continue;
            s->bridges_started = 0;
            // Once per bridge: the console is the chip's now, and only a signal gets it back.
            benchsim_say(h, "FM bridge on %s: %s%s/sim/%s ends it (SIGUSR1 to benchd)", s->console,
                         s->kind == StationKind::kTerminal && r->escape_key ? "Ctrl-^ or touching "
                                                                            : "touching ",
                         h->root, kFmStopControl);
        }
        if (g_child_changed) {
            g_child_changed = 0;
            // recordkeepd stands aside quietly while another one runs on this machine: a
            // handset without its log daemon is said, not left for the user to find out.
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
            if (h->benchd > 0 && safe_waitpid(h->benchd, &r->benchd_status, WNOHANG) == h->benchd) {
                h->benchd = -1;
                // A reboot ends benchd as it goes down: that is a restart of the handset.
                End request = check_handset(r, h);
                return request != End::kNone ? request : End::kBenchd;
            }
        }
        long long now = now_ms();
        pollfd fds[4 * kMaxConsoles + 2];
        enum What { kIn, kInDrain, kOut, kOutDrain, kAccept, kWatch, kRunner };
        What what[4 * kMaxConsoles + 2];
        Station* owner[4 * kMaxConsoles + 2];
        int count = 0;
        long long timeout = -1;
        auto add = [&](int fd, short events, What w, Station* s) {
            fds[count] = {fd, events, 0};
            what[count] = w;
            owner[count++] = s;
        };
        bool answers_wait = false;
        // The runner's word first: a power-off said there comes before the consoles close.
        if (r->runner_fd >= 0) add(r->runner_fd, POLLIN, kRunner, nullptr);
        for (int i = 0; i < r->count; i++) {
            Station* s = &r->stations[i];
            int console = h->consoles[i].master.get();
            s->to_console.to = console;
            s->from_console.from = console;
            if (!s->greeted && now >= s->greet_deadline_ms) s->greeted = true;
            // Output of the console.
            int sink = sink_of(s);
            if (s->from_console.len > 0 && sink >= 0)
                add(sink, POLLOUT, kOutDrain, s);
            else if (console >= 0)
                add(console, POLLIN, kOut, s);
            // Input for it: held back until the console has greeted, because benchd throws
            // away what was sent before it set the line up. With the handset off, the input
            // is read and dropped, so Ctrl-] still works. The person's raw terminal is read
            // all along (a machine's boot takes a while, and Ctrl-] must leave meanwhile);
            // what was typed waits for the greeting.
            int source = source_of(s);
            bool keys = s->kind == StationKind::kTerminal && r->escape_key;
            bool held = !s->greeted && console >= 0;
            if (source >= 0 && !s->to_console.eof) {
                if (s->to_console.len > 0 && console >= 0 && !held)
                    add(console, POLLOUT, kInDrain, s);
                else if (s->to_console.len == 0 && (!held || keys))
                    add(source, POLLIN, kIn, s);
                if (held && (timeout < 0 || s->greet_deadline_ms - now < timeout))
                    timeout = s->greet_deadline_ms - now;
            }
            if (s->listener.ok()) add(s->listener.get(), POLLIN, kAccept, s);
            if (s->kind == StationKind::kTerminal && s->to_console.eof) answers_wait = true;
        }
        if (r->watch_fd.ok()) add(r->watch_fd.get(), POLLIN, kWatch, nullptr);
        if (answers_wait) {
            // Every line sent has been answered (or the handset is off and nobody will answer)
            // once what the console said has gone out.
            const Station* s = &r->stations[r->terminal];
            bool off = r->off || h->consoles[r->terminal].master.get() < 0;
            bool answered = s->greeted && relay_unanswered(r) == 0;
            if ((off || answered) && s->from_console.len == 0) return End::kInputDone;
            long long bound = r->input_end_ms + kAnswerBoundMs;
            if (now >= bound) return End::kUnanswered;
            if (timeout < 0 || bound - now < timeout) timeout = bound - now;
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
            if (fds[i].revents == 0) continue;
            Station* s = owner[i];
            bool ok = true;
            switch (what[i]) {
                case kOut:
                    ok = fill_output(s, &end);
                    if (!ok && end == End::kHungUp) {
                        if (r->attached) {
                            far_end_closed(r, h, s);
                            ok = true;
                            end = End::kNone;
                        } else {
                            end = End::kBroken;
                        }
                    }
                    break;
                case kOutDrain:
                    // A client dropped earlier in this pass took its descriptor with it.
                    if (sink_of(s) == fds[i].fd)
                        ok = drain(h, s, &s->from_console, fds[i].fd, &end);
                    break;
                case kIn:
                    if (source_of(s) == fds[i].fd) ok = fill_input(r, h, s, &end);
                    break;
                case kInDrain:
                    if (s->to_console.to == fds[i].fd) {
                        ok = drain(h, s, &s->to_console, s->to_console.to, &end);
                        r->driven = true;
                    }
                    break;
                case kAccept:
                    accept_client(r, h, s);
                    break;
                case kWatch:
                    if (End request = check_handset(r, h); request != End::kNone) return request;
                    break;
                case kRunner:
                    if (!runner_read(r, h)) return End::kRunner;
                    break;
            }
            if (!ok) return end;
        }
    }
}

void relay_flush(Relay* r, Handset* h) {
    for (int i = 0; i < r->count; i++) {
        Station* s = &r->stations[i];
        s->from_console.from = h->consoles[i].master.get();
        if (s->from_console.from < 0) continue;
        End ignored;
        for (int rounds = 0; rounds < 64; rounds++) {
            int sink = sink_of(s);
            if (s->from_console.len > 0 && sink >= 0) {
                if (!drain(h, s, &s->from_console, sink, &ignored) || s->from_console.len > 0)
                    break;
            }
            pollfd p{s->from_console.from, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            if (!fill_output(s, &ignored)) break;
        }
    }
}

void relay_close(Relay* r) {
    for (int i = 0; i < r->count; i++) {
        Station* s = &r->stations[i];
        if (!s->link_made) continue;
        // Only the link to our own port: another run may have taken the name since.
        char target[sizeof s->port_path];
        ssize_t n = readlink(s->link, target, sizeof target - 1);
        if (n >= 0) {
            target[n] = '\0';
            if (strcmp(target, s->port_path) == 0) unlink(s->link);
        }
        s->link_made = false;
    }
}

void relay_ready(const Relay* r) {
    runner_tell(r, "ready", nullptr);
}

int relay_attach(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (strlen(path) >= sizeof sa.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        strcpy(sa.sun_path, path);
        // The listener may not be taking connections yet, just after it made its socket.
        for (int tries = 0;; tries++) {
            UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!fd.ok()) return -1;
            if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                int flags = fcntl(fd.get(), F_GETFL);
                if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return -1;
                return fd.release();
            }
            if (errno != ECONNREFUSED && errno != EAGAIN && errno != EINTR) return -1;
            if (tries >= 500) return -1;
            usleep(20000);
        }
    }
    UniqueFd fd(open_terminal(path, O_RDWR | O_NONBLOCK));
    if (!fd.ok()) return -1;
    termios t;
    if (tcgetattr(fd.get(), &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd.get(), TCSANOW, &t);
    }
    return fd.release();
}
