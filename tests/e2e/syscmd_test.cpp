// exec, jump, sysattr, reboot, powertest and audiotest as a station sees them on a console of
// the simulated handset, and what the handset was asked to do.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/power_files.h"
#include "tests/support/station.h"

namespace {

using namespace benchtest;

const std::string kSysattrUsage =
    crlf("Usage: \n  sysattr read <path> <delay>\n  sysattr write <path> <value> <delay>\n");
const std::string kRebootUsage = crlf(
    "usage: reboot [parameter]\n"
    "ex. Poweroff: \"reboot poweroff\" or \"reboot -p\"\n"
    "ex. Reboot to pavix mode: \"reboot oem-42\"\n"
    "ex. Reboot to fastboot mode: \"reboot bootloader\"\n");

// A program of the handset that talks on its console: it greets with its arguments, the
// SIGPIPE bit of its ignored signals and the O_NONBLOCK bit of its input (both 0 for a program
// started as usual), answers one line and ends with status 7. The shell's own read would
// clear O_NONBLOCK itself, so the bit is read from the descriptor's entry in /proc.
const char kTalker[] =
    "#!/bin/sh\n"
    "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
    "fl=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/0)\n"
    "echo \"talker $* pipe $(( 0x$ign & 0x1000 )) nonblock $(( 0$fl & 04000 ))\"\n"
    "read -r line\necho \"got $line\"\nexit 7\n";

// Whether the process ignores SIGPIPE, as its entry in /proc says.
bool ignores_sigpipe(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("SigIgn:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
    return false;
}

// A program that leaves the console it was given non-blocking, as a tool that polls its
// input may; the shell's file description keeps the flag once the program has ended.
const char kNonBlocker[] =
    "#!/usr/bin/perl\n"
    "use Fcntl;\n"
    "fcntl(STDIN, F_SETFL, fcntl(STDIN, F_GETFL, 0) | O_NONBLOCK);\n"
    "print((fcntl(STDIN, F_GETFL, 0) & O_NONBLOCK) ? \"left non-blocking\\n\" : \"blocking\\n\");\n";

// A handset with benchd serving one console, its greeting already seen.
struct Session {
    explicit Session(double scale = 100) : handset(true, scale) {
        benchd = handset.start("benchd", {"-i", "-t", "/dev/ttyGS0"});
        EXPECT_TRUE(console->expect(kPrompt)) << console->transcript();
    }
    ~Session() {
        if (power_up) power_files_stop(&power);
    }

    void program(const std::string& path, const std::string& text) {
        handset.write(path, text);
        chmod(handset.real(path).c_str(), 0755);
    }
    void serve_power(const char* state) {
        ASSERT_EQ(power_files_start(&power, handset.root().c_str(), state), 0);
        power_up = true;
    }
    bool has_event(const std::string& line) const {
        for (const std::string& e : handset.events())
            if (e == line) return true;
        return false;
    }

    Handset handset;
    std::unique_ptr<PtyPeer> console = handset.device("/dev/ttyGS0");
    Station station{handset, *console};
    Process benchd;
    PowerFiles power;
    bool power_up = false;
};

// --- exec ---

TEST(Exec, ResultIsTheRawWaitStatus) {
    Session s;
    const std::string long_name(240, 'n');
    struct Case {
        const char* status;  // the fake tool's exit status
        std::string line;
        std::string answer;
    } cases[] = {
        {"0", "exec asound -x 1", kOk},
        {"2", "exec asound", crlf("[ERROR] Errno: 512 Success\n")},
        {"1", "exec /system/bin/asound", crlf("[ERROR] Errno: 256 Success\n")},
        {"0", "exec nosuch", crlf("[ERROR] Errno: 32512 Success\n")},
        {"0", "exec /system/bin", crlf("[ERROR] Errno: 32512 Success\n")},
        {"0", "exec /data/benchd.log", crlf("[ERROR] Errno: 32512 Success\n")},
        {"0", "exec " + long_name, crlf("[ERROR] Errno: 32512 Success\n")},
        {"0", "exec",
         crlf("Usage: exec <program> [arguments]\n[ERROR] Errno: -1 Invalid argument\n")},
    };
    for (const Case& c : cases) {
        s.handset.write("/sim/tools/asound.status", c.status);
        EXPECT_EQ(s.station.ask(c.line), c.answer) << c.line;
    }
    // A bare name is found through the handset's PATH, with the words that followed it.
    EXPECT_TRUE(s.has_event("exec /system/bin/asound -x 1"));
    EXPECT_TRUE(s.station.log_has("exec asound: wait status 512\n")) << s.handset.log();
}

TEST(Exec, ProgramTalksOnTheConsole) {
    Session s;
    s.program("/system/bin/talker", kTalker);
    s.program("/system/bin/nonblocker", kNonBlocker);
    ASSERT_EQ(s.station.ask("exec nonblocker"), crlf("left non-blocking\n") + kOk);
    // Handed over blocking although the console is non-blocking for the shell now.
    s.station.send_line("exec talker a b");
    EXPECT_TRUE(s.console->expect(crlf("talker a b pipe 0 nonblock 0\n"))) << s.console->transcript();
    s.station.send_line("ping");
    // The result line comes once the program has ended: its status 7 as a raw wait status.
    EXPECT_TRUE(s.console->expect(crlf("got ping\n[ERROR] Errno: 1792 Success\n") + kPrompt))
        << s.console->transcript();
}

TEST(Exec, WaitsForItsOwnChildOnly) {
    Session s;
    // The loopback tool left running by audiotest ends (status 3) while exec still waits.
    s.handset.write("/sim/tools/asound.status", "3");
    s.program("/system/bin/slow",
              "#!/bin/sh\n"
              "until grep -q asound \"$BENCHSIM_ROOT/sim/events.log\"; do sleep 0.02; done\n"
              "sleep 0.3\nexit 0\n");
    s.station.send_line("audiotest");
    EXPECT_TRUE(s.console->expect(kPrompt));
    EXPECT_EQ(s.station.ask("exec slow"), kOk);
}

// --- jump ---

TEST(Jump, ProgramReplacesTheShell) {
    Session s;
    s.program("/system/bin/talker", kTalker);
    EXPECT_EQ(s.station.ask("jump nosuch"), crlf("[ERROR] Errno: -1 No such file or directory\n"));
    EXPECT_EQ(s.station.ask("jump /system/bin"), crlf("[ERROR] Errno: -1 Permission denied\n"));
    EXPECT_EQ(s.station.ask("jump"),
              crlf("Usage: jump <program> [arguments]\n[ERROR] Errno: -1 Invalid argument\n"));
    EXPECT_TRUE(s.station.log_has("jump nosuch: No such file or directory\n")) << s.handset.log();
    // The shell that goes on after a failed jump still ignores SIGPIPE.
    EXPECT_TRUE(ignores_sigpipe(s.benchd.pid()));

    // A console left non-blocking by an earlier program is handed over blocking.
    s.program("/system/bin/nonblocker", kNonBlocker);
    ASSERT_EQ(s.station.ask("exec nonblocker"), crlf("left non-blocking\n") + kOk);
    s.station.send_line("jump talker x");
    EXPECT_TRUE(s.console->expect(crlf("talker x pipe 0 nonblock 0\n"))) << s.console->transcript();
    s.station.send_line("ping");
    EXPECT_TRUE(s.console->expect(crlf("got ping\n")));
    // The shell's own process ran the program and ended with it: no result line, no prompt.
    EXPECT_EQ(s.benchd.wait(), 7);
    EXPECT_TRUE(s.console->read_until_closed());
    EXPECT_EQ(s.console->unread(), "");
}

// --- sysattr ---

TEST(Sysattr, ReadShowsTheAttributeWithoutItsLineEnd) {
    Session s;
    s.handset.write("/sys/class/leds/red/brightness", "1\n");
    s.handset.write("/sys/empty", "");
    s.handset.write("/sys/bare", "abc");
    s.handset.write("/sys/big", std::string(1500, 'b') + "\n");
    const std::string long_path = "/" + std::string(240, 'p');
    struct Case {
        std::string line;
        std::string shown;
    } cases[] = {
        {"sysattr read /sys/class/leds/red/brightness", "1"},
        {"sysattr read /sys/class/leds/red/brightness 0", "1"},
        {"sysattr read /sys/class/leds/red/brightness x", "1"},
        {"sysattr read /sys/class/leds/red/brightness -4", "1"},
        {"sysattr read /sys/class/leds/red/brightness 0 extra words", "1"},
        {"sysattr read /sys/bare", "ab"},
        {"sysattr read /sys/big", std::string(1023, 'b')},
        {"sysattr read /sys/empty", ""},
        {"sysattr read /sys/nosuch", ""},
        {"sysattr read /sys", ""},
        {"sysattr read " + long_path, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(s.station.ask(c.line), crlf(c.shown + "\n") + kOk) << c.line;
    EXPECT_TRUE(s.station.log_has("sysattr read /sys/nosuch: No such file or directory\n"))
        << s.handset.log();
    EXPECT_TRUE(s.station.log_has("sysattr read /sys: Is a directory\n")) << s.handset.log();
}

// Watches a file of the handset for its next open; in place before the command is sent.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& real_path)
        : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        EXPECT_GE(inotify_add_watch(fd_, real_path.c_str(), IN_OPEN), 0) << real_path;
    }
    ~OpenWatch() { close(fd_); }
    // Milliseconds from `since` to the open; -1 when there is none within the deadline.
    long long ms_to_open(std::chrono::steady_clock::time_point since, int timeout_ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return -1;
        const auto at = std::chrono::steady_clock::now();
        char events[4096];
        while (read(fd_, events, sizeof events) > 0) {
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - since).count();
    }

private:
    int fd_;
};

// The delay comes before the access: the file is not opened until it has passed. The watch
// sees the open itself, so a slow machine can only make it later, never earlier.
TEST(Sysattr, DelayComesBeforeTheAccess) {
    Session s(10);  // 3 s are 300 ms
    struct Case {
        std::string line, answer;
    } cases[] = {{"sysattr read /sys/attr 3", crlf("1\n") + kOk}, {"sysattr write /sys/attr 0 3", kOk}};
    for (const Case& c : cases) {
        s.handset.write("/sys/attr", "1\n");
        OpenWatch watch(s.handset.real("/sys/attr"));
        const auto sent = std::chrono::steady_clock::now();
        s.station.send_line(c.line);
        EXPECT_GE(watch.ms_to_open(sent), 300) << c.line;
        EXPECT_TRUE(s.console->expect(c.answer)) << s.console->transcript();
    }
    EXPECT_EQ(s.handset.read("/sys/attr"), "0");
}

TEST(Sysattr, WriteStoresTheValueWithoutLineEnd) {
    Session s;
    s.handset.write("/sys/old", "something long\n");
    struct Case {
        std::string line;
        std::string path;
        std::string content;
    } cases[] = {
        {"sysattr write /data/new 0", "/data/new", "0"},
        {"sysattr write /sys/old 1 0", "/sys/old", "1"},
        {"sysattr write /sys/old 25 1 ignored", "/sys/old", "25"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.station.ask(c.line), kOk) << c.line;
        EXPECT_EQ(s.handset.read(c.path), c.content) << c.line;
    }
    // Optional attributes that are not there: still 0, the reason in the service log.
    EXPECT_EQ(s.station.ask("sysattr write /sys/nodir/attr 1"), kOk);
    EXPECT_EQ(s.station.ask("sysattr write /sys 1"), kOk);
    EXPECT_FALSE(s.handset.exists("/sys/nodir"));
    EXPECT_TRUE(s.station.log_has("sysattr write /sys/nodir/attr: No such file or directory\n"))
        << s.handset.log();
    EXPECT_TRUE(s.station.log_has("sysattr write /sys: Is a directory\n")) << s.handset.log();
}

// A file system that takes the open but not the value: stdio hands the value over when the
// file is closed, and that is where the refusal shows.
TEST(Sysattr, WriteRefusedAtCloseGoesToTheServiceLog) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here: " << strerror(errno);
    Session s;
    const std::string dir = s.handset.real("/sys/full");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    int fill = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fill, 0);
    const std::string page(4096, 'f');
    while (write(fill, page.data(), page.size()) > 0) {
    }
    close(fill);

