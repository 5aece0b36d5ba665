// The byte-level rules of the modem commands: what of a console read goes to the AT port, how
// diag58 takes the modem's answers, and how the relay skeleton meets a wait that fails.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "modem/diag58.h"
#include "modem/openmodem.h"
#include "modem/relay.h"
#include "common/tty.h"

namespace {

TEST(ModemFirstLine, OnlyTheFirstLineEndedByOneCarriageReturn) {
    struct Case {
        std::string read, sent;
    };
    const Case cases[] = {
        {"AT\r", "AT\r"},
        {"AT\n", "AT\r"},
        {"AT\r\n", "AT\r"},
        {"AT+A\nAT+B\n", "AT+A\r"},
        {std::string("AT\0X\r", 5), "AT\r"},
        {"ATI", "ATI"},
        {"\nAT", "\r"},
    };
    for (const Case& c : cases) {
        std::string buf = c.read;
        size_t n = modem_first_line(buf.data(), buf.size());
        EXPECT_EQ(buf.substr(0, n), c.sent) << c.read;
    }
}

TEST(Diag58Classify, FirstMatchingClassInOrder) {
    using C = Diag58Class;
    struct Case {
        std::string resp;
        Diag58Class cls;
    };
    const Case cases[] = {
        {"+PAVIX: 1\r\nOK\r\n", C::kVendor},
        {"$GPGGA", C::kVendor},
        {"0\r", C::kNumericOk},
        {"ERROR 10\r\n", C::kNumericOk},  // "0\r" anywhere comes before ERROR
        {"\r\nOK\r\n", C::kOk},
        {"OK\r\n0\r", C::kNumericOk},  // both oks: the numeric one is tested first
        {std::string("at@pavix?\r\0\r\nOK\r\n", 17), C::kOk},  // behind an echoed NUL
        {"4\r", C::kNumericError},
        {"\r\nERROR\r\n", C::kError},
        {"OK", C::kOther},
        {"", C::kOther},
    };
    for (const Case& c : cases)
        EXPECT_EQ(diag58_classify(c.resp.data(), c.resp.size()), c.cls) << c.resp;
}

// A wait that fails for any reason but a signal fails again at once: the relay must end on it
// (with the cause in errno), not wait again for ever. poll refuses more descriptors than the
// process may open, which makes it fail here.
TEST(PortRelay, EndsWhenItsWaitFails) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int console[2], out[2], port[2];
        if (pipe(console) < 0 || pipe(out) < 0 || pipe(port) < 0) _exit(10);
        dup2(console[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        char buf[16];
        PortRelay relay{"test", port[0], "port", buf, sizeof buf, 1, "closetest",
                        [](PortRelay*, char*, size_t) { return false; },
                        [](PortRelay*, ssize_t) { return true; }, true};
        rlimit one{1, 1};
        if (setrlimit(RLIMIT_NOFILE, &one) < 0) _exit(11);
        int r = run_port_relay(&relay);
        _exit(r == -1 && errno == EINVAL ? 0 : 12);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the relay went on waiting after its wait failed";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10, 11: no set-up; 12: not ended with the wait's error";
}

// The "[OK]" that opens a raw session comes out as "[OK]\r\n" wherever the station reads it:
// the carriage return written by hand on a raw terminal, added by the output processing of a
// terminal in its line mode, and never written into what is no terminal (a log, a pipe).
TEST(PrintSessionOk, ComesOutAsTheLineModeShowsIt) {
    struct Case {
        const char* name;
        bool terminal, raw;
        std::string seen;
    };
    const Case cases[] = {
        {"raw_terminal", true, true, "[OK]\r\n"},
        {"line_mode_terminal", true, false, "[OK]\r\n"},
        {"not_a_terminal", false, false, "[OK]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1, out[2] = {-1, -1};
        if (c.terminal) {
            master = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(master, 0);
            ASSERT_EQ(grantpt(master), 0);
            ASSERT_EQ(unlockpt(master), 0);
            out[1] = open(ptsname(master), O_RDWR | O_NOCTTY);
            ASSERT_GE(out[1], 0);
            ASSERT_EQ(set_console_mode(out[1], PendingInput::kDiscard), 0);
            if (c.raw) {
                ASSERT_EQ(set_raw_mode(out[1], PendingInput::kKeep), 0);
            }
        } else {
            ASSERT_EQ(pipe(out), 0);
        }
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        dup2(out[1], STDOUT_FILENO);
        print_session_ok();
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(out[1]);
        char buf[32] = {};
        pollfd p{c.terminal ? master : out[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ssize_t n = read(p.fd, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.seen);
        close(p.fd);
    }
}

}  // namespace
