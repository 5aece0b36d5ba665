// The test station's own waits and readers: the end-to-end tests lean on them to tell a relay
// that took the console from one that did not, and a spinning process from an idle one.
#include "tests/support/station.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace benchtest;

TEST(Station, WaitRawSeesTheConsoleLeaveItsLineMode) {
    Handset handset(false);
    auto console = handset.device("/dev/ttyGS0");
    Station station(handset, *console);
    int fd = open(console->slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_FALSE(station.wait_raw(20)) << "a fresh pseudo-terminal is in its line mode";
    // Each of line editing, echo and output processing left on keeps it out of raw mode.
    struct Left {
        tcflag_t termios::*field;
        tcflag_t flag;
    } cases[] = {{&termios::c_lflag, ICANON}, {&termios::c_lflag, ECHO}, {&termios::c_oflag, OPOST}};
    for (const Left& c : cases) {
        termios raw = t;
        cfmakeraw(&raw);
        raw.*c.field |= c.flag;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
        EXPECT_FALSE(station.wait_raw(20)) << c.flag;
    }
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    EXPECT_TRUE(station.wait_raw(20));
    close(fd);
}

// Another process, as the tests read the service's: an emulator answers for its own process
// with figures of its own.
TEST(Station, CpuTicksCountWhatAProcessUsed) {
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Some 150 ms of work, then idle until killed.
        timespec start, now;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        volatile unsigned long spin = 0;
        do {
            for (int i = 0; i < 100000; i++) spin = spin + 1;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 <
                 150);
        char c = 1;
        if (write(done[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(done[1]);
    char c;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    close(done[0]);
    EXPECT_GT(Station::cpu_ticks(child), 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(Station::cpu_ticks(child), -1) << "a process that is gone";
}

}  // namespace