    EXPECT_EQ(s.station.ask("sysattr write /sys/full/attr 1"), kOk);
    EXPECT_TRUE(s.station.log_has("sysattr write /sys/full/attr: No space left on device\n"))
        << s.handset.log();
}

TEST(Sysattr, WrongWordsPrintTheUsage) {
    Session s;
    for (const char* line :
         {"sysattr", "sysattr read", "sysattr write /data/x", "sysattr list /x", "sysattr READ /x"})
        EXPECT_EQ(s.station.ask(line), kSysattrUsage + crlf("[ERROR] Errno: -1 Invalid argument\n"))
            << line;
    EXPECT_FALSE(s.handset.exists("/data/x"));
}

// --- reboot ---

TEST(Reboot, UsageCasesAnswerOk) {
    Session s;
    for (const char* line : {"reboot -h", "reboot help", "reboot two words", "reboot -p now"})
        EXPECT_EQ(s.station.ask(line), kRebootUsage + kOk) << line;
    EXPECT_TRUE(s.handset.events().empty());
}

TEST(Reboot, AsksTheKernelAndGoesDown) {
    const std::string long_word(200, 'w');
    struct Case {
        std::string line;
        std::string event;
    } cases[] = {
        {"reboot", "reboot restart"},
        {"reboot oem-42", "reboot restart2 oem-42"},
        {"reboot bootloader", "reboot restart2 bootloader"},
        {"reboot " + long_word, "reboot restart2 " + long_word},
        {"reboot -p", "reboot poweroff"},
        {"reboot poweroff", "reboot poweroff"},
    };
    for (const Case& c : cases) {
        Session s;
        s.station.send_line(c.line);
        EXPECT_EQ(s.benchd.wait(), 0) << c.line;
        EXPECT_EQ(s.handset.events(), std::vector<std::string>{c.event}) << c.line;
    }
}

