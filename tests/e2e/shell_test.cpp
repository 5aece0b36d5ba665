// The console service as a station sees it: real benchd processes on pseudo-terminal consoles
// of a simulated handset.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/station.h"

namespace {

using namespace benchtest;

const std::string kUsage = crlf("Usage: waitfor [modem|lte|q6|9x15] [retry]\n");

// Changes the terminal settings of a console from the station's side.
void change_mode(const PtyPeer& console, void (*change)(termios*)) {
    int fd = open(console.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    change(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    close(fd);
}

termios mode_of(const PtyPeer& console) {
    termios t{};
    int fd = open(console.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    return t;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

// The open-file flags of a descriptor of a running process, from /proc; -1 when unreadable.
long fd_flags(pid_t pid, int fd) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("flags:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 8);
    return -1;
}

// Waits until the file stops growing for a while (a program that has done all it can for now).
void wait_until_quiet(const Handset& handset, const std::string& path) {
    size_t last = handset.read(path).size();
    auto quiet_since = std::chrono::steady_clock::now();
    auto deadline = quiet_since + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t now = handset.read(path).size();
        if (now != last) {
            last = now;
            quiet_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(300)) {
            return;
        }
    }
}

bool under_emulator() {
#ifdef BENCHSIM_EXEC_WRAPPER
    return true;
#else
    return false;
#endif
}

class Shell : public testing::Test {
protected:
    Process start_service(std::vector<std::string> args) {
        return handset.start("benchd", args);
    }
    // A console, the service on it, and the greeting seen.
    Process serve(PtyPeer& console, const std::string& path) {
        Process p = start_service({"-i", "-t", path});
        EXPECT_TRUE(console.expect(kGreeting)) << console.transcript();
        return p;
    }
    // A station on one of the test's consoles.
    Station on(PtyPeer& console) { return Station(handset, console); }

    Handset handset;
};

TEST_F(Shell, GreetsAndAnswers) {
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    EXPECT_EQ(on(*console).ask("waitfor"), kUsage + kOk);
    EXPECT_EQ(on(*console).ask("waitfor modem 3"), kOk);
    EXPECT_EQ(on(*console).ask("nosuch arg"), crlf("[ERROR] Command not found: nosuch\n"));
    EXPECT_EQ(on(*console).ask(""), "");
    EXPECT_EQ(on(*console).ask(" \t  "), "");
    EXPECT_EQ(on(*console).ask("Waitfor"), crlf("[ERROR] Command not found: Waitfor\n"));

    std::string log = handset.log();
    EXPECT_NE(log.find("open /dev/ttyGS0 as 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Dup 3 to stdout\n3 writable\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fd 3 trigger 16 bytes\n0: waitfor\n1: modem\n2: 3\n"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("find for \\[waitfor\\] waitfor 0x[0-9a-f]+\n")))
        << log;
}

TEST_F(Shell, FailingCommandPrintsErrnoLine) {
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    EXPECT_EQ(on(*console).ask("getmdm9kserial"),
              crlf("Failed to open file /sys/module/mdm/parameters/debug\n"
                   "[ERROR] Errno: -1 No such file or directory\n"));
    handset.write("/sys/module/mdm/parameters/debug", "SN1234567890");
    EXPECT_EQ(on(*console).ask("getmdm9kserial"), "SN1234567" + kOk);
}

TEST_F(Shell, ActiveConsoleFollowsTheLastLine) {
    auto first = handset.device("/dev/ttyGS0");
    auto second = handset.device("/dev/ttyHSL0");
    Process p = start_service({"-t", "/dev/ttyGS0", "-i", "-t", "/dev/ttyHSL0"});
    ASSERT_TRUE(first->expect(kGreeting));
    ASSERT_TRUE(second->expect(kGreeting));

    EXPECT_EQ(on(*second).ask("waitfor"), kUsage + kOk);
    EXPECT_EQ(on(*first).sync(), "");
    EXPECT_EQ(on(*first).ask("waitfor"), kUsage + kOk);
    EXPECT_EQ(on(*second).sync(), "");
    EXPECT_EQ(on(*second).ask("nosuch"), crlf("[ERROR] Command not found: nosuch\n"));
    EXPECT_EQ(on(*first).sync(), "");
}

TEST_F(Shell, EndOfFileReopensTheConsoleInTheLineMode) {
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    // The station's side leaves the line without CR mapping and echo; end of file still works.
    change_mode(*console, [](termios* t) { t->c_iflag = 0; t->c_lflag = ICANON; });
    console->send("\x04");  // end of file at the start of a line
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "fd 3 trigger 0 bytes\n3:/dev/ttyGS0 closed\n"));
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "open 3:/dev/ttyGS0\n")) << handset.log();
    termios t = mode_of(*console);
    EXPECT_EQ(t.c_iflag, 0x100u);
    EXPECT_EQ(t.c_oflag, 0x5u);
    EXPECT_EQ(t.c_cflag, 0x18B2u);
    EXPECT_EQ(t.c_lflag, 0x8A3Au);
    EXPECT_EQ(on(*console).sync(), "") << "the reopened console is given nothing unasked";
    // A carriage return ends the line again and is echoed as the line feed it became.
    console->send("waitfor\r");
    EXPECT_TRUE(console->expect(crlf("waitfor\n") + kUsage + kOk + kPrompt)) << console->transcript();
}

