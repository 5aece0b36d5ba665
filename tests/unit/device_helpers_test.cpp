/*
 * Runs the device-waiting, modem-selection and terminal helpers in the test process against a
 * simulated handset. The nodes a helper looks for are made with handset.write, and the scale given
 * to use_handset shortens its waits, so 55 seconds of waiting take 2.75. Printed text is captured
 * and compared exactly, which makes the progress dots a count of the waits between tries. The
 * later tests use pseudo-terminals and pipes instead of plain files, since they check terminal
 * attributes, queued input, flush order and descriptor flags.
 */
#include "shell/device_helpers.h"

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
#include "tests/support/in_process.h"

namespace {

using benchtest::Handset;
using benchtest::StdoutCapture;

// 20 makes a 5-second retry 250 ms: slow enough that a node created between two tries is
// found on the right one, fast enough for a unit test.
constexpr double kScale = 20;

class DeviceHelpers : public testing::Test {
protected:
    // Runs before the test body, so the simulated root and the scaled clock are in force at the
    // first helper call. The fixture is built anew for each test, so nodes do not carry over.
    DeviceHelpers() : handset(false) { benchtest::use_handset(handset, kScale); }
    Handset handset;
};

TEST_F(DeviceHelpers, WaitForDeviceThatExistsIsSilent) {
    handset.write("/dev/sdioctl0", "");
    StdoutCapture out;
    EXPECT_EQ(wait_for_device("lte", "/dev/sdioctl0", 12), 0);
    EXPECT_EQ(out.take(), "");
}

TEST_F(DeviceHelpers, WaitForDeviceWithoutNames) {
    StdoutCapture out;
    EXPECT_EQ(wait_for_device(nullptr, "/dev/smd0", 1), -1);
    EXPECT_EQ(wait_for_device("modem", nullptr, 1), -1);
    EXPECT_EQ(out.take(), "[wait_for_device] ERR: dev name can not be NULL."
                          "[wait_for_device] ERR: dev name can not be NULL.");
}

TEST_F(DeviceHelpers, WaitForDeviceOneTryFailsSilently) {
    StdoutCapture out;
    EXPECT_EQ(wait_for_device("modem", "/dev/smd0", 1), -1);
    // With a single try there is no wait to announce, so -1 is the only sign of failure.
    EXPECT_EQ(out.take(), "");
}

TEST_F(DeviceHelpers, WaitForDeviceThatAppearsAfterSevenSeconds) {
    std::thread maker([this] {
        // 7500 / 20 is 375 ms of real time. Tries fall at 0, 5 and 10 scaled seconds, so the node
        // is found on the third, after two waits and two dots.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(7500 / kScale)));
        handset.write("/dev/sdioctl0", "");
    });
    StdoutCapture out;
    int rc = wait_for_device("lte", "/dev/sdioctl0", 12);
    std::string text = out.take();
    // The thread writes through the fixture, so it must end before the test does; destroying a
    // std::thread that was not joined would also terminate the process.
    maker.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, "Wait for lte: ..\n");
}

TEST_F(DeviceHelpers, WaitForDeviceThatNeverAppears) {
    StdoutCapture out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_device("lte", "/dev/sdioctl0", 12), -1);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Twelve tries have eleven waits between them, one dot each. The newline comes only with
    // success.
    EXPECT_EQ(out.take(), "Wait for lte: ...........");
    EXPECT_GE(waited * kScale, 55 * 0.95);  // eleven waits of 5 seconds, scaled
}

TEST_F(DeviceHelpers, Mdm9kReadiness) {
    {
        StdoutCapture out;
        EXPECT_EQ(has_mdm9k(), 0);
        EXPECT_EQ(wait_mdm9k_ready(20), -1);
        // The message appears once for the two calls, so only one of them reports the missing
        // file.
        EXPECT_EQ(out.take(),
                  "Can not to open /proc/mdm9k_status(No such file or directory). Skip mdm9k check.\n");
    }
    handset.write("/proc/mdm9k_status", "0\n");
    {
        StdoutCapture out;
        // Presence goes by the file being there, not by its content: a 0 still gives 1 here, while
        // the wait below runs into its timeout.
        EXPECT_EQ(has_mdm9k(), 1);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(wait_mdm9k_ready(20), -1);
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(out.take(), "Check mdm9k_status timeout.\n");
        EXPECT_GE(waited * kScale, 20 * 0.95);  // polled once a second, twenty times
    }
    // The 1 need not come first in the file for the wait to succeed.
    handset.write("/proc/mdm9k_status", "status: 1\n");
    StdoutCapture out;
    EXPECT_EQ(wait_mdm9k_ready(20), 0);
    EXPECT_EQ(out.take(), "");
}