TEST(Reboot, RefusedCallIsReported) {
    Session s;
    s.handset.write("/sim/fail/reboot", "");
    EXPECT_EQ(s.station.ask("reboot oem-42"), crlf("[ERROR] Errno: -1 Operation not permitted\n"));
    s.handset.write("/sim/fail/reboot", "16");
    EXPECT_EQ(s.station.ask("reboot"), crlf("[ERROR] Errno: -1 Device or resource busy\n"));
    EXPECT_EQ(s.station.ask("reboot -p"), crlf("[ERROR] Errno: -1 Device or resource busy\n"));
    EXPECT_TRUE(s.station.log_has("reboot: Operation not permitted\n")) << s.handset.log();
    EXPECT_EQ(s.handset.events(), (std::vector<std::string>{"reboot restart2 oem-42",
                                                            "reboot restart", "reboot poweroff"}));
    EXPECT_TRUE(s.benchd.running());
}

// --- powertest ---

TEST(Powertest, AsksForSuspendFromWhatTheStateReads) {
    const std::string unlock = "write /sys/power/wake_unlock benchcore";
    struct Case {
        std::string state;
        std::vector<std::string> events;
    } cases[] = {
        {"mem\n", {unlock, "write /sys/power/state on", "write /sys/power/state mem"}},
        {"on\n\n\n", {unlock, "write /sys/power/state mem"}},
        {"on", {unlock, "write /sys/power/state mem"}},
        {"freeze mem disk\n", {unlock}},
        {"\n\n", {unlock}},
        {"", {unlock}},
        {"on and on and on and on\n", {unlock}},  // longer than the 19 bytes looked at
        {"on" + std::string(17, '\n') + "x\n", {unlock, "write /sys/power/state mem"}},
    };
    for (const Case& c : cases) {
        Session s;
        s.serve_power(c.state.c_str());
        EXPECT_EQ(s.station.ask("powertest"), kOk) << c.state;
        // The emulator records a write when it takes it, which may be after the answer.
        EXPECT_TRUE(s.handset.wait_event(c.events.back())) << c.state;
        EXPECT_EQ(s.handset.events(), c.events) << c.state;
    }
}

