// The console loop run in a child process of the test, with consoles the test sets up itself.
#include "shell/command_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <termios.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "common/io.h"
#include "common/spawn.h"
#include "common/tty.h"
#include "common/log_batch.h"
#include "tests/support/in_process.h"
#include "tests/support/station.h"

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
        pid_t background = spawn_program("amix", argv, kBackgroundChild);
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

// The service log of a scripted session keeps its lines and their order: for each line read,
// the loop's own lines, then the table's look-up, then what the command itself logs (here a
// child's line); a relay in between; a failed read at the end. The handlers' addresses vary
// from build to build and are left out of the comparison.
TEST(CommandLoop, ServiceLogOfASessionKeepsItsLinesAndOrder) {
    Handset handset;
    benchtest::use_handset(handset);
    auto console = handset.device("/dev/ttyGS0");
    auto modem = handset.device("/dev/smd0");
    handset.write("/system/bin/note", "#!/bin/sh\necho \"note $1\" >&2\n");
    ASSERT_EQ(chmod(handset.real("/system/bin/note").c_str(), 0755), 0);
    const std::string log_path = handset.real("/data/loop.log");
    // The console that fails at the end: a terminal's master side, whose reads fail once the
    // test closes the last descriptor of its slave. Raw, so nothing written to it echoes back.
    int failing = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(failing, 0);
    ASSERT_EQ(grantpt(failing), 0);
    ASSERT_EQ(unlockpt(failing), 0);
    int failing_slave = open(ptsname(failing), O_RDWR | O_NOCTTY);
    ASSERT_GE(failing_slave, 0);
    termios raw;
    ASSERT_EQ(tcgetattr(failing_slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(failing_slave, TCSANOW, &raw), 0);
    const int console_fd = open_terminal("/dev/ttyGS0", O_RDWR);
    ASSERT_GE(console_fd, 0);
    pid_t loop = fork();
    ASSERT_GE(loop, 0);
    if (loop == 0) {
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDERR_FILENO);
        close(log);
        close(failing_slave);
        set_console_mode(console_fd, PendingInput::kDiscard);
        ConsoleEntry consoles[2] = {{console_fd, "/dev/ttyGS0"}, {failing, "/dev/failing"}};
        command_loop(2, consoles);
    }
    close(console_fd);
    close(failing);

    const std::string prompt = "benchcore> ";
    auto ask = [&](const std::string& line, const std::string& answer) {
        console->send(line + "\n");
        EXPECT_TRUE(console->expect(answer + prompt)) << console->transcript();
    };
    ASSERT_TRUE(console->expect("Starting ZEL benchcore\r\n\r\n" + prompt)) << console->transcript();
    ask("waitfor", "Usage: waitfor [modem|lte|q6|9x15] [retry]\r\n[OK]\r\n");
    ask("nosuch word", "[ERROR] Command not found: nosuch\r\n");
    ask("exec note child", "[OK]\r\n");
    console->send("openmodem\n");
    ASSERT_TRUE(console->expect("[OK]\r\n")) << console->transcript();
    // Once the port is raw the relay runs: a line each way.
    for (int i = 0; i < 500; i++) {
        termios t;
        if (tcgetattr(modem->master(), &t) == 0 && (t.c_lflag & ICANON) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    console->send("AT\n");
    EXPECT_TRUE(modem->expect("AT\r")) << modem->transcript();
    modem->send("OK\r\n");
    EXPECT_TRUE(console->expect("OK\r\n")) << console->transcript();
    // Written by the time the relay runs, not held until it ends.
    EXPECT_NE(handset.read("/data/loop.log").find("find for [openmodem] openmodem"), std::string::npos)
        << handset.read("/data/loop.log");
    console->send("closemodem\n");
    EXPECT_TRUE(console->expect("[OK]\r\n" + prompt)) << console->transcript();
    ask("waitfor modem", "[OK]\r\n");
    // A command answered before its lines are logged still has them written right after its
    // answer, not held until the next console line comes.
    EXPECT_TRUE(handset.wait_file("/data/loop.log", "1: modem\nfind for [waitfor] audiotest "))
        << handset.read("/data/loop.log");
    close(failing_slave);
    EXPECT_TRUE(handset.wait_file("/data/loop.log", "trigger -1 bytes\n")) << handset.read("/data/loop.log");
    kill(loop, SIGKILL);
    safe_waitpid(loop, nullptr, 0);

    std::string log = handset.read("/data/loop.log");
    const std::string failure = "trigger -1 bytes\n";
    log = log.substr(0, log.find(failure) + failure.size());  // its rests repeat it later
    log = std::regex_replace(log, std::regex("0x[0-9a-f]+|\\(nil\\)"), "ADDRESS");
    const std::string c = std::to_string(console_fd), f = std::to_string(failing);
    std::string table;  // the look-up's lines up to the row found
    auto lookup = [&](const std::string& word, bool found) {
        std::string text;
        for (const char* row : {"audiotest", "diag58", "powertest", "opendiag", "openmodem", "opennmea", "exec",
                                "jump", "sysattr", "waitfor", "reboot", "wifitest", "btfmtest", "fmpath1", "fmpath2",
                                "testfm", "testwcn3660", "getmdm9kserial", "fmrouter", "fmpath", "fmaudio"}) {
            text += "find for [" + word + "] " + row + " ADDRESS\n";
            if (found && word == row) break;
        }
        return text;
    };
    const std::string expected = c + " writable\n" + f + " writable\n" +
        "fd " + c + " trigger 8 bytes\n0: waitfor\n" + lookup("waitfor", true) +
        "fd " + c + " trigger 12 bytes\n0: nosuch\n1: word\n" + lookup("nosuch", false) +
        "fd " + c + " trigger 16 bytes\n0: exec\n1: note\n2: child\n" + lookup("exec", true) + "note child\nexec note: wait status 0\n" +
        "fd " + c + " trigger 10 bytes\n0: openmodem\n" + lookup("openmodem", true) +
        "fd " + c + " trigger 14 bytes\n0: waitfor\n1: modem\n" + lookup("waitfor", true) +
        "fd " + f + " trigger -1 bytes\n";
    EXPECT_EQ(log, expected);
}

// The loop's log lines are put together without printf; numbers and addresses must still read
// exactly as printf writes them.
TEST(LogBatch, NumbersAndAddressesReadAsPrintfWritesThem) {
    for (long v : {0L, 7L, -1L, 4096L, LONG_MAX, LONG_MIN}) {
        LogBatch b;
        log_put_int(&b, v);
        char want[32];
        snprintf(want, sizeof want, "%ld", v);
        EXPECT_EQ(std::string(b.text, b.len), want);
    }
    for (uintptr_t v : {uintptr_t{0}, uintptr_t{1}, uintptr_t{0xdeadbeef}, UINTPTR_MAX}) {
        LogBatch b;
        log_put_address(&b, reinterpret_cast<const void*>(v));
        char want[32];
        snprintf(want, sizeof want, "%p", reinterpret_cast<const void*>(v));
        EXPECT_EQ(std::string(b.text, b.len), want);
    }
}


// More lines than the batch holds, by either way of adding them: what it held goes out first,
// so none is dropped and they stay in order.
TEST(LogBatch, MoreThanItHoldsIsWrittenInOrder) {
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/log_batch.XXXXXX";
    const int file = mkstemp(path.data());
    ASSERT_GE(file, 0);
    unlink(path.c_str());
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    LogBatch b;
    std::string want;
    for (int i = 0; i < 300; i++) {
        log_add(&b, "added line %d\n", i);
        want += "added line " + std::to_string(i) + "\n";
    }
    for (int i = 0; i < 600; i++) {
        log_put(&b, "put line ");
        log_put_int(&b, i);
        log_put(&b, "\n");
        want += "put line " + std::to_string(i) + "\n";
    }
    log_flush(&b);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string got(want.size() + 1, '\0');
    got.resize(static_cast<size_t>(std::max<ssize_t>(pread(file, got.data(), got.size(), 0), 0)));
    close(file);
    EXPECT_EQ(got, want);
}

// SIGTERM while the batch is being written (here the write waits on a full pipe): what the
// flush writes is not written again by the SIGTERM path, and nothing is lost.
TEST(LogBatch, SigtermDuringAFlushWritesNoLineTwice) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const int capacity = fcntl(out[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string filler(static_cast<size_t>(capacity), 'f');
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        dup2(out[1], STDERR_FILENO);
        write_full(STDERR_FILENO, filler.data(), filler.size());  // the pipe is full now
        static LogBatch b;
        log_guard(&b);
        for (int i = 0; i < 40; i++) log_add(&b, "line %d\n", i);
        log_flush(&b);  // waits for the reader
        _exit(0);
    }
    close(out[1]);
    // The child waits in its flush once the pipe is full and it is asleep.
    for (;;) {
        int pending = 0;
        ioctl(out[0], FIONREAD, &pending);
        benchtest::ProcStat st;
        if (pending >= capacity && benchtest::proc_stat(child, &st) && st.state == 'S') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGTERM);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::string want = filler;
    for (int i = 0; i < 40; i++) want += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(got, want);
}

}  // namespace

// The command loop on one console (/dev/ttyGS0, already open as console_fd) in a child whose
// service log is log_path; the parent's copy of the console is closed.
static pid_t start_loop_on(int console_fd, const std::string& log_path) {
    pid_t loop = fork();
    if (loop == 0) {
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDERR_FILENO);
        close(log);
        set_console_mode(console_fd, PendingInput::kDiscard);
        ConsoleEntry consoles[1] = {{console_fd, "/dev/ttyGS0"}};
        command_loop(1, consoles);
    }
    close(console_fd);
    return loop;
}

