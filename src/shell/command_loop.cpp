#include "shell/command_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "common/io.h"
#include "platform/platform.h"
#include "shell/command_table.h"
#include "shell/device_helpers.h"
#include "shell/log_batch.h"
#include "shell/split_line.h"

namespace {

// The set of open consoles, rebuilt before every wait so a reopened console is watched with its
// new descriptor. Returns the highest descriptor, -1 when none is open.
int console_set(int count, const ConsoleEntry* consoles, fd_set* set) {
    FD_ZERO(set);
    int maxfd = -1;
    for (int i = 0; i < count; i++) {
        if (consoles[i].fd < 0) continue;
        FD_SET(consoles[i].fd, set);
        if (consoles[i].fd > maxfd) maxfd = consoles[i].fd;
    }
    return maxfd;
}

void greet(int count, ConsoleEntry* consoles) {
    fd_set wr;
    int maxfd = console_set(count, consoles, &wr);
    timeval tv{1, 0};
    int ready = maxfd < 0 ? 0 : plat_select(maxfd + 1, nullptr, &wr, nullptr, &tv);
    for (int i = 0; ready > 0 && i < count; i++) {
        if (consoles[i].fd < 0 || !FD_ISSET(consoles[i].fd, &wr)) continue;
        fprintf(stderr, "%d writable\n", consoles[i].fd);
        write_full(consoles[i].fd, kBanner, sizeof kBanner - 1);
        write_full(consoles[i].fd, kPrompt, sizeof kPrompt - 1);
    }
    fflush(nullptr);
}

// A hung-up console is reopened by its path so the station can come back on it.
void reopen_console(ConsoleEntry* console) {
    fprintf(stderr, "%d:%s closed\n", console->fd, console->device);
    close(console->fd);
    plat_sleep(1);
    console->fd = open_terminal(console->device, O_RDWR | O_NONBLOCK);
    if (console->fd >= 0) set_console_mode(console->fd, PendingInput::kDiscard);
    fprintf(stderr, "open %d:%s\n", console->fd, console->device);
}

void make_active(int fd) {
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    clearerr(stdout);
    clearerr(stdin);
}

}  // namespace

void dispatch_line(int argc, char** argv) {
    const CommandEntry* row = find_command(argv[0], true);
    if (row == nullptr) {
        printf("[ERROR] Command not found: %s\n", argv[0]);
        return;
    }
    int result = row->handler(argc, argv);
    int err = errno;
    if (result == 0)
        printf("[OK]\n");
    else
        printf("[ERROR] Errno: %d %s\n", result, strerror(err));
}

void command_loop(int count, ConsoleEntry* consoles) {
    greet(count, consoles);
    // No console counts as active yet, although start-up duplicated the first one: the first
    // line duplicates its console again. A reopened console is never the active one, because
    // its new descriptor was not duplicated yet (even if it got the same number).
    int active = -1;
    for (;;) {
        fd_set rd;
        int maxfd = console_set(count, consoles, &rd);
        if (maxfd < 0) {
            // Every console is gone for good; the service stays, as the platform expects.
            for (;;) pause();
        }
        if (plat_select(maxfd + 1, &rd, nullptr, nullptr, nullptr) < 0) continue;

        for (int i = 0; i < count; i++) {
            ConsoleEntry* console = &consoles[i];
            if (console->fd < 0 || !FD_ISSET(console->fd, &rd)) continue;
            char line[kLineSize + 1];
            memset(line, 0, sizeof line);
            ssize_t got = safe_read(console->fd, line, kLineSize);
            char* words[kWordSlots];
            int nwords = split_line(line, words, kWordSlots);
            LogBatch log;
            log_add(&log, "fd %d trigger %d bytes\n", console->fd, static_cast<int>(got));
            for (int w = 0; w < nwords; w++) log_add(&log, "%d: %s\n", w, words[w]);
            log_flush(&log);

            if (got == 0) {
                if (active == console->fd) active = -1;
                reopen_console(console);
                continue;
            }
            if (active != console->fd) {
                make_active(console->fd);
                active = console->fd;
            }
            if (nwords > 0) dispatch_line(nwords, words);
            fputs(kPrompt, stdout);
            fflush(stdout);
        }
    }
}
