// The console loop run in a child process of the test, with consoles the test sets up itself.
#include "shell/command_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/io.h"
#include "common/spawn.h"
#include "shell/device_helpers.h"
#include "tests/support/in_process.h"

namespace {

using benchtest::Handset;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A console whose descriptor was closed behind the loop's back makes select fail: the loop
// drops it with a log line and serves the others instead of spinning. A child the service
// left running in the background is collected by the loop once it ends.
TEST(CommandLoop, DropsABadConsoleAndReapsBackgroundChildren) {
    Handset handset(false);
    benchtest::use_handset(handset);
    auto console = handset.device("/dev/ttyGS0");
    const std::string log_path = handset.real("/data/loop.log");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t loop = fork();
    ASSERT_GE(loop, 0);
    if (loop == 0) {
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDERR_FILENO);
        close(200);
        ConsoleEntry consoles[2] = {{200, "/dev/bad"}, {-1, "/dev/ttyGS0"}};
        consoles[1].fd = open_terminal("/dev/ttyGS0", O_RDWR);
        set_console_mode(consoles[1].fd, PendingInput::kDiscard);
        char a0[] = "amix";
        char* argv[] = {a0, nullptr};
        pid_t background = spawn_background("amix", argv, nullptr);
        write_full(report[1], &background, sizeof background);
        command_loop(2, consoles);
    }
    close(report[1]);
    pid_t background = -1;
    ASSERT_EQ(read_full(report[0], &background, sizeof background), static_cast<ssize_t>(sizeof background));
    close(report[0]);

    EXPECT_TRUE(console->expect("Starting ZEL benchcore\r\n\r\nbenchcore> ")) << console->transcript();
    console->send("waitfor modem\n");
    EXPECT_TRUE(console->expect("[OK]\r\nbenchcore> ")) << console->transcript();
    EXPECT_TRUE(handset.wait_file("/data/loop.log", "200:/dev/bad dropped: Bad file descriptor\n"))
        << handset.read("/data/loop.log");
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

}  // namespace