// A station that sends lines faster than it reads the answers, on a console reopened after a
// hang-up: every byte of every answer arrives once it reads.
TEST_F(Shell, ReopenedConsoleLosesNoOutput) {
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    console->send("\x04");
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "open 3:/dev/ttyGS0\n")) << handset.log();
    // Echoes of the lines sent ahead would interleave with the answers (and the kernel may
    // drop echoes it cannot place): without echo the console carries the service's bytes only.
    change_mode(*console, [](termios* t) { t->c_lflag &= ~static_cast<tcflag_t>(ECHO); });
    constexpr int kLines = 400;
    std::string lines;
    for (int i = 0; i < kLines; i++) lines += "waitfor\n";
    console->send(lines);
    wait_until_quiet(handset, "/data/benchd.log");  // the station reads only now
    const std::string answer = kUsage + kOk + kPrompt;
    int got = 0;
    while (got < kLines && console->expect(answer, 10000)) got++;
    EXPECT_EQ(got, kLines) << console->unread().size() << " bytes left";
    EXPECT_EQ(on(*console).sync(), "");
    wait_until_quiet(handset, "/data/benchd.log");  // a line's log follows its answer
    EXPECT_EQ(count_of(handset.log(), "0: waitfor\n"), kLines);
}

// Output waits for a slow station, but not for one that is gone: a hang-up while the service
// waits to write ends the wait, and the other consoles are served again.
TEST_F(Shell, HangUpEndsAWaitForTheStation) {
    auto slow = handset.device("/dev/ttyGS0");
    auto other = handset.device("/dev/ttyHSL0");
    Process p = start_service({"-i", "-t", "/dev/ttyGS0", "-t", "/dev/ttyHSL0"});
    ASSERT_TRUE(slow->expect(kGreeting));
    ASSERT_TRUE(other->expect(kGreeting));
    change_mode(*slow, [](termios* t) { t->c_lflag &= ~static_cast<tcflag_t>(ECHO); });
    std::string lines;
    for (int i = 0; i < 400; i++) lines += "waitfor\n";
    slow->send(lines);
    wait_until_quiet(handset, "/data/benchd.log");  // stuck writing to the slow station
    slow->hang_up();
    EXPECT_EQ(on(*other).ask("waitfor"), kUsage + kOk);
    EXPECT_TRUE(p.running());
}

