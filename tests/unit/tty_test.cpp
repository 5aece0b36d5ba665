#include "common/tty.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/io.h"
#include "modem/attachments.h"
#include "tests/support/in_process.h"

namespace {

using benchtest::Handset;
using benchtest::StdoutCapture;

// 20 makes a 5-second retry 250 ms: slow enough that a node created between two tries is
// found on the right one, fast enough for a unit test.
constexpr double kScale = 20;

class Tty : public testing::Test {
protected:
    Tty() : handset(false) { benchtest::use_handset(handset, kScale); }
    Handset handset;
};

TEST_F(Tty, OpenWithRetryGivesUpAfterFiveAttempts) {
    StdoutCapture out;
    errno = 0;
    EXPECT_EQ(open_with_retry("/dev/sdiotty0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    std::string line = "Retry opening /dev/sdiotty0\n";
    EXPECT_EQ(out.take(), line + line + line + line);
}

TEST_F(Tty, TerminalModes) {
    auto peer = Handset::pty();
    int fd = open(peer->slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t;
    ASSERT_EQ(set_console_mode(fd, PendingInput::kDiscard), 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_iflag, 0x100u);
    EXPECT_EQ(t.c_oflag, 0x5u);
    EXPECT_EQ(t.c_cflag, 0x18B2u);
    EXPECT_EQ(t.c_lflag, 0x8A3Au);

    // The line mode: a typed carriage return ends the line as a line feed, input is echoed,
    // and one read returns one whole line.
    peer->send("ab\rcd\r");
    char buf[64] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ab\n");
    EXPECT_TRUE(peer->expect("ab\r\ncd\r\n"));

    ASSERT_EQ(set_raw_mode(fd, PendingInput::kDiscard), 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_iflag, 0x4u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_cflag, 0x10B2u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    close(fd);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(set_console_mode(p[0], PendingInput::kKeep), -1);
    EXPECT_EQ(set_raw_mode(p[0], PendingInput::kKeep), -1);
    close(p[0]);
    close(p[1]);
}

// Each switch discards pending input or keeps it, as its caller asks (a switch between the
// modes discards it; one that stays raw keeps it).
TEST_F(Tty, PendingInputKeptOrDiscarded) {
    struct Case {
        const char* name;
        int (*set)(int, PendingInput);
        PendingInput pending;
        bool kept;
    } cases[] = {
        {"console_discard", set_console_mode, PendingInput::kDiscard, false},
        {"console_keep", set_console_mode, PendingInput::kKeep, true},
        {"raw_discard", set_raw_mode, PendingInput::kDiscard, false},
        {"raw_keep", set_raw_mode, PendingInput::kKeep, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = Handset::pty();
        int fd = open(peer->slave().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(set_console_mode(fd, PendingInput::kDiscard), 0);
        peer->send("AT\n");
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);  // the line has reached the terminal
        ASSERT_EQ(c.set(fd, c.pending), 0);
        p.revents = 0;
        EXPECT_EQ(poll(&p, 1, 0), c.kept ? 1 : 0);
        if (c.kept && (p.revents & POLLIN)) {  // never a read that would wait
            char buf[16] = {};
            EXPECT_EQ(read(fd, buf, sizeof buf - 1), 3);
            EXPECT_STREQ(buf, "AT\n");
        }
        close(fd);
    }
}

// A mode switch comes after what was printed before it, also text still in stdio's buffer.
TEST_F(Tty, ModeSwitchFlushesStandardOutputFirst) {
    int out[2], notty[2];
    ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
    ASSERT_EQ(pipe(notty), 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(out[1], STDOUT_FILENO);
    for (auto set : {set_console_mode, set_raw_mode}) {
        printf("before");
        EXPECT_EQ(set(notty[0], PendingInput::kKeep), -1);  // flushes even when it fails
        char buf[16] = {};
        EXPECT_EQ(read(out[0], buf, sizeof buf - 1), 6);  // no flush of ours in between
        EXPECT_STREQ(buf, "before");
    }
    dup2(saved, STDOUT_FILENO);
    for (int fd : {saved, out[0], out[1], notty[0], notty[1]}) close(fd);
}

// Every terminal the service opens: without O_NOCTTY a session leader would take it as its
// controlling terminal and be killed by its hang-up; without O_CLOEXEC a child would hold it.
TEST_F(Tty, TerminalsAreNeitherControllingNorInherited) {
    struct Case {
        const char* name;
        int (*open)(const char* path);  // returns a descriptor it leaves open, or -2 for none
    } cases[] = {
        {"open_terminal", [](const char* path) { return open_terminal(path, O_RDWR); }},
        {"open_with_retry", [](const char* path) { return open_with_retry(path, O_RDWR); }},
        {"wait_for_device", [](const char* path) { return wait_for_device("modem", path, 1) == 0 ? -2 : -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = handset.device("/dev/smd0");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A session of its own with no controlling terminal, as init starts the service.
            if (setsid() < 0) _exit(10);
            int fd = c.open("/dev/smd0");
            if (fd == -1) _exit(11);
            if (fd >= 0 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) _exit(12);
            int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
            _exit(tty >= 0 ? 13 : 0);
        }
        int status = 0;
        ASSERT_EQ(safe_waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "11: not opened, 12: inherited, 13: controlling terminal";
    }
}

}  // namespace
