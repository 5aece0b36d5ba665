// The delay word of sysattr: read as atoi reads it, without its overflow and negative sleeps.
// And the attribute files opened so that a terminal named by the station never becomes the
// service's controlling terminal.
#include "syscmd/sysattr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

#include "tests/support/in_process.h"

namespace {

TEST(ParseDelay, ReadsLikeAtoiWithinRange) {
    struct Case {
        const char* word;
        unsigned seconds;
    } cases[] = {
        {"3", 3},
        {"0", 0},
        {"x", 0},
        {"", 0},
        {"12abc", 12},
        {"  7", 7},
        {"+4", 4},
        {"-5", 0},
        {"-0", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_delay(c.word), c.seconds) << (c.word ? c.word : "(null)");
}

// The service is a session leader without a controlling terminal. A terminal that became its
// controlling terminal would end it with SIGHUP when the terminal hangs up.
TEST(AttrFiles, TerminalNeverBecomesTheControllingTerminal) {
    benchtest::Handset handset;
    benchtest::use_handset(handset);
    std::unique_ptr<benchtest::PtyPeer> tty = handset.device("/dev/ttyHS9");
    tty->send("1\n");
    for (bool reading : {false, true}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setsid();
            char buffer[16];
            if (reading ? read_attr_file("/dev/ttyHS9", buffer, sizeof buffer) != 2
                        : write_attr_file("/dev/ttyHS9", "x") != 0)
                _exit(2);
            int fd = open(tty->slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            _exit(fd >= 0 && tcgetsid(fd) == getpid() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // 1: the terminal became the controlling terminal; 2: the access itself failed.
        EXPECT_EQ(status, 0) << (reading ? "read" : "write");
    }
}

}  // namespace