// SIGTERM to the service while a command runs, or right after its answer: the lines logged
// about the command line are in the service log all the same, none held back and lost. A
// command is known to run once the loop has logged its line, which it does before it runs it.
TEST(CommandLoop, SigtermKeepsTheLinesOfTheCommandLine) {
    struct Case {
        const char* line;
        bool answered;  // SIGTERM once the prompt answers the line, else while the command runs
    };
    const Case cases[] = {
        {"waitfor", true}, {"nosuch word", true}, {"diag58", false}, {"waitfor modem retry", false},
        {"getmdm9kserial", false}, {"exec sleepy", false}, {"opendiag", false}, {"fmrouter", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Handset handset;
        benchtest::use_handset(handset);
        auto console = handset.device("/dev/ttyGS0");
        handset.write("/system/bin/sleepy", "#!/bin/sh\nexec sleep 5\n");
        // A modem not up yet: getmdm9kserial sleeps between its looks, logging nothing.
        handset.write("/sys/module/mdm/parameters/debug", std::string(9, '\0'));
        ASSERT_EQ(chmod(handset.real("/system/bin/sleepy").c_str(), 0755), 0);
        const std::string log_path = handset.real("/data/loop.log");
        const int console_fd = open_terminal("/dev/ttyGS0", O_RDWR);
        ASSERT_GE(console_fd, 0);
        pid_t loop = start_loop_on(console_fd, log_path);
        ASSERT_GE(loop, 0);
        const std::string prompt = "benchcore> ";
        ASSERT_TRUE(console->expect(prompt)) << console->transcript();
        console->send(std::string(c.line) + "\n");
        const std::string word = std::string(c.line).substr(0, std::string(c.line).find(' '));
        if (c.answered)
            EXPECT_TRUE(console->expect(prompt)) << console->transcript();
        else
            EXPECT_TRUE(handset.wait_file("/data/loop.log", "find for [" + word + "] " + word + " "));
        kill(loop, SIGTERM);
        int status = 0;
        safe_waitpid(loop, &status, 0);
        // Each once: what the loop wrote out already is not written again by the SIGTERM path.
        // The look-up's lines too, which a command answered first has logged after its answer.
        const std::string log = handset.read("/data/loop.log");
        for (const std::string& text : {std::string(" trigger "), "0: " + word + "\n",
                                        "find for [" + word + "] audiotest "}) {
            size_t seen = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) seen++;
            EXPECT_EQ(seen, 1u) << text << " in:\n" << log;
        }
    }
}