// The same device given twice: a line is read on one descriptor, and the other, which select
// also reported, must not hold the loop until the next line.
TEST_F(Shell, SameDeviceTwiceDoesNotStallTheOthers) {
    auto twice = handset.device("/dev/ttyGS0");
    auto other = handset.device("/dev/ttyHSL0");
    Process p = start_service({"-t", "/dev/ttyGS0", "-t", "/dev/ttyGS0", "-t", "/dev/ttyHSL0", "-i"});
    ASSERT_TRUE(other->expect(kGreeting)) << other->transcript();
    ASSERT_TRUE(twice->expect(kGreeting));
    EXPECT_EQ(on(*twice).ask("waitfor modem"), kOk);
    EXPECT_EQ(on(*other).ask("waitfor"), kUsage + kOk);
    EXPECT_EQ(on(*twice).ask("waitfor"), kUsage + kOk);
    EXPECT_EQ(on(*other).ask("waitfor"), kUsage + kOk);
}

// An unplugged line keeps reading end of file: its console waits its second before each
// reopen, and the others are served during that second.
TEST(Unplugged, OtherConsolesAreServedDuringThePause) {
    Handset handset(true, 1);  // the real second, so the pause is long enough to be seen
    auto console = handset.device("/dev/ttyGS0");
    handset.write("/dev/ttyUSB0", "");  // opens, and every read is end of file
    Process p = handset.start("benchd", {"-i", "-t", "/dev/ttyGS0", "-t", "/dev/ttyUSB0"});
    ASSERT_TRUE(console->expect(kGreeting)) << handset.log();
    const std::string closed = "4:/dev/ttyUSB0 closed\n";
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", closed, 10000)) << handset.log();
    console->send("waitfor\n");
    ASSERT_TRUE(console->expect(kUsage + kOk + kPrompt, 10000)) << console->transcript();
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "open 4:/dev/ttyUSB0\n", 10000));
    const std::string log = handset.log();
    size_t served = log.find("\n0: waitfor\n");
    ASSERT_NE(served, std::string::npos) << log;
    size_t pause = log.rfind(closed, served);
    ASSERT_NE(pause, std::string::npos) << log;
    EXPECT_EQ(log.find("open 4:/dev/ttyUSB0\n", pause), log.find("open 4:/dev/ttyUSB0\n", served))
        << "the line waited for the unplugged console's pause:\n" << log;
}

// Started as init starts it, in a session of its own: no console it opens may become its
// controlling terminal, or the hang-up would kill it with SIGHUP.
TEST_F(Shell, HungUpConsoleLeavesTheOthersServed) {
    auto first = handset.device("/dev/ttyGS0");
    auto second = handset.device("/dev/ttyHSL0");
    StartOptions opts;
    opts.session_leader = true;
    Process p = handset.start("benchd", {"-i", "-t", "/dev/ttyGS0", "-t", "/dev/ttyHSL0"}, opts);
    ASSERT_TRUE(first->expect(kGreeting));
    ASSERT_TRUE(second->expect(kGreeting));
    EXPECT_EQ(on(*first).ask("waitfor"), kUsage + kOk);
    first->hang_up();
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "open -1:/dev/ttyGS0\n")) << handset.log();
    EXPECT_EQ(on(*second).ask("waitfor"), kUsage + kOk);
    EXPECT_TRUE(p.running());
}

// A station that unplugs and plugs in again gets a new line behind the same path: the service
// must answer on the new one, even when the reopened descriptor has the old number.
TEST(Reconnect, AnswersOnTheNewLine) {
    Handset handset(true, 10);  // the reopen waits 100 ms: time to plug in again
    auto old_line = handset.device("/dev/ttyGS0");
    Process p = handset.start("benchd", {"-i", "-t", "/dev/ttyGS0"});
    ASSERT_TRUE(old_line->expect(kGreeting));
    old_line->send("waitfor\n");
    ASSERT_TRUE(old_line->expect(kOk + kPrompt));
    old_line->hang_up();
    auto new_line = handset.device("/dev/ttyGS0");
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "open 3:/dev/ttyGS0\n")) << handset.log();
    new_line->send("waitfor\n");
    EXPECT_TRUE(new_line->expect(kUsage + kOk + kPrompt)) << new_line->transcript();
}

