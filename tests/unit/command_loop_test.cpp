// The console loop run in a child process of the test, with consoles the test sets up itself.
#include "shell/command_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/io.h"
#include "common/spawn.h"
#include "common/tty.h"
#include "tests/support/in_process.h"

namespace {

using benchtest::Handset;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int g_closed_by_signal = -1;
void close_console_behind_the_loop(int) { close(g_closed_by_signal); }

// A console whose descriptor was closed behind the loop's back (at start, or later while the
// loop waits) makes select fail: the loop drops it with a log line and serves the others
// instead of spinning. A child the service left running in the background is collected by the
// loop once it ends.
TEST(CommandLoop, DropsABadConsoleAndReapsBackgroundChildren) {
    Handset handset(false);
    benchtest::use_handset(handset);
    auto console = handset.device("/dev/ttyGS0");
    auto doomed = handset.device("/dev/ttyHSL0");
    const std::string log_path = handset.real("/data/loop.log");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t loop = fork();
    ASSERT_GE(loop, 0);
    if (loop == 0) {
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDERR_FILENO);
        ConsoleEntry consoles[3] = {{-1, "/dev/bad"}, {-1, "/dev/ttyHSL0"}, {-1, "/dev/ttyGS0"}};
        for (int i = 1; i < 3; i++) {
            consoles[i].fd = open_terminal(consoles[i].device, O_RDWR);
            set_console_mode(consoles[i].fd, PendingInput::kDiscard);
        }
        // A descriptor number that was open and is closed now. It must lie inside the
        // process's descriptor table: select skips numbers beyond the table's size without
        // an error, and a child of a process that never used many descriptors has a small one.
        consoles[0].fd = dup(consoles[2].fd);
        close(consoles[0].fd);
        g_closed_by_signal = consoles[1].fd;
        struct sigaction sa{};
        sa.sa_handler = close_console_behind_the_loop;
        sigaction(SIGUSR1, &sa, nullptr);
        char a0[] = "amix";
        char* argv[] = {a0, nullptr};
        pid_t background = spawn_program("amix", argv, {.input = ChildInput::kNull, .background = true});
        write_full(report[1], &background, sizeof background);
        command_loop(3, consoles);
    }
    close(report[1]);
    pid_t background = -1;
    ASSERT_EQ(read_full(report[0], &background, sizeof background), static_cast<ssize_t>(sizeof background));
    close(report[0]);

    const std::string greeting = "Starting ZEL benchcore\r\n\r\nbenchcore> ";
    EXPECT_TRUE(console->expect(greeting)) << console->transcript();
    EXPECT_TRUE(doomed->expect(greeting)) << doomed->transcript();
    EXPECT_TRUE(handset.wait_file("/data/loop.log", ":/dev/bad dropped: Bad file descriptor\n"))
        << handset.read("/data/loop.log");
    kill(loop, SIGUSR1);
    EXPECT_TRUE(handset.wait_file("/data/loop.log", ":/dev/ttyHSL0 dropped: Bad file descriptor\n"))
        << handset.read("/data/loop.log");
    console->send("waitfor modem\n");
    EXPECT_TRUE(console->expect("[OK]\r\nbenchcore> ")) << console->transcript();
    EXPECT_TRUE(handset.wait_event("exec /system/bin/amix"));
    // Reaped: the zombie is gone, without any console line after it ended.
    const std::string proc = "/proc/" + std::to_string(background);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (exists(proc) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(exists(proc)) << "background child " << background << " not reaped";

    kill(loop, SIGKILL);
    safe_waitpid(loop, nullptr, 0);
}

// A console whose reads keep failing (here a pseudo-terminal whose other end was closed, which
// reads EIO) is answered like an empty line after each failure, but rests a second between
// failures instead of spinning, and the other console is served meanwhile.
TEST(CommandLoop, ConsoleWhoseReadsKeepFailingRestsBetweenFailures) {
    constexpr double kScale = 100;  // the rest is 10 ms
    Handset handset(false);
    benchtest::use_handset(handset, kScale);
    auto console = handset.device("/dev/ttyGS0");
    const std::string log_path = handset.real("/data/loop.log");
    auto t0 = std::chrono::steady_clock::now();
    pid_t loop = fork();
    ASSERT_GE(loop, 0);
    if (loop == 0) {
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDERR_FILENO);
        int gone = posix_openpt(O_RDWR | O_NOCTTY);
        if (gone < 0 || grantpt(gone) < 0 || unlockpt(gone) < 0) _exit(1);
        close(open(ptsname(gone), O_RDWR | O_NOCTTY));
        ConsoleEntry consoles[2] = {{gone, "/dev/gone"}, {-1, "/dev/ttyGS0"}};
        consoles[1].fd = open_terminal(consoles[1].device, O_RDWR);
        set_console_mode(consoles[1].fd, PendingInput::kDiscard);
        command_loop(2, consoles);
    }
    auto failures = [&] {
        const std::string log = handset.read("/data/loop.log");
        int n = 0;
        for (size_t at = log.find("trigger -1 bytes\n"); at != std::string::npos;
             at = log.find("trigger -1 bytes\n", at + 1))
            n++;
        return n;
    };
    EXPECT_TRUE(console->expect("Starting ZEL benchcore\r\n\r\nbenchcore> "))
        << console->transcript();
    // Watched again after each rest.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (failures() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    console->send("waitfor modem\n");
    EXPECT_TRUE(console->expect("[OK]\r\nbenchcore> ")) << console->transcript();
    kill(loop, SIGKILL);
    safe_waitpid(loop, nullptr, 0);
    const double handset_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * kScale;
    const int seen = failures();
    EXPECT_GE(seen, 5) << handset.read("/data/loop.log");
    EXPECT_LE(seen, handset_seconds + 2) << "failed reads in " << handset_seconds << " handset seconds";
}

}  // namespace