// A station that stops reading stalls the answer to the line being served; SIGTERM to the
// service then must not take that line's log with it: every line it began to answer, and the
// one it was answering when its answer could not go out, is in the service log.
TEST(CommandLoop, SigtermWhileTheAnswerIsStalledKeepsTheLinesOfTheCommandLine) {
    Handset handset;
    benchtest::use_handset(handset);
    auto console = handset.device("/dev/ttyGS0");
    const std::string log_path = handset.real("/data/loop.log");
    const int console_fd = open_terminal("/dev/ttyGS0", O_RDWR);
    ASSERT_GE(console_fd, 0);
    pid_t loop = start_loop_on(console_fd, log_path);
    ASSERT_GE(loop, 0);
    const std::string prompt = "benchcore> ";
    ASSERT_TRUE(console->expect(prompt)) << console->transcript();
    // Lines sent and nothing read until the console's output is full and the loop waits on it.
    const int m = console->master();
    const std::string line = "nosuch " + std::string(200, 'x') + "\n";
    int sent = 0;
    for (; sent < 3000; sent++) {
        pollfd p{m, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0 || write(m, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(loop, SIGTERM);
    int status = 0;
    safe_waitpid(loop, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    std::string out;
    char buf[65536];
    for (pollfd p{m, POLLIN, 0}; poll(&p, 1, 200) > 0;) {
        ssize_t n = read(m, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = "Command not found: nosuch";
    size_t answers = 0, last = std::string::npos;
    for (size_t at = 0; (at = out.find(answer, at)) != std::string::npos; last = at++) answers++;
    ASSERT_LT(answers, static_cast<size_t>(sent)) << "the loop never waited on the console";
    // After a whole answer and its prompt the loop was stalled answering the next line.
    const bool next_begun = last != std::string::npos && out.find(prompt, last) != std::string::npos;
    const std::string log = handset.read("/data/loop.log");
    size_t logged = 0;
    for (size_t at = 0; (at = log.find(" trigger 208 bytes\n", at)) != std::string::npos; at++) logged++;
    EXPECT_GE(logged, answers + (next_begun ? 1 : 0)) << "answers begun: " << answers;
    // Each with the whole of its look-up, the line stalled on too: the look-up was done before
    // the answer began, and its lines are logged after it.
    size_t looked = 0;
    for (size_t at = 0; (at = log.find("find for [nosuch] fmaudio ", at)) != std::string::npos; at++) looked++;
    EXPECT_EQ(looked, logged) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
}