TEST_F(Shell, OnlyFifteenWordsReachTheCommand) {
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    std::string line = "waitfor";
    for (int i = 1; i < 20; i++) line += " a" + std::to_string(i);
    EXPECT_EQ(on(*console).ask(line), kOk);
    // A line's log follows its answer.
    EXPECT_TRUE(handset.wait_file("/data/benchd.log", "\n14: a14\nfind for")) << handset.log();
    std::string log = handset.log();
    EXPECT_EQ(log.find("15: a15"), std::string::npos) << log;
}

TEST_F(Shell, LongLinesComeInPiecesOf256) {
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    console->send(std::string(300, 'x') + "\n");
    // The first 256 bytes hold no separator, so no word: just a prompt. The rest is a word.
    ASSERT_TRUE(console->expect(kPrompt));
    EXPECT_TRUE(console->expect(crlf("[ERROR] Command not found: " + std::string(44, 'x') + "\n") + kPrompt));
}

TEST_F(Shell, SurvivesEveryByteValue) {
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    std::string bytes;
    for (int c = 0; c < 256; c++) {
        // End of file, line kill, word erase and literal-next would only edit the line.
        if (c == 0x04 || c == 0x15 || c == 0x17 || c == 0x16) continue;
        bytes += static_cast<char>(c);
    }
    console->send(bytes + "\n" + bytes + " x\n");
    on(*console).sync();  // every line of them answered
    EXPECT_EQ(on(*console).ask("waitfor"), kUsage + kOk);
    EXPECT_TRUE(p.running());
}

