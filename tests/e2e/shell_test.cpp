// The console service as a station sees it: real benchd processes on pseudo-terminal consoles
// of a simulated handset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using benchtest::Handset;
using benchtest::Process;
using benchtest::PtyPeer;
using benchtest::StartOptions;

// What a console in the line mode shows for text that the program writes: ONLCR makes every
// line feed a carriage return and a line feed.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const std::string kGreeting = crlf("Starting ZEL benchcore\n\n") + "benchcore> ";
const std::string kPrompt = "benchcore> ";
const std::string kUsage = crlf("Usage: waitfor [modem|lte|q6|9x15] [retry]\n");
const std::string kOk = crlf("[OK]\n");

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
    // Sends a line and waits for the answer up to the next prompt; returns what came between
    // the echo of the line and the prompt.
    std::string ask(PtyPeer& console, const std::string& line) {
        console.send(line + "\n");
        EXPECT_TRUE(console.expect(crlf(line + "\n"))) << console.transcript();
        size_t from = console.position();
        EXPECT_TRUE(console.expect(kPrompt)) << console.transcript();
        size_t to = console.position() - kPrompt.size();
        return to >= from ? console.transcript().substr(from, to - from) : std::string();
    }
    bool log_has(const std::string& text) { return handset.log().find(text) != std::string::npos; }

    Handset handset;
};

TEST_F(Shell, GreetsAndAnswers) {
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    EXPECT_EQ(ask(*console, "waitfor"), kUsage + kOk);
    EXPECT_EQ(ask(*console, "waitfor modem 3"), kOk);
    EXPECT_EQ(ask(*console, "nosuch arg"), crlf("[ERROR] Command not found: nosuch\n"));
    EXPECT_EQ(ask(*console, ""), "");
    EXPECT_EQ(ask(*console, " \t  "), "");
    EXPECT_EQ(ask(*console, "Waitfor"), crlf("[ERROR] Command not found: Waitfor\n"));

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
    EXPECT_EQ(ask(*console, "getmdm9kserial"),
              crlf("Failed to open file /sys/module/mdm/parameters/debug\n"
                   "[ERROR] Errno: -1 No such file or directory\n"));
    handset.write("/sys/module/mdm/parameters/debug", "SN1234567890");
    EXPECT_EQ(ask(*console, "getmdm9kserial"), "SN1234567" + kOk);
}

TEST_F(Shell, ActiveConsoleFollowsTheLastLine) {
    auto first = handset.device("/dev/ttyGS0");
    auto second = handset.device("/dev/ttyHSL0");
    Process p = start_service({"-t", "/dev/ttyGS0", "-i", "-t", "/dev/ttyHSL0"});
    ASSERT_TRUE(first->expect(kGreeting));
    ASSERT_TRUE(second->expect(kGreeting));

    EXPECT_EQ(ask(*second, "waitfor"), kUsage + kOk);
    EXPECT_EQ(first->drain(50), "");
    EXPECT_EQ(ask(*first, "waitfor"), kUsage + kOk);
    EXPECT_EQ(second->drain(50), "");
    EXPECT_EQ(ask(*second, "nosuch"), crlf("[ERROR] Command not found: nosuch\n"));
    EXPECT_EQ(first->drain(50), "");
}

TEST_F(Shell, EndOfFileReopensTheConsole) {
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    console->send("\x04");  // end of file at the start of a line
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "fd 3 trigger 0 bytes\n3:/dev/ttyGS0 closed\n"));
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", ":/dev/ttyGS0\n"));
    EXPECT_TRUE(std::regex_search(handset.log(), std::regex("open [0-9]+:/dev/ttyGS0\n"))) << handset.log();
    EXPECT_EQ(console->drain(50), "");
    EXPECT_EQ(ask(*console, "waitfor"), kUsage + kOk);
}

TEST_F(Shell, HungUpConsoleLeavesTheOthersServed) {
    auto first = handset.device("/dev/ttyGS0");
    auto second = handset.device("/dev/ttyHSL0");
    Process p = start_service({"-i", "-t", "/dev/ttyGS0", "-t", "/dev/ttyHSL0"});
    ASSERT_TRUE(first->expect(kGreeting));
    ASSERT_TRUE(second->expect(kGreeting));
    EXPECT_EQ(ask(*first, "waitfor"), kUsage + kOk);
    first->hang_up();
    ASSERT_TRUE(handset.wait_file("/data/benchd.log", "open -1:/dev/ttyGS0\n")) << handset.log();
    EXPECT_EQ(ask(*second, "waitfor"), kUsage + kOk);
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
    EXPECT_EQ(ask(*console, line), kOk);
    std::string log = handset.log();
    EXPECT_NE(log.find("\n14: a14\nfind for"), std::string::npos) << log;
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
    console->drain(200);
    EXPECT_EQ(ask(*console, "waitfor"), kUsage + kOk);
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
    EXPECT_TRUE(log_has("Dup 0 to stdout\n0 writable\n")) << handset.log();
}

TEST_F(Shell, LogPathInEitherOrder) {
    for (bool log_first : {true, false}) {
        auto console = handset.device("/dev/ttyGS0");
        std::vector<std::string> args = log_first
            ? std::vector<std::string>{"-l", "/data/other.log", "-i", "-t", "/dev/ttyGS0"}
            : std::vector<std::string>{"-i", "-t", "/dev/ttyGS0", "-l", "/data/other.log"};
        Process p = start_service(args);
        ASSERT_TRUE(console->expect(kGreeting)) << log_first;
        EXPECT_EQ(ask(*console, "waitfor"), kUsage + kOk);
        std::string other = handset.read("/data/other.log");
        EXPECT_NE(other.find("Dup 3 to stdout\n"), std::string::npos) << other;
        EXPECT_NE(other.find("0: waitfor\n"), std::string::npos) << other;
        EXPECT_NE(handset.log().find("open /dev/ttyGS0 as 3\n"), std::string::npos);
        p.kill();
        p.wait();
    }
}

TEST_F(Shell, LogThatCannotBeOpenedIsLostQuietly) {
    auto console = handset.device("/dev/ttyGS0");
    Process p = start_service({"-l", "/nonexistent/dir/x.log", "-i", "-t", "/dev/ttyGS0"});
    ASSERT_TRUE(console->expect(kGreeting));
    EXPECT_EQ(ask(*console, "waitfor"), kUsage + kOk);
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
    EXPECT_EQ(ask(*ttys[3], "waitfor"), kUsage + kOk);
    ttys[4]->send("waitfor\n");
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
    EXPECT_TRUE(log_has("open /dev/nothere fail\nDup 0 to stdout\n")) << handset.log();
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
    handset.write("/proc/cmdline", GetParam().cmdline);
    auto console = handset.device("/dev/ttyGS0");
    Process p = serve(*console, "/dev/ttyGS0");
    EXPECT_EQ(ask(*console, "waitfor"), kUsage + kOk);
    EXPECT_EQ(log_has("No default mode matches\n"), GetParam().no_match_logged) << handset.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootMode,
    testing::Values(BootCase{"no_key", "console=ttyHSL0 androidboot.mode=normal\n", false},
                    BootCase{"other_value", "androidboot.mode=benchcore:ffbm quiet\n", true},
                    BootCase{"short_value", "androidboot.mode=benchcore:diag5", true}),
    [](const testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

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
