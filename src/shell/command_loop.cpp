#include "shell/command_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "common/io.h"
#include "common/spawn.h"
#include "platform/platform.h"
#include "shell/command_table.h"
#include "common/tty.h"
#include "common/log_batch.h"
#include "shell/split_line.h"

namespace {

constexpr long long kSecondUs = 1000000;
// A console that read end of file is reopened this long after, in handset time.
constexpr long long kReopenPauseUs = kSecondUs;
// A console whose read failed is not watched again for this long, in handset time.
constexpr long long kReadFailurePauseUs = kSecondUs;
// While children left running in the background are not collected, the wait wakes this often.
constexpr long long kReapIntervalUs = kSecondUs;
// After a select failure that no dropped console explains, so that it cannot spin.
constexpr unsigned kSelectFailurePauseSeconds = 1;

// A descriptor select cannot watch is dropped with a log line: closed behind the loop's back
// (EBADF), or beyond what an fd_set holds. Returns whether one was dropped.
bool drop_bad_consoles(int count, ConsoleEntry* consoles) {
    bool dropped = false;
    for (int i = 0; i < count; i++) {
        const int fd = consoles[i].fd;
        if (fd < 0) continue;
        int err = 0;
        if (fd >= FD_SETSIZE)
            err = EINVAL;
        else if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            err = EBADF;
        if (err == 0) continue;
        fprintf(stderr, "%d:%s dropped: %s\n", fd, consoles[i].device, strerror(err));
        if (err != EBADF) close(fd);
        consoles[i].fd = -1;
        dropped = true;
    }
    return dropped;
}

// The set of open consoles, rebuilt before every wait so a reopened console is watched with its
// new descriptor. Returns the highest descriptor, -1 when none is open.
int console_set(int count, ConsoleEntry* consoles, fd_set* set) {
    FD_ZERO(set);
    int maxfd = -1;
    for (int i = 0; i < count; i++) {
        if (consoles[i].fd >= FD_SETSIZE) drop_bad_consoles(count, consoles);
        if (consoles[i].fd < 0) continue;
        FD_SET(consoles[i].fd, set);
        if (consoles[i].fd > maxfd) maxfd = consoles[i].fd;
    }
    return maxfd;
}

timeval time_left(long long deadline_us) {
    long long left = deadline_us - plat_monotonic_us();
    if (left < 0) left = 0;
    return timeval{static_cast<time_t>(left / kSecondUs), static_cast<suseconds_t>(left % kSecondUs)};
}

// A failed select (not EINTR) leaves the sets undefined. When a console's descriptor explains
// it, that console is dropped and the wait goes on at once; otherwise it is logged and the wait
// pauses before it tries again.
void select_failed(int count, ConsoleEntry* consoles) {
    const int err = errno;
    if (err == EINTR || drop_bad_consoles(count, consoles)) return;
    fprintf(stderr, "select: %s\n", strerror(err));
    plat_sleep(kSelectFailurePauseSeconds);
}

void greet(int count, ConsoleEntry* consoles) {
    // One wait of at most a second for writability; a signal or a dropped console only
    // restarts it for what is left of that second.
    const long long deadline = plat_monotonic_us() + kSecondUs;
    fd_set wr;
    int ready = 0;
    for (;;) {
        const int maxfd = console_set(count, consoles, &wr);
        if (maxfd < 0) break;
        timeval tv = time_left(deadline);
        ready = plat_select(maxfd + 1, nullptr, &wr, nullptr, &tv);
        if (ready >= 0) break;
        const int err = errno;
        ready = 0;
        if (err != EINTR && !drop_bad_consoles(count, consoles)) {
            fprintf(stderr, "select: %s\n", strerror(err));
            break;
        }
    }
    for (int i = 0; ready > 0 && i < count; i++) {
        if (consoles[i].fd < 0 || !FD_ISSET(consoles[i].fd, &wr)) continue;
        fprintf(stderr, "%d writable\n", consoles[i].fd);
        write_full(consoles[i].fd, kBanner, sizeof kBanner - 1);
        write_full(consoles[i].fd, kPrompt, sizeof kPrompt - 1);
    }
    fflush(nullptr);
}

// End of file (a hung-up serial or USB line): the console is closed now and reopened by its
// path a second later. Only this console waits; the others are served meanwhile.
void close_console(ConsoleEntry* console) {
    fprintf(stderr, "%d:%s closed\n", console->fd, console->device);
    close(console->fd);
    console->fd = -1;
}

void reopen_console(ConsoleEntry* console) {
    int fd = open_terminal(console->device, O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
        set_console_mode(fd, PendingInput::kDiscard);
        // O_NONBLOCK only keeps the open from waiting for a carrier. Descriptors 0 and 1 will
        // share this file description: a command's output must wait for a slow station, not
        // be dropped, so the console is blocking like one opened at start.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    console->fd = fd;
    fprintf(stderr, "open %d:%s\n", console->fd, console->device);
}

// Whether a read of the console would return at once. select said so for the descriptor, but
// once a command has run since, another descriptor on the same device (the same path given
// twice) or a program the command started may have taken the line; the loop's own read must
// never wait for a station.
bool has_input(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (retry_eintr([&] { return poll(&p, 1, 0); }) <= 0) return false;
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void make_active(int fd) {
    fflush(stdout);  // what is still buffered belongs to the console that was active
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    clearerr(stdout);
    clearerr(stdin);
}

}  // namespace

void dispatch_line(int argc, char** argv, LogBatch* log) {
    const CommandEntry* row = find_command(argv[0], log);
    if (row == nullptr) {
        printf("[ERROR] Command not found: %s\n", argv[0]);
        return;
    }
    // A command may log, start a child that logs, pause, or switch a console's mode: the lines
    // about its command line go out before anything of its own. One that does none of these is
    // answered first; its lines follow the prompt (a SIGTERM in between still finds them
    // written), so the station's next line meets no write to the log file on the way.
    if (!row->answer_before_log) log_flush(log);
    fflush(stdout);  // nothing of ours may come out after the handler's own output
    int result = row->handler(argc, argv);
    int err = errno;
    if (result == 0)
        printf("[OK]\n");
    else
        printf("[ERROR] Errno: %d %s\n", result, strerror(err));
}

void command_loop(int count, ConsoleEntry* consoles) {
    if (count > kMaxConsoles) count = kMaxConsoles;
    // The lines about the console line being answered. A line that runs no command is answered
    // first and logged after, so the station is not kept waiting for the log; a SIGTERM in
    // between still finds them written.
    static LogBatch log;
    log_guard(&log);
    greet(count, consoles);
    // No console counts as active yet, although start-up duplicated the first one: the first
    // line duplicates its console again. A reopened console is never the active one, because
    // its new descriptor was not duplicated yet (even if it got the same number).
    int active = -1;
    // When each console that read end of file is due to be reopened; 0 when it is not waiting.
    long long reopen_at[kMaxConsoles] = {};
    // When each console whose read failed is watched again; 0 when it is watched. A failed read
    // is answered with a prompt like an empty line, but reads that keep failing (a pty whose
    // other end is gone, a descriptor opened for writing only) would do so as fast as the loop
    // turns, taking the CPU and filling the log: such a console rests, alone, between failures.
    long long resume_at[kMaxConsoles] = {};
    for (;;) {
        reap_background_children();
        long long wake = 0;
        for (int i = 0; i < count; i++) {
            if (reopen_at[i] != 0) {
                if (plat_monotonic_us() >= reopen_at[i]) {
                    reopen_at[i] = 0;
                    reopen_console(&consoles[i]);  // a console that cannot be reopened is let go
                } else if (wake == 0 || reopen_at[i] < wake) {
                    wake = reopen_at[i];
                }
            }
            if (resume_at[i] != 0) {
                if (plat_monotonic_us() >= resume_at[i])
                    resume_at[i] = 0;
                else if (wake == 0 || resume_at[i] < wake)
                    wake = resume_at[i];
            }
        }
        if (background_children_left()) {
            long long reap = plat_monotonic_us() + kReapIntervalUs;
            if (wake == 0 || reap < wake) wake = reap;
        }

        fd_set rd;
        const int maxfd = console_set(count, consoles, &rd);
        for (int i = 0; i < count; i++)
            if (resume_at[i] != 0 && consoles[i].fd >= 0) FD_CLR(consoles[i].fd, &rd);
        if (maxfd < 0 && wake == 0) {
            // Every console is gone for good; the service stays, as the platform expects.
            for (;;) pause();
        }
        timeval tv;
        if (wake != 0) tv = time_left(wake);
        const int ready = plat_select(maxfd + 1, &rd, nullptr, nullptr, wake != 0 ? &tv : nullptr);
        if (ready < 0) {
            select_failed(count, consoles);  // the sets are undefined: rebuilt on the next pass
            continue;
        }

        // Until the first console of this pass is served, nothing has read since select: its
        // readiness still holds and needs no second look.
        bool first = true;
        for (int i = 0; ready > 0 && i < count; i++) {
            ConsoleEntry* console = &consoles[i];
            if (console->fd < 0 || !FD_ISSET(console->fd, &rd)) continue;
            if (!first && !has_input(console->fd)) continue;
            first = false;
            char line[kLineSize + 1];
            memset(line, 0, sizeof line);
            ssize_t got = safe_read(console->fd, line, kLineSize);
            char* words[kWordSlots];
            int nwords = split_line(line, words, kWordSlots);
            // "fd %d trigger %d bytes\n", then "%d: %s\n" for each word, in one write with those
            // of the table's look-up.
            log_put(&log, "fd ");
            log_put_int(&log, console->fd);
            log_put(&log, " trigger ");
            log_put_int(&log, static_cast<long>(got));
            log_put(&log, " bytes\n");
            for (int w = 0; w < nwords; w++) {
                log_put_int(&log, w);
                log_put(&log, ": ");
                log_put(&log, words[w]);
                log_put(&log, "\n");
            }

            if (got == 0) {
                log_flush(&log);
                if (active == console->fd) active = -1;
                close_console(console);
                reopen_at[i] = plat_monotonic_us() + kReopenPauseUs;
                continue;
            }
            if (got < 0) resume_at[i] = plat_monotonic_us() + kReadFailurePauseUs;
            if (active != console->fd) {
                make_active(console->fd);
                active = console->fd;
            }
            if (nwords > 0) dispatch_line(nwords, words, &log);
            fputs(kPrompt, stdout);
            fflush(stdout);
            log_flush(&log);
        }
    }
}