TEST_F(Shell, CarriageReturnStaysWhereTheLineModeWasNotSet) {
    // The inherited standard input is served as it is: this one does not map CR to LF.
    auto tty = Handset::pty();
    int slave = open(tty->slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t;
    tcgetattr(slave, &t);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = ICANON;
    tcsetattr(slave, TCSANOW, &t);
    StartOptions opts;
    opts.stdin_fd = slave;
    opts.stdout_fd = slave;
    Process p = handset.start("benchd", {"-i"}, opts);
    close(slave);
    ASSERT_TRUE(tty->expect("Starting ZEL benchcore\n\nbenchcore> ")) << tty->transcript();
    tty->send("waitfor\r\n");
    EXPECT_TRUE(tty->expect("[ERROR] Command not found: waitfor\r\nbenchcore> ")) << tty->transcript();
    tty->send("waitfor\n");
    EXPECT_TRUE(tty->expect("Usage: waitfor [modem|lte|q6|9x15] [retry]\n[OK]\nbenchcore> "));
    EXPECT_TRUE(handset.log_has("Dup 0 to stdout\n0 writable\n")) << handset.log();
}

TEST_F(Shell, LogPathInEitherOrder) {
    for (bool log_first : {true, false}) {
        auto console = handset.device("/dev/ttyGS0");
        std::vector<std::string> args = log_first
            ? std::vector<std::string>{"-l", "/data/other.log", "-i", "-t", "/dev/ttyGS0"}
            : std::vector<std::string>{"-i", "-t", "/dev/ttyGS0", "-l", "/data/other.log"};
        Process p = start_service(args);
        ASSERT_TRUE(console->expect(kGreeting)) << log_first;
        EXPECT_EQ(on(*console).ask("waitfor"), kUsage + kOk);
        std::string other = handset.read("/data/other.log");
        EXPECT_NE(other.find("Dup 3 to stdout\n"), std::string::npos) << other;
        // A line's log follows its answer.
        EXPECT_TRUE(handset.wait_file("/data/other.log", "0: waitfor\n")) << handset.read("/data/other.log");
        EXPECT_NE(handset.log().find("open /dev/ttyGS0 as 3\n"), std::string::npos);
        p.kill();
        p.wait();
    }
}

// A log that cannot be opened loses its lines: they reach neither an earlier log, nor the
// standard error the service was started with, nor any console.
TEST_F(Shell, LogThatCannotBeOpenedIsLostQuietly) {
    struct Case {
        const char* name;
        bool service_log_blocked;                 // /data/benchd.log is a directory
        std::vector<std::string> log_option;
    } cases[] = {
        {"named_log", false, {"-l", "/nonexistent/dir/x.log"}},
        {"service_log", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handset handset;
        if (c.service_log_blocked) {
            ASSERT_EQ(mkdir(handset.real("/data/benchd.log").c_str(), 0755), 0);
        }
        auto first = handset.device("/dev/ttyGS0");
        auto second = handset.device("/dev/ttyHSL0");
        std::vector<std::string> args = c.log_option;
        for (const char* a : {"-i", "-t", "/dev/ttyGS0", "-t", "/dev/ttyHSL0"}) args.push_back(a);
        Process p = handset.start("benchd", args);
        ASSERT_TRUE(first->expect(kGreeting));
        ASSERT_TRUE(second->expect(kGreeting));
        EXPECT_EQ(on(*first).ask("waitfor"), kUsage + kOk);
        EXPECT_EQ(on(*second).ask("waitfor"), kUsage + kOk);
        // A reopen must not land on the log's descriptor either. Nothing in a log tells when
        // it happened: a line sent too early is discarded by the set-up, so ask again.
        second->send("\x04");
        bool answered = false;
        for (int i = 0; i < 100 && !answered; i++) {
            second->send("waitfor modem\n");
            answered = second->expect(kOk + kPrompt, 100);
        }
        EXPECT_TRUE(answered) << second->transcript();
        for (const PtyPeer* console : {first.get(), second.get()}) {
            const std::string& seen = console->transcript();
            for (const char* line : {"writable", "trigger", "find for", "Dup ", "closed", "open "})
                EXPECT_EQ(seen.find(line), std::string::npos) << line << " in " << seen;
        }
        p.kill();
        p.wait();
        EXPECT_EQ(p.err(), "");
        if (!c.service_log_blocked) {
            std::string log = handset.log();
            EXPECT_NE(log.find("open /dev/ttyHSL0 as 4\n"), std::string::npos) << log;
            EXPECT_EQ(log.find("Dup "), std::string::npos) << log;
            EXPECT_EQ(log.find("trigger"), std::string::npos) << log;
        }
    }
}

// Input that waits on a console when the service sets it up is a station's leftover: it is
// discarded, not run.
TEST_F(Shell, SetUpDiscardsPendingInput) {
    auto console = handset.device("/dev/ttyGS0");
    console->send("nosuch\n");
    // The echo shows the line has reached the console's input queue: the kernel hands bytes
    // from one end to the other a moment after the write, and a line still on its way when
    // the service sets the console up would arrive after the flush.
    ASSERT_TRUE(console->expect("nosuch")) << console->transcript();
    Process p = serve(*console, "/dev/ttyGS0");
    EXPECT_EQ(on(*console).ask("waitfor"), kUsage + kOk);
    EXPECT_EQ(console->transcript().find("not found"), std::string::npos) << console->transcript();
}

// A console that cannot take output within the second of the greeting gets no banner, and it
// does not hold the greeting of the others.
TEST_F(Shell, FullConsoleGetsNoBanner) {
    auto full = handset.device("/dev/ttyGS0");
    auto other = handset.device("/dev/ttyHSL0");
    int fd = open(full->slave().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::string filler(256, '.');
    size_t filled = 0;
    // The kernel moves what was written on to the other end's buffer a moment later, which
    // makes room again: filled means that a while after the last write there is still none.
    for (size_t round = 1; round > 0;) {
        round = 0;
        for (;;) {
            ssize_t n = write(fd, filler.data(), filler.size());
            if (n <= 0) break;
            round += static_cast<size_t>(n);
        }
        ASSERT_EQ(errno, EAGAIN);
        filled += round;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
    Process p = start_service({"-i", "-t", "/dev/ttyGS0", "-t", "/dev/ttyHSL0"});
    ASSERT_TRUE(other->expect(kGreeting)) << handset.log();
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "4 writable\n")) << handset.log();
    EXPECT_EQ(on(*full).sync().size(), filled);  // the filler, and no banner after it
    EXPECT_EQ(handset.log().find("3 writable"), std::string::npos) << handset.log();
    EXPECT_EQ(on(*full).ask("waitfor"), kUsage + kOk);
    EXPECT_EQ(full->transcript().find("Starting"), std::string::npos);
}

// Consoles, the log and whatever else the service holds are close-on-exec, so a child left
// running holds none of them; descriptors 0 to 2 are for children and stay inheritable.
TEST_F(Shell, DescriptorsAreCloseOnExec) {
    if (under_emulator()) GTEST_SKIP() << "the descriptors under qemu are qemu's";
    auto first = handset.device("/dev/ttyGS0");
    auto second = handset.device("/dev/ttyHSL0");
    Process p = start_service({"-i", "-t", "/dev/ttyGS0", "-t", "/dev/ttyHSL0"});
    ASSERT_TRUE(first->expect(kGreeting));
    ASSERT_TRUE(second->expect(kGreeting));
    second->send("\x04");
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "open 4:/dev/ttyHSL0\n")) << handset.log();
    EXPECT_EQ(on(*second).ask("waitfor"), kUsage + kOk);
    for (int fd = 0; fd < 64; fd++) {
        long flags = fd_flags(p.pid(), fd);
        if (flags < 0) continue;
        EXPECT_EQ((flags & O_CLOEXEC) != 0, fd > 2) << "fd " << fd << " flags " << std::oct << flags;
        if (fd == 1 || fd == 4) {
            EXPECT_EQ(flags & O_NONBLOCK, 0) << "fd " << fd;
        }
    }
}

