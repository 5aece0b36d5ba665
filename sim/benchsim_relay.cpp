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
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "common/io.h"

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_child_changed = 0;
volatile sig_atomic_t g_sigterm_asked = 0;
volatile sig_atomic_t g_fm_stop_asked = 0;

namespace {

constexpr unsigned char kEscape = 0x1d;     // Ctrl-], as serial terminal programs use
constexpr unsigned char kTermKey = 0x1c;    // Ctrl-\: SIGTERM to benchd
constexpr unsigned char kFmStopKey = 0x1e;  // Ctrl-^: SIGUSR1 to benchd, which ends its FM bridge
constexpr int kGreetingWaitMs = 5000;       // how long typed input waits for the console to greet
constexpr char kBusy[] = "is busy: another client is connected\r\n";
// How long a refused client is given to read the words and leave.
constexpr long long kRefusedDrainMs = 1000;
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

// --- the far ends ---

// A second pseudo-terminal whose slave a station opens like a serial port. Its line
// discipline is raw: an echo there would send the console's own output back into it.
int port_open(PortEnd* p) {
    p->master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!p->master.ok() || grantpt(p->master.get()) < 0 ||
        unlockpt(p->master.get()) < 0 ||
        ptsname_r(p->master.get(), p->path, sizeof p->path) != 0)
        return -1;
    p->slave.reset(open_terminal(p->path, O_RDWR));
    if (!p->slave.ok()) return -1;
    termios t;
    if (tcgetattr(p->slave.get(), &t) < 0) return -1;
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    return tcsetattr(p->slave.get(), TCSANOW, &t);
}

// The stable name: made beside its place and renamed over it, so a station never finds a
// half-made link. A link left by an earlier run is replaced; anything else at the path is not
// ours to replace.
int port_link(const Handset* h, PortEnd* p) {
    struct stat st;
    if (lstat(p->link, &st) == 0 && !S_ISLNK(st.st_mode)) {
        benchsim_say(h, "--link %s: exists and is not a symbolic link", p->link);
        return -1;
    }
    char tmp[PATH_MAX];
    if (snprintf(tmp, sizeof tmp, "%s.benchsim-%d", p->link, static_cast<int>(getpid())) >=
        static_cast<int>(sizeof tmp)) {
        benchsim_say(h, "--link %s: path too long", p->link);
        return -1;
    }
    unlink(tmp);
    if (symlink(p->path, tmp) < 0 || rename(tmp, p->link) < 0) {
        benchsim_say(h, "--link %s: %s", p->link, strerror(errno));
        unlink(tmp);
        return -1;
    }
    p->link_made = true;
    return 0;
}