TEST(Powertest, StateIsReadAfterTheSettlingTime) {
    Session s(5);  // 10 s are 2 s
    s.handset.write("/sys/power/wake_unlock", "");
    s.handset.write("/sys/power/state", "freeze\n");
    const auto sent = std::chrono::steady_clock::now();
    s.station.send_line("powertest");
    // The wake lock goes first; the state that counts is the one read after the wait.
    ASSERT_TRUE(s.handset.wait_file("/sys/power/wake_unlock", "benchcore"));
    s.handset.write("/sys/power/state", "on\n");
    EXPECT_TRUE(s.console->expect(kOk, 10000)) << s.console->transcript();
    EXPECT_EQ(s.handset.read("/sys/power/state"), "mem");
    // The whole settling time passed before the answer: a load can only make it longer.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2000));
}

TEST(Powertest, MissingPowerFilesEndQuietly) {
    Session s;
    EXPECT_EQ(s.station.ask("powertest"), kOk);
    s.handset.write("/sys/power/state", "on\n");  // a plain file without wake_unlock
    EXPECT_EQ(s.station.ask("powertest extra"), kOk);
    EXPECT_EQ(s.handset.read("/sys/power/state"), "mem");
    EXPECT_FALSE(s.handset.exists("/sys/power/wake_unlock"));
}