// Started with nothing on descriptors 0 to 2, every console is still a console: none lands on
// a descriptor that the duplication onto 0 and 1 would replace.
TEST_F(Shell, StartedWithStandardDescriptorsClosed) {
    auto first = handset.device("/dev/ttyGS0");
    auto second = handset.device("/dev/ttyHSL0");
    StartOptions opts;
    opts.close_standard = true;
    Process p = handset.start("benchd", {"-i", "-t", "/dev/ttyGS0", "-t", "/dev/ttyHSL0"}, opts);
    ASSERT_TRUE(first->expect(kGreeting)) << handset.log();
    ASSERT_TRUE(second->expect(kGreeting)) << handset.log();
    EXPECT_EQ(on(*second).ask("waitfor"), kUsage + kOk);
    EXPECT_EQ(on(*first).ask("waitfor"), kUsage + kOk);
    EXPECT_TRUE(handset.log_has("open /dev/ttyGS0 as 3\nopen /dev/ttyHSL0 as 4\n")) << handset.log();
}

// SIGPIPE is ignored (a station gone is an error, not death); SIGCHLD is not, so that waits
// for a child by its pid work, here and in programs that replace the service.
TEST_F(Shell, SignalDispositions) {
    if (under_emulator()) GTEST_SKIP() << "qemu keeps the guest's dispositions to itself";
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    std::ifstream in("/proc/" + std::to_string(p.pid()) + "/status");
    unsigned long long ignored = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigIgn:", 0) == 0) ignored = strtoull(line.c_str() + 7, nullptr, 16);
    EXPECT_NE(ignored & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0u);
}

TEST_F(Shell, FiveDevicesFourConsoles) {
    std::vector<std::unique_ptr<PtyPeer>> ttys;
    std::vector<std::string> args = {"-i"};
    for (int i = 0; i < 5; i++) {
        std::string path = "/dev/ttyS" + std::to_string(i);
        ttys.push_back(handset.device(path));
        args.push_back("-t");
        args.push_back(path);
    }
    Process p = start_service(args);
    for (int i = 0; i < 4; i++) EXPECT_TRUE(ttys[static_cast<size_t>(i)]->expect(kGreeting)) << i;
    EXPECT_EQ(on(*ttys[3]).ask("waitfor"), kUsage + kOk);
    ttys[4]->send("waitfor\n");
    // A console nobody serves answers nothing, which only a while of silence shows.
    EXPECT_EQ(ttys[4]->drain(100).find("benchcore>"), std::string::npos);
    std::string log = handset.log();
    for (int i = 0; i < 5; i++)
        EXPECT_NE(log.find("open /dev/ttyS" + std::to_string(i) + " as " + std::to_string(3 + i) + "\n"),
                  std::string::npos) << log;
    EXPECT_EQ(log.find("7 writable"), std::string::npos);
}

