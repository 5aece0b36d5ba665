// The waiting writer and the relays' wait: what every relay and bridge leans on.
#include "common/io.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    explicit Pipe(int flags = 0) { EXPECT_EQ(pipe2(fds, flags), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int rd() const { return fds[0]; }
    int wr() const { return fds[1]; }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

// A non-blocking descriptor whose buffer fills (EAGAIN) and a reader that takes the bytes in
// small pieces: everything arrives, in order, and counts as written.
TEST(WriteWaiting, FullBufferNeitherLosesBytesNorEndsTheWrite) {
    Pipe p(O_NONBLOCK);
    fcntl(p.wr(), F_SETPIPE_SZ, 4096);
    const std::string data = pattern(256 * 1024);
    std::string got;
    std::thread reader([&] {
        int fl = fcntl(p.rd(), F_GETFL);
        fcntl(p.rd(), F_SETFL, fl & ~O_NONBLOCK);
        char buf[700];
        while (got.size() < data.size()) {
            ssize_t n = read(p.rd(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(write_waiting(p.wr(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(p.fds[1]);  // a writer that gave up early ends the reader too
    p.fds[1] = -1;
    reader.join();
    EXPECT_TRUE(got == data) << got.size();
}

// Held up by a far end that never reads, the writer gives up once its cancel descriptor is
// readable, reporting the bytes that did go out; with none out it fails.
TEST(WriteWaiting, CancelEndsAWaitForRoom) {
    for (bool some_out : {true, false}) {
        SCOPED_TRACE(some_out ? "part written" : "nothing written");
        Pipe p(O_NONBLOCK), cancel;
        fcntl(p.wr(), F_SETPIPE_SZ, 4096);
        if (!some_out) {
            const std::string fill(65536, 'f');
            while (write(p.wr(), fill.data(), fill.size()) > 0) {
            }
        }
        std::thread kick([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(write(cancel.wr(), "x", 1), 1);
        });
        const std::string data = pattern(1 << 20);
        ssize_t w = write_waiting(p.wr(), data.data(), data.size(), cancel.rd());
        kick.join();
        if (some_out) {
            EXPECT_GT(w, 0);
            EXPECT_LT(w, static_cast<ssize_t>(data.size()));
        } else {
            EXPECT_EQ(w, -1);
        }
    }
}

// A real error of the write ends it with errno, after what went out.
TEST(WriteWaiting, WriteErrorEndsIt) {
    signal(SIGPIPE, SIG_IGN);
    Pipe p;
    close(p.fds[0]);
    p.fds[0] = -1;
    errno = 0;
    EXPECT_EQ(write_waiting(p.wr(), "abc", 3), -1);
    EXPECT_EQ(errno, EPIPE);
}

void on_alarm(int) {}

// A signal during the wait is "nothing ready yet" with no stale revents; a wait that fails for
// another reason is logged once and returned, so the caller ends instead of spinning.
TEST(WaitReady, InterruptedIsNothingReadyAndFailureIsReturned) {
    struct sigaction sa{}, old{};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    Pipe p;
    pollfd fds[1] = {{p.rd(), POLLIN, POLLIN}};
    timer_t t;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = static_cast<int>(gettid());
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &t), 0);
    itimerspec at{{0, 0}, {0, 50 * 1000000L}};
    timer_settime(t, 0, &at, nullptr);
    EXPECT_EQ(wait_ready(fds, 1, 5000, "test"), 0);
    EXPECT_EQ(fds[0].revents, 0);
    timer_delete(t);
    sigaction(SIGALRM, &old, nullptr);

    // poll refuses more descriptors than the process may open.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int err[2];
        if (pipe(err) < 0) _exit(10);
        dup2(err[1], STDERR_FILENO);
        rlimit one{1, 1};
        if (setrlimit(RLIMIT_NOFILE, &one) < 0) _exit(11);
        pollfd two[2] = {{err[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int r = wait_ready(two, 2, -1, "who");
        if (r != -1 || errno != EINVAL) _exit(12);
        char line[128] = {};
        ssize_t n = read(err[0], line, sizeof line - 1);
        _exit(n > 0 && std::string(line) == "who: wait failed: Invalid argument\n" ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10, 11: no set-up; 12: not -1 with the cause; 13: log line";
}

}  // namespace