// --- audiotest ---

TEST(Audiotest, StartsTheLoopbackToolWithItsId) {
    struct Case {
        std::string args;
        int argc;
        std::string id;
        bool qmuxd;
    } cases[] = {
        {"", 1, "2", false},      {" 3", 2, "3", false},
        {" 3 4", 3, "2", false},  {" q5", 2, "q5", true},
        {" q5 x", 3, "2", false}, {" " + std::string(240, 'i'), 2, std::string(240, 'i'), false},
    };
    for (const Case& c : cases) {
        Session s;
        std::string line = "audiotest" + c.args;
        EXPECT_EQ(s.station.ask(line), crlf("audiotest_main(" + std::to_string(c.argc) +
                                    ", {audiotest})\nenter voice loopback on " + c.id + "[OK]\n"))
            << line;
        const std::string tool =
            "exec /system/bin/asound -voiceloopback -id " + c.id + " -auto 999999";
        EXPECT_TRUE(s.handset.wait_event(tool)) << line;
        if (c.qmuxd)
            EXPECT_TRUE(s.handset.wait_event("exec /system/bin/qmuxd")) << line;
        else
            EXPECT_FALSE(s.has_event("exec /system/bin/qmuxd")) << line;
    }
}

TEST(Audiotest, ToolKeepsRunningAndLeavesTheConsoleAlone) {
    Session s;
    s.handset.write("/sim/tools/asound.hang", "");
    EXPECT_EQ(s.station.ask("audiotest 7"),
              crlf("audiotest_main(2, {audiotest})\nenter voice loopback on 7[OK]\n"));
    EXPECT_TRUE(s.handset.wait_event("exec /system/bin/asound -voiceloopback -id 7 -auto 999999"));
    // The station's next lines reach the shell, not the tool.
    EXPECT_EQ(s.station.ask("sysattr read /nosuch"), crlf("\n") + kOk);

    // Its standard input is not the console.
    s.program("/system/bin/asound",
              "#!/bin/sh\nif [ -t 0 ]; then echo console; else echo other; fi"
              " > \"$BENCHSIM_ROOT/sim/asound.stdin\"\n");
    EXPECT_EQ(s.station.ask("audiotest"),
              crlf("audiotest_main(1, {audiotest})\nenter voice loopback on 2[OK]\n"));
    EXPECT_TRUE(s.handset.wait_file("/sim/asound.stdin", "other\n"))
        << s.handset.read("/sim/asound.stdin");

    // A handset without the tool: the child fails alone, the command still answers.
    remove(s.handset.real("/system/bin/asound").c_str());
    EXPECT_EQ(s.station.ask("audiotest"),
              crlf("audiotest_main(1, {audiotest})\nenter voice loopback on 2[OK]\n"));
}

}  // namespace