int tcp_open(const Handset* h, TcpEnd* t, const char* console, const char* address) {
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
    for (addrinfo* a = found; a != nullptr && !t->listener.ok(); a = a->ai_next) {
        UniqueFd fd(
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        int one = 1;
        if (fd.ok() && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && listen(fd.get(), 4) == 0)
            t->listener = std::move(fd);
        else
            err = errno;
    }
    freeaddrinfo(found);
    if (!t->listener.ok()) {
        benchsim_say(h, "--listen %s: %s", address, strerror(err));
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    char name[NI_MAXHOST], serv[NI_MAXSERV];
    if (getsockname(t->listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) < 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, name, sizeof name, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return -1;
    snprintf(t->address, sizeof t->address, bound.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", name,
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
                     console, t->address);
    return 0;
}

// A client for a TCP console: taken when the console is free, else told why not and closed.
void tcp_accept(Handset* h, ConsoleRelay* s) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(retry_eintr([&] {
        return accept4(s->tcp.listener.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    }));
    if (!fd.ok()) return;
    char name[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, name, sizeof name, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    if (s->tcp.client.ok()) {
        char line[256];
        int n = snprintf(line, sizeof line, "%s: console %s %s", g_benchsim_name, s->console, kBusy);
        ssize_t ignored = write(fd.get(), line, static_cast<size_t>(n));  // a fresh socket takes it
        (void)ignored;
        benchsim_say(h, "%s:%s refused: console %s already has a client", name, serv, s->console);
        // Closed at once, a socket holding the client's first line would send a reset in
        // place of the end of the stream, and the client may lose the words above.
        shutdown(fd.get(), SHUT_WR);
        s->tcp.refused = std::move(fd);  // an earlier refused client is let go now
        s->tcp.refused_until_ms = now_ms() + kRefusedDrainMs;
        return;
    }
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a console is interactive
    s->tcp.client = std::move(fd);
    s->to_console.eof = false;
    s->to_console.len = s->to_console.off = 0;
    benchsim_say(h, "client %s:%s on console %s", name, serv, s->console);
    transcript_note(s->transcript, "client connected");
}

// The refused client's bytes are dropped; it is let go at its end of file, an error, or the
// bound.
void tcp_refused_read(ConsoleRelay* s) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(s->tcp.refused.get(), buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block()) return;
        s->tcp.refused.reset();
        return;
    }
}

void tcp_drop(Handset* h, ConsoleRelay* s) {
    s->tcp.client.reset();
    s->to_console.len = s->to_console.off = 0;
    s->from_console.len = s->from_console.off = 0;  // nobody to take it; the next gets fresh output
    benchsim_say(h, "the client of console %s left", s->console);
    transcript_note(s->transcript, "client left");
}

// Where console output goes, -1 while a TCP console has no client.
int sink_of(const ConsoleRelay* s) {
    if (s->kind == FarEndKind::kTcp) return s->tcp.client.get();
    return s->from_console.to;
}

// Where input for the console comes from, -1 while a TCP console has no client.
int source_of(const ConsoleRelay* s) {
    if (s->kind == FarEndKind::kTcp) return s->tcp.client.get();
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
bool fill_input(Relay* r, Handset* h, ConsoleRelay* s, End* end) {
    Flow* f = &s->to_console;
    int from = source_of(s);
    ssize_t n = safe_read(from, f->buf, sizeof f->buf);
    if (n < 0 && would_block()) return true;
    if (n <= 0) {
        if (s->kind == FarEndKind::kTcp) {
            tcp_drop(h, s);
            return true;
        }
        if (n < 0 && s->kind == FarEndKind::kPort && errno == EIO) return true;  // not opened yet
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
    if (s->kind == FarEndKind::kTerminal) go_on = terminal_keys(r, h, f, end);
    transcript_write(s->transcript, '>', f->buf, f->len);
    if (f->to < 0 || r->off) f->len = 0;  // the handset is off: nobody takes it
    if (f->len > 0 && s->drop_until_greeted && !s->greeted) {
        if (!s->drop_told) transcript_note(s->transcript, "dropped: sent before the greeting");
        s->drop_told = true;
        f->len = 0;
    }
    // The console's line discipline ends a line at a line feed and at a carriage return.
    for (size_t i = 0; i < f->len; i++)
        if (f->buf[i] == '\n' || f->buf[i] == '\r') s->lines_sent++;
    if (!go_on && f->len > 0) {
        // What was typed before the escape still goes to the console, if it fits at once.
        ssize_t ignored = write(f->to, f->buf, f->len);
        (void)ignored;
    }
    if (!go_on && s->terminal.crlf && !s->terminal.at_line_start) {
        // Leaving: what the shell says next starts on a line of its own.
        ssize_t ignored = write(STDOUT_FILENO, "\r\n", 2);
        (void)ignored;
    }
    return go_on;
}

// On the person's raw terminal a bare line feed would leave the next line where this one
// ended: each one starts at the left edge there. Transcripts and station ports get the bytes
// as they came. out has room for twice len.
size_t terminal_lines(TerminalEnd* t, const char* data, size_t len, char* out) {
    size_t at = 0;
    for (size_t i = 0; i < len; i++) {
        if (data[i] == '\n' && !t->after_cr) out[at++] = '\r';
        out[at++] = data[i];
        t->after_cr = data[i] == '\r';
        t->at_line_start = data[i] == '\n';
    }
    return at;
}

// Output of the console. A TCP console without a client drops it, as a console server does:
// a client that connects later gets only what the console says from then on (the transcript
// keeps it all).
bool fill_output(ConsoleRelay* s, End* end) {
    Flow* f = &s->from_console;
    size_t room = sizeof f->buf - f->off - f->len;
    if (room < sizeof f->buf && f->off > 0) {
        memmove(f->buf, f->buf + f->off, f->len);
        f->off = 0;
        room = sizeof f->buf - f->len;
    }
    if (s->terminal.crlf) room /= 2;  // a line feed may become two bytes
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
    transcript_write(s->transcript, '<', at, got);
    if (s->kind == FarEndKind::kTcp && !s->tcp.client.ok()) return true;
    if (s->terminal.crlf) {
        char shown[2 * kRelayChunk];
        got = terminal_lines(&s->terminal, at, got, shown);
        memcpy(at, shown, got);
    }
    f->len += got;
    return true;
}

bool drain(Handset* h, ConsoleRelay* s, Flow* f, int to, End* end) {
    ssize_t n = safe_write(to, f->buf + f->off, f->len);
    if (n < 0) {
        if (would_block()) return true;
        if (s->kind == FarEndKind::kTcp && to == s->tcp.client.get()) {
            tcp_drop(h, s);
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

}  // namespace

// The runner reads its channel all the time, so a short line goes at once; a runner that has
// gone is seen when the channel is read.
void relay_tell_runner(const Relay* r, const char* word, const char* arg) {
    if (r->runner_fd < 0) return;
    char line[192];
    int n = snprintf(line, sizeof line, "%s%s%s\n", word, arg ? " " : "", arg ? arg : "");
    if (n > 0 && static_cast<size_t>(n) < sizeof line) write_full(r->runner_fd, line, n);
}

namespace {

// An attached handset's end of a console closed (its machine has ended): the station side
// stays, as a serial port stays when the handset behind it goes.
void far_end_closed(Relay* r, Handset* h, ConsoleRelay* s) {
    SimConsole* c = &h->consoles[s - r->consoles];
    c->master.reset();
    s->to_console.len = s->to_console.off = 0;
    s->to_console.to = s->from_console.from = -1;
    if (!r->off) benchsim_say(h, "console %s: the handset's end has closed", s->console);
}

}  // namespace

int relay_open(Relay* r, Handset* h, const Options& opts, bool* terminal_raw) {
    *terminal_raw = false;
    r->count = h->console_count;
    r->attached = opts.attach_count > 0;
    r->runner_fd = opts.runner_fd;
    if (opts.greet_wait_s > 0) r->greet_wait_ms = static_cast<long long>(opts.greet_wait_s * 1000);
    int on_terminal = 0;  // the console this terminal goes to, when one does
    for (int i = 0; i < opts.attach_count; i++)
        if (opts.terminal != nullptr && strcmp(opts.attach[i].name, opts.terminal) == 0)
            on_terminal = i;
    bool terminal_used = false;
    for (int i = 0; i < r->count; i++) {
        ConsoleRelay* s = &r->consoles[i];
        const ConsoleOptions& co = opts.console[i];
        s->console = h->consoles[i].path;
        s->must_greet = !r->attached || opts.attach[i].greets;
        s->port.link = co.link;
        if (co.transcript != nullptr) {
            if (transcript_open(&s->transcript, s->console, co.transcript) < 0) {
                benchsim_say(h, "--transcript %s: %s", co.transcript, strerror(errno));
                return -1;
            }
        }
        if (co.listen != nullptr) {
            s->kind = FarEndKind::kTcp;
            if (tcp_open(h, &s->tcp, s->console, co.listen) < 0) return -1;
            benchsim_say(h, "console %s on tcp %s (one client at a time)", s->console, s->tcp.address);
        } else if (i == on_terminal && !opts.print_console && co.link == nullptr) {
            s->kind = FarEndKind::kTerminal;
            terminal_used = true;
        } else {
            s->kind = FarEndKind::kPort;
            if (port_open(&s->port) < 0) {
                benchsim_say(h, "cannot make the port of %s: %s", s->console, strerror(errno));
                return -1;
            }
            if (s->port.link != nullptr && port_link(h, &s->port) < 0) return -1;
            benchsim_say(h, "console %s bridged to %s%s%s", s->console, s->port.path,
                         s->port.link ? ", linked from " : "", s->port.link ? s->port.link : "");
            s->to_console.from = s->port.master.get();
            s->from_console.to = s->port.master.get();
        }
    }
    if (opts.print_console) {
        for (int i = 0; i < r->count; i++) {
            const ConsoleRelay* s = &r->consoles[i];
            if (s->kind == FarEndKind::kTcp)
                printf("socket://%s\n", s->tcp.address);
            else
                printf("%s\n", s->port.link ? s->port.link : s->port.path);
        }
        fflush(stdout);
    }
    r->terminal = on_terminal;
    if (terminal_used) {
        ConsoleRelay* s = &r->consoles[on_terminal];
        s->to_console.from = STDIN_FILENO;
        s->from_console.to = STDOUT_FILENO;
        termios saved;
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios t = saved;
            cfmakeraw(&t);
            *terminal_raw = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
            r->escape_key = *terminal_raw;
            s->terminal.keys = *terminal_raw;
            s->terminal.crlf = *terminal_raw && isatty(STDOUT_FILENO);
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
            h, "SIGINT or SIGTERM stops; kill -USR1 %d or touching %s/sim/%s sends benchd SIGTERM",
            static_cast<int>(getpid()), h->root, kSigtermControl);
    }
    relay_rearm(r, false);
    return 0;
}

void relay_rearm(Relay* r, bool restarted) {
    r->driven = false;
    long long deadline = now_ms() + kGreetingWaitMs;
    long long deadline_attached = now_ms() + r->greet_wait_ms;
    for (int i = 0; i < r->count; i++) {
        ConsoleRelay* s = &r->consoles[i];
        s->greeted = !s->must_greet;
        s->greet_told = false;
        // The person's terminal and a script keep what they typed for the new greeting.
        s->drop_until_greeted = restarted && s->kind != FarEndKind::kTerminal;
        s->drop_told = false;
        s->greet_deadline_ms = r->attached ? deadline_attached : deadline;
        s->to_console.len = s->to_console.off = 0;
        s->lines_sent = s->prompts_seen = s->bridges_started = 0;
        s->prompt_match = s->bridge_match = 0;
    }
}

bool relay_input_ended(const Relay* r) {
    return r->end_at_eof && r->count > 0 && r->consoles[r->terminal].to_console.eof;
}

int relay_unanswered(const Relay* r) {
    if (r->count == 0) return 0;
    const ConsoleRelay* s = &r->consoles[r->terminal];
    int left = s->lines_sent + 1 - s->prompts_seen;  // the greeting ends with a prompt too
    return left > 0 ? left : 0;
}

void relay_note(Relay* r, const char* text) {
    for (int i = 0; i < r->count; i++) transcript_note(r->consoles[i].transcript, text);
}

End relay_run(Relay* r, Handset* h, const sigset_t* wait_mask, const int* wake_fds,
              int wake_count) {
    End end = End::kNone;
    for (;;) {
        // A key of the terminal asked for something of the supervisor's.
        if (g_stop_signal != 0 || g_sigterm_asked || g_fm_stop_asked) return End::kWake;
        for (int i = 0; i < r->count; i++) {
            ConsoleRelay* s = &r->consoles[i];
            if (r->attached && !s->greet_told && s->prompts_seen > 0) {
                s->greet_told = true;
                relay_tell_runner(r, "greeted", s->console);
            }
            if (s->bridges_started == 0) continue;
            s->bridges_started = 0;
            // Once per bridge: the console is the chip's now, and only a signal gets it back.
            if (!r->attached)
                benchsim_say(h, "FM bridge on %s: %s%s/sim/%s ends it (SIGUSR1 to benchd)", s->console,
                         s->kind == FarEndKind::kTerminal && r->escape_key ? "Ctrl-^ or touching "
                                                                            : "touching ",
                         h->root, kFmStopControl);
        }
        long long now = now_ms();
        constexpr int kMaxFds = 4 * kMaxConsoles + 4;
        pollfd fds[kMaxFds];
        enum What { kIn, kInDrain, kOut, kOutDrain, kAccept, kRefused, kWake };
        What what[kMaxFds];
        ConsoleRelay* owner[kMaxFds];
        int count = 0;
        long long timeout = -1;
        auto add = [&](int fd, short events, What w, ConsoleRelay* s) {
            fds[count] = {fd, events, 0};
            what[count] = w;
            owner[count++] = s;
        };
        bool answers_wait = false;
        // The supervisor's first: a power-off said there comes before the consoles close.
        for (int i = 0; i < wake_count && count < kMaxFds - 4 * kMaxConsoles; i++)
            if (wake_fds[i] >= 0) add(wake_fds[i], POLLIN, kWake, nullptr);
        for (int i = 0; i < r->count; i++) {
            ConsoleRelay* s = &r->consoles[i];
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
            bool keys = s->kind == FarEndKind::kTerminal && r->escape_key;
            bool held = !s->greeted && console >= 0;
            if (source >= 0 && !s->to_console.eof) {
                if (s->to_console.len > 0 && console >= 0 && !held)
                    add(console, POLLOUT, kInDrain, s);
                else if (s->to_console.len == 0 && (!held || keys || s->drop_until_greeted))
                    add(source, POLLIN, kIn, s);
                if (held && (timeout < 0 || s->greet_deadline_ms - now < timeout))
                    timeout = s->greet_deadline_ms - now;
            }
            if (s->tcp.listener.ok()) add(s->tcp.listener.get(), POLLIN, kAccept, s);
            if (s->tcp.refused.ok() && now >= s->tcp.refused_until_ms) s->tcp.refused.reset();
            if (s->tcp.refused.ok()) {
                add(s->tcp.refused.get(), POLLIN, kRefused, s);
                if (timeout < 0 || s->tcp.refused_until_ms - now < timeout)
                    timeout = s->tcp.refused_until_ms - now;
            }
            if (s->kind == FarEndKind::kTerminal && s->to_console.eof) answers_wait = true;
        }
        if (answers_wait) {
            // Every line sent has been answered (or the handset is off and nobody will answer)
            // once what the console said has gone out.
            const ConsoleRelay* s = &r->consoles[r->terminal];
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
        if (ready < 0) return errno == EINTR ? End::kWake : End::kBroken;
        for (int i = 0; i < count; i++) {
            if (fds[i].revents == 0) continue;
            ConsoleRelay* s = owner[i];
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
                    tcp_accept(h, s);
                    break;
                case kRefused:
                    if (s->tcp.refused.get() == fds[i].fd) tcp_refused_read(s);
                    break;
                case kWake:
                    return End::kWake;
            }
            if (!ok) return end;
        }
    }
}

void relay_flush(Relay* r, Handset* h) {
    for (int i = 0; i < r->count; i++) {
        ConsoleRelay* s = &r->consoles[i];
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
        ConsoleRelay* s = &r->consoles[i];
        if (!s->port.link_made) continue;
        // Only the link to our own port: another run may have taken the name since.
        char target[sizeof s->port.path];
        ssize_t n = readlink(s->port.link, target, sizeof target - 1);
        if (n >= 0) {
            target[n] = '\0';
            if (strcmp(target, s->port.path) == 0) unlink(s->port.link);
        }
        s->port.link_made = false;
    }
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