TEST_F(Shell, MissingDeviceFallsBackToStandardInput) {
    auto tty = Handset::pty();
    int slave = open(tty->slave().c_str(), O_RDWR | O_NOCTTY);
    StartOptions opts;
    opts.stdin_fd = slave;
    opts.stdout_fd = slave;
    // A command word after -i is not run: the service starts instead.
    Process p = handset.start("benchd", {"-t", "/dev/nothere", "-i", "getmdm9kserial"}, opts);
    close(slave);
    ASSERT_TRUE(tty->expect(kGreeting)) << tty->transcript();
    EXPECT_EQ(tty->transcript().find("Failed to open"), std::string::npos);
    EXPECT_TRUE(handset.log_has("open /dev/nothere fail\nDup 0 to stdout\n")) << handset.log();
    // The inherited console is known by the path it would be reopened with.
    tty->send("\x04");
    EXPECT_TRUE(handset.wait_file("/data/benchd.log", "0:/dev/tty closed\n")) << handset.log();
}

struct BootCase {
    const char* name;
    const char* cmdline;
    bool no_match_logged;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class BootMode : public Shell, public testing::WithParamInterface<BootCase> {};

TEST_P(BootMode, RunsBeforeTheFirstPrompt) {
    if (GetParam().cmdline != nullptr)
        handset.write("/proc/cmdline", GetParam().cmdline);
    else
        ASSERT_EQ(unlink(handset.real("/proc/cmdline").c_str()), 0);  // cannot be opened
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    EXPECT_EQ(on(*console).ask("waitfor"), kUsage + kOk);
    EXPECT_EQ(handset.log_has("No default mode matches\n"), GetParam().no_match_logged) << handset.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootMode,
    testing::Values(BootCase{"no_key", "console=ttyHSL0 androidboot.mode=normal\n", false},
                    BootCase{"other_value", "androidboot.mode=benchcore:ffbm quiet\n", true},
                    BootCase{"short_value", "androidboot.mode=benchcore:diag5", true},
                    BootCase{"no_cmdline", nullptr, false}),
    [](const testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

// The boot mode diag58 runs the diag58 mode before the first prompt. On a handset without the
// 9k modem it announces itself and restarts the handset at once, so no prompt ever comes.
// (What the key selects is also checked where it is parsed, without running the mode.)
TEST_F(Shell, BootModeDiag58RunsTheMode) {
    if (access(benchtest::bin_path("diag58").c_str(), F_OK) != 0)
        GTEST_SKIP() << "the diag58 command is not built into this benchcore yet";
    handset.write("/proc/cmdline", "x androidboot.mode=benchcore:diag58_lte y\n");
    auto console = handset.device("/dev/ttyGS0");
    Process p = start_service({"-i", "-t", "/dev/ttyGS0"});
    EXPECT_TRUE(handset.wait_event("setprop ctl.stop port-bridge")) << handset.log();
    EXPECT_TRUE(console->expect(crlf("Enter diag58 mode\nWaiting modem ready\n"))) << console->transcript();
    EXPECT_TRUE(handset.wait_event("reboot restart"));
    EXPECT_EQ(console->transcript().find("Starting ZEL benchcore"), std::string::npos);
    EXPECT_FALSE(handset.log_has("No default mode matches")) << handset.log();
}

// The one-shot and direct modes.
struct RunCase {
    const char* name;
    std::string program;  // in bin/
    std::vector<std::string> args;
    int status;
    std::string out_after_hello;  // what follows the Hello World lines
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class OneShot : public testing::TestWithParam<RunCase> {};

TEST_P(OneShot, ExitsWithTheResult) {
    Handset handset;
    handset.write("/data/benchd.log", "stale log of an earlier run\n");
    const RunCase& c = GetParam();
    auto r = handset.run(c.program, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string exe = benchtest::bin_path(c.program);
    std::string hello = "Hello World (" + exe + ")\n0: " + exe + "\n";
    for (size_t i = 0; i < c.args.size(); i++) hello += std::to_string(i + 1) + ": " + c.args[i] + "\n";
    EXPECT_EQ(r.out, hello + c.out_after_hello);
    EXPECT_EQ(handset.log().find("stale"), std::string::npos);  // truncated in every mode
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneShot,
    testing::Values(
        RunCase{"benchd_runs_the_words", "benchd", {"waitfor"}, 0,
                "Usage: waitfor [modem|lte|q6|9x15] [retry]\n"},
        RunCase{"benchd_passes_the_rest", "benchd", {"-l", "/data/x.log", "waitfor", "lte", "-i"}, 0, ""},
        RunCase{"failure_is_255", "benchd", {"getmdm9kserial"}, 255,
                "Failed to open file /sys/module/mdm/parameters/debug\n"},
        RunCase{"no_words", "benchd", {}, 0, ""},
        RunCase{"not_a_command", "benchd", {"nosuch", "x"}, 0, ""},
        RunCase{"dangling_option", "benchd", {"-t"}, 0, ""},
        RunCase{"direct_under_a_link", "waitfor", {}, 0,
                "Usage: waitfor [modem|lte|q6|9x15] [retry]\n"},
        RunCase{"direct_with_arguments", "waitfor", {"modem", "3"}, 0, ""},
        RunCase{"direct_failure", "getmdm9kserial", {}, 255,
                "Failed to open file /sys/module/mdm/parameters/debug\n"}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// The lines about one console line can be more than the loop's batch holds (a long word is
// logged with each of the 21 rows compared): none is dropped, and they stay in order.
TEST_F(Shell, EveryLineAboutALongLineIsLogged) {
    auto console = handset.device("/dev/ttyGS0");
    Process service = serve(*console, "/dev/ttyGS0");
    Station station = on(*console);
    const std::string word(240, 'w');
    EXPECT_EQ(station.ask(word), crlf("[ERROR] Command not found: " + word + "\n"));
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "find for [" + word + "] fmaudio ")) << station.log();
    const std::string log = station.log();
    EXPECT_EQ(count_of(log, "find for [" + word + "] "), 21) << log;
    EXPECT_LT(log.find("0: " + word + "\n"), log.find("find for [" + word + "] audiotest ")) << log;
}

// A one-shot run truncates the log the console service is writing (every mode does); the
// service's next lines then follow what the file holds, with no hole of NUL bytes where its
// old offset was.
TEST_F(Shell, OneShotRunBesideTheServiceLeavesNoHoleInItsLog) {
    auto console = handset.device("/dev/ttyGS0");
    Process service = serve(*console, "/dev/ttyGS0");
    Station station = on(*console);
    for (int i = 0; i < 20; i++) station.ask("nosuch " + std::to_string(i));
    // The service logs a command just after its answer: wait for the last one's line, so the
    // one-shot run below starts on a log that ends where the service's next line will go.
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "0: nosuch\n1: 19\n")) << station.log();
    auto r = handset.run("waitfor", {"lte"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(station.ask("nosuch after"), crlf("[ERROR] Command not found: nosuch\n"));
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "1: after\n")) << station.log();
    const std::string log = station.log();
    EXPECT_EQ(log.find('\0'), std::string::npos) << log.size() << " bytes";
    EXPECT_EQ(log.find("1: 19\n"), std::string::npos) << "not truncated: " << log;
}

TEST(Direct, UnknownNameExitsZeroSilently) {
    Handset handset;
    std::string link = handset.root() + "/nosuchcmd";
    ASSERT_EQ(symlink(benchtest::bin_path("benchcore").c_str(), link.c_str()), 0);
    auto r = handset.run(link, {"a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Hello World (" + link + ")\n0: " + link + "\n1: a\n");
}

TEST(Simulation, MissingRootIsAClearError) {
    Handset handset(false);
    StartOptions opts;
    opts.with_root = false;
    auto r = handset.run("benchd", {"waitfor"}, 10000, opts);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("BENCHSIM_ROOT is not set"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