TEST_F(DeviceHelpers, Mdm9kThatComesUpWhileWaitedFor) {
    handset.write("/proc/mdm9k_status", "0\n");
    std::thread up([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(5500 / kScale)));
        handset.write("/proc/mdm9k_status", "1\n");
    });
    StdoutCapture out;
    int rc = wait_mdm9k_ready(20);
    std::string text = out.take();
    up.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, "");
}

TEST_F(DeviceHelpers, WaitForModemChecksThe9kFirst) {
    handset.write("/dev/ttyUSB1", "");
    StdoutCapture out;
    // The node is already there, so the failure comes from the missing status file alone.
    EXPECT_EQ(wait_for_modem(ModemType::k9x15, 12), -1);
    EXPECT_EQ(out.take(),
              "Can not to open /proc/mdm9k_status(No such file or directory). Skip mdm9k check.\n");
    handset.write("/proc/mdm9k_status", "1");
    EXPECT_EQ(wait_for_modem(ModemType::k9x15, 12), 0);
    handset.write("/dev/smd0", "");
    EXPECT_EQ(wait_for_modem(ModemType::kModem, 5), 0);
    EXPECT_EQ(wait_for_modem(ModemType::kQsc, 1), -1);
}

TEST_F(DeviceHelpers, ModemWords) {
    ModemType t;
    for (const char* word : {"modem", "lte", "9x15", "qsc"}) {
        ASSERT_EQ(modem_type_from_word(word, &t), 0) << word;
        EXPECT_STREQ(modem_type_word(t), word);
    }
    EXPECT_EQ(modem_type_from_word("q6", &t), -1);
    EXPECT_EQ(modem_type_from_word("LTE", &t), -1);
}

TEST_F(DeviceHelpers, OpenWithRetryGivesUpAfterFiveAttempts) {
    StdoutCapture out;
    // Cleared first, so that ENOENT is known to come from this call.
    errno = 0;
    EXPECT_EQ(open_with_retry("/dev/sdiotty0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    std::string line = "Retry opening /dev/sdiotty0\n";
    // Five attempts have four gaps, and the line is printed once per gap.
    EXPECT_EQ(out.take(), line + line + line + line);
}

TEST_F(DeviceHelpers, TerminalModes) {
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
    // "ab" and its line feed make 3 bytes although six were sent; "cd" stays queued until the raw
    // switch below discards it.
    EXPECT_EQ(read(fd, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ab\n");
    EXPECT_TRUE(peer->expect("ab\r\ncd\r\n"));

    ASSERT_EQ(set_raw_mode(fd, PendingInput::kDiscard), 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_iflag, 0x4u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_cflag, 0x10B2u);
    EXPECT_EQ(t.c_lflag, 0u);
    // With VMIN 1 and VTIME 0 a read blocks until at least one byte is there, with no timer.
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

// Console set-up discards what a station sent before; every other switch keeps it.
TEST_F(DeviceHelpers, PendingInputKeptOrDiscarded) {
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
        // Puts the new terminal into line mode first, so that "AT\n" counts as a complete line and
        // poll can report it.
        ASSERT_EQ(set_console_mode(fd, PendingInput::kDiscard), 0);
        peer->send("AT\n");
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);  // the line has reached the terminal
        ASSERT_EQ(c.set(fd, c.pending), 0);
        p.revents = 0;
        // A zero timeout looks at the queue as the switch left it, without giving late input a
        // chance to arrive.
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
TEST_F(DeviceHelpers, ModeSwitchFlushesStandardOutputFirst) {
    // The capture pipe does not block, so a missing flush shows as a failed read instead of a
    // hang. The other pipe serves as a descriptor that is no terminal.
    int out[2], notty[2];
    ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
    ASSERT_EQ(pipe(notty), 0);
    // Text already buffered must go to the real standard output, or it would reach the pipe ahead
    // of "before".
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
TEST_F(DeviceHelpers, TerminalsAreNeitherControllingNorInherited) {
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
        // The work is done in a child because setsid fails for a process group leader and would
        // otherwise change the test process's own session.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A session of its own with no controlling terminal, as init starts the service.
            if (setsid() < 0) _exit(10);
            int fd = c.open("/dev/smd0");
            if (fd == -1) _exit(11);
            // A result of -2 means no descriptor was left open, so there is no flag to check and
            // only the controlling terminal is tested.
            if (fd >= 0 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) _exit(12);
            // /dev/tty opens only for a process that has a controlling terminal, so success here
            // means c.open acquired one.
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
