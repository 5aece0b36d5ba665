// FM radio and Bluetooth commands as a station sees them on a console of a simulated handset:
// the mixer routes, the chip bring-up with its properties, module load and daemon, and the
// router that bridges the console to the chip's UART.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/fm_chip.h"
#include "tests/support/station.h"

namespace {

using namespace benchtest;

const std::string kModule = "/system/lib/modules/radio-iris-transport.ko";
const std::string kAmixExec = "exec /system/bin/amix ";

// The fmpath1 steps as the fake amix records them (its words joined by spaces) and their
// report numbers, which skip 6.
const std::vector<std::pair<int, std::string>> kFmpath1Steps = {
    {1, "SLIMBUS_0_RX Port Mixer INTERNAL_FM_TX 1"}, {2, "SLIMBUS_DL_HL Switch 1"},
    {3, "RX1 MIX1 INP1 RX1"},  {4, "RX2 MIX1 INP1 RX2"}, {5, "HPHL DAC Switch 1"},
    {7, "HPHL Volume 100"},    {8, "HPHR Volume 100"},  {9, "SLIM_0_RX Channels Two"},
};

const std::vector<std::string> kFmpathLabels = {
    "amix 'HS AMP EN Switch' 1",   "amix 'SLIMBUS_0_RX Port Mixer PRI_TX' 1",
    "amix 'SLIMBUS_DL_HL Switch' 1", "amix 'SLIM_0_RX Channels' Two",
    "amix 'RX3 MIX1 INP1' RX1",    "amix 'RX3 MIX1 INP2' RX6",
    "amix 'RX5 MIX1 INP1' RX2",    "amix 'RX5 MIX1 INP2' RX7",
    "amix 'RX4 DSM MUX' DSM_INV",  "amix 'RX6 DSM MUX' DSM_INV",
    "amix 'LINEOUT1 Volume' 20",   "amix 'LINEOUT2 Volume' 20",
    "amix 'LINEOUT3 Volume' 20",   "amix 'LINEOUT4 Volume' 20",
};

std::string all_bytes() {
    std::string bytes;
    for (int c = 0; c < 256; c++) bytes += static_cast<char>(c);
    return bytes;
}

// True when the texts occur in this order (each after the end of the one before).
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        size_t found = text.find(part, at);
        if (found == std::string::npos) return false;
        at = found + part.size();
    }
    return true;
}

// Waits until every child of pid has ended (a zombie not yet reaped counts as ended), so a
// test knows an ended background child is there to be mistaken for another.
bool wait_children_ended(pid_t pid, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        bool running = false;
        for (int child; children >> child;) {
            ProcStat st;
            if (proc_stat(child, &st) && st.state != 'Z') running = true;
        }
        if (!running) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The terminal behind a device path of the handset, as the program set it.
bool settings(const std::string& real_path, termios* t) {
    int fd = open(real_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = tcgetattr(fd, t) == 0;
    close(fd);
    return ok;
}

// Leaves the line the opposite of what the program must make of it: every translation and
// line-editing flag on, 7 bits with parity, no modem-line override, 9600 bit/s; and two stop
// bits, which the program leaves as they are.
bool set_cooked_line(const std::string& real_path) {
    int fd = open(real_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    termios t;
    bool ok = tcgetattr(fd, &t) == 0;
    t.c_iflag |= IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
    t.c_oflag |= OPOST;
    t.c_lflag |= ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CLOCAL | CRTSCTS);
    t.c_cflag |= CS7 | PARENB | CSTOPB | CREAD;
    cfsetspeed(&t, B9600);
    ok = ok && tcsetattr(fd, TCSANOW, &t) == 0;
    close(fd);
    return ok;
}

// Waits until the process's counter in /proc/PID/io has gone `count` past `before`.
bool wait_counter(pid_t pid, const char* counter, long long before, long long count,
                  int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (io_counter(pid, counter) - before >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Waits until the process has read at least `count` more bytes than `before`.
bool wait_bytes_read(pid_t pid, long long before, long long count, int timeout_ms = 5000) {
    return wait_counter(pid, "rchar", before, count, timeout_ms);
}

// benchd serving one console of a fresh handset, and the station on it.
class FmHandset {
public:
    explicit FmHandset(double scale = 100) : handset(true, scale) {
        service = handset.start("benchd", {"-i", "-t", "/dev/ttyGS0"});
        EXPECT_TRUE(console->expect(kGreeting)) << console->transcript();
    }
    void tool(const std::string& name, const std::string& control, const std::string& value) {
        handset.write("/sim/tools/" + name + "." + control, value);
    }
    void remove(const std::string& path) { ::unlink(handset.real(path).c_str()); }
    std::vector<std::string> events_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& e : handset.events())
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
    std::string events_text() const { return handset.read("/sim/events.log"); }

    Handset handset;
    std::unique_ptr<PtyPeer> console = handset.device("/dev/ttyGS0");
    Station station{handset, *console};
    Process service;
};

// Descriptors the process holds open.
size_t open_descriptors(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n;
}

// A child's own line comes when it comes: in a command's answer or after its prompt.
bool seen_or_coming(FmHandset& s, const std::string& answer, const std::string& line) {
    return answer.find(line) != std::string::npos || s.console->expect(line);
}

// --- FM audio routing ---

TEST(FmAudio, Fmpath1ReportsEveryStep) {
    struct Case {
        bool amix_present;
        std::string line_of_step;  // %d: the step's number
    };
    for (const Case& c : {Case{false, "[FAILED]run amix%d error, ret=32512\n"},  // exit 127
                          Case{true, "[OK]run amix%d succeed\n"}}) {
        FmHandset s;
        if (!c.amix_present) s.remove("/system/bin/amix");
        std::string expected = "=== fmpath1_main(1, {fmpath1})\ngetpgid =" +
                               std::to_string(s.service.pid()) + "\n";
        for (const auto& step : kFmpath1Steps) {
            char line[64];
            snprintf(line, sizeof line, c.line_of_step.c_str(), step.first);
            expected += line;
        }
        expected += "fmpath1_main finish\n[OK]\n";
        EXPECT_EQ(s.station.ask("fmpath1"), crlf(expected)) << c.amix_present;
        EXPECT_TRUE(s.handset.wait_event("exec /system/bin/arec -D hw:0,6 -P"));
        if (c.amix_present) {
            std::vector<std::string> want;
            for (const auto& step : kFmpath1Steps) want.push_back(kAmixExec + step.second);
            EXPECT_EQ(s.events_starting(kAmixExec), want);
        }
    }
}

// An ended capture or playback child must not be taken for a mixer step: every step's status
// would shift by one.
TEST(FmAudio, EndedBackgroundChildIsNotAMixerStep) {
    FmHandset s;
    s.tool("aplay", "status", "5");
    EXPECT_EQ(s.station.ask("fmpath2"), crlf("=== fmpath2_main(1, {fmpath2})\ngetpgid =" +
                                     std::to_string(s.service.pid()) + "\nfmpath2_main finish\n[OK]\n"));
    ASSERT_TRUE(s.handset.wait_event("exec /system/bin/aplay -D hw:0,5 -P"));
    ASSERT_TRUE(wait_children_ended(s.service.pid()));
    std::string out = s.station.ask("fmpath1");
    EXPECT_EQ(out.find("[FAILED]"), std::string::npos) << out;
    EXPECT_NE(out.find(crlf("[OK]run amix9 succeed\n")), std::string::npos) << out;
}

// A failed step reports the service's own errno, not the tool's status: here the one that the
// failed read just before left (EISDIR), since starting and waiting for a tool changes none.
TEST(FmAudio, FmpathLabelsEachStepBeforeItsFailure) {
    FmHandset s;
    s.remove("/system/bin/amix");
    EXPECT_EQ(s.station.ask("sysattr read /sys"), crlf("\n[OK]\n"));
    std::string expected = "=== fmpath_main ===\n";
    for (const std::string& label : kFmpathLabels)
        expected += label + "\n[FAILED], errno=" + std::to_string(EISDIR) + "\n";
    expected += "arec -D hw:0,6 -P\naplay -D hw:0,5 -P\nfmpath_main finish\n[OK]\n";
    EXPECT_EQ(s.station.ask("fmpath"), crlf(expected));
    EXPECT_TRUE(s.handset.wait_event("exec /system/bin/arec -D hw:0,6 -P"));
    EXPECT_TRUE(s.handset.wait_event("exec /system/bin/aplay -D hw:0,5 -P"));
}

TEST(FmAudio, FmpathChildThatCannotStartSaysSo) {
    FmHandset s;
    s.remove("/system/bin/arec");
    std::string out = s.station.ask("fmpath");
    EXPECT_TRUE(in_order(out, {crlf("amix 'LINEOUT4 Volume' 20\n"), crlf("arec -D hw:0,6 -P\n"),
                               crlf("aplay -D hw:0,5 -P\n"), crlf("fmpath_main finish\n")}))
        << out;
    // Every mixer step worked: the one failure line is the child's, with the errno of its
    // failed start, and it comes when it comes, maybe after the prompt.
    const std::string child_line = crlf("[FAILED], errno=" + std::to_string(ENOENT) + "\n");
    EXPECT_TRUE(seen_or_coming(s, out, child_line));
    // Once every child has ended and a later line is answered, all they wrote has come.
    EXPECT_TRUE(wait_children_ended(s.service.pid()));
    s.station.sync();
    const std::string all = s.console->transcript();
    size_t failures = 0;
    for (size_t at = all.find("[FAILED]"); at != std::string::npos; at = all.find("[FAILED]", at + 1)) failures++;
    EXPECT_EQ(failures, 1u) << all;
    // Each step sets the control and value its label names.
    std::vector<std::string> want;
    for (const std::string& label : kFmpathLabels) {
        std::string words = label.substr(strlen("amix "));
        words.erase(std::remove(words.begin(), words.end(), '\''), words.end());
        want.push_back(kAmixExec + words);
    }
    EXPECT_EQ(s.events_starting(kAmixExec), want);
}

TEST(FmAudio, BackgroundChildrenDoNotHoldTheConsole) {
    struct Case {
        std::string command, tool, exec, finish, failure;
    };
    const Case cases[] = {
        {"fmpath2", "aplay", "exec /system/bin/aplay -D hw:0,5 -P", "fmpath2_main finish", "aplay fail"},
        {"fmaudio", "asound", "exec /system/bin/asound -fmrouter -id 2 -infinite", "Start FM done",
         "asound fail"},
        {"fmpath1", "arec", "exec /system/bin/arec -D hw:0,6 -P", "fmpath1_main finish", "arec fail"},
    };
    for (const Case& c : cases) {
        FmHandset s;
        s.tool(c.tool, "hang", "");
        std::string out = s.station.ask(c.command);
        EXPECT_TRUE(in_order(out, {crlf(c.finish + "\n[OK]\n")})) << out;
        EXPECT_TRUE(s.handset.wait_event(c.exec)) << c.command;
        // Without the tool the child says so; the command still finishes.
        s.remove("/system/bin/" + c.tool);
        out = s.station.ask(c.command);
        EXPECT_TRUE(seen_or_coming(s, out, crlf(c.failure + "\n"))) << out;
    }
}

// --- FM chip bring-up ---

TEST(FmBringUp, BtfmtestOnBothFamilies) {
    struct Case {
        const char* name;
        bool wcnss;
        SimModuleFile module;
        bool refuse_load;
        std::vector<std::string> lines;   // besides "btfmtest START" and "ftmdaemon STARTED"
        std::vector<std::string> events;  // in order
        bool loads;
    };
    const std::string can_not_open = "insmod: can't open '" + kModule + "'\n";
    const std::string failed = "[FAILED]insmod radio iris driver error\n";
    const Case cases[] = {
        {"WCN2243", false, SimModuleFile::kWhole, false, {},
         {"setprop hw.fm.factory 1", "exec /system/bin/ftmdaemon"}, false},
        {"WCNSS", true, SimModuleFile::kWhole, false, {},
         {"setprop hw.fm.init 1", "init_module 4096 ", "exec /system/bin/ftmdaemon"}, true},
        {"module missing", true, SimModuleFile::kMissing, false, {can_not_open, failed},
         {"setprop hw.fm.init 1", "exec /system/bin/ftmdaemon"}, false},
        {"module read short", true, SimModuleFile::kUnreadable, false, {failed},
         {"setprop hw.fm.init 1", "exec /system/bin/ftmdaemon"}, false},
        // No image at all is never handed to the kernel.
        {"module empty", true, SimModuleFile::kEmpty, false, {failed},
         {"setprop hw.fm.init 1", "exec /system/bin/ftmdaemon"}, false},
        {"load refused", true, SimModuleFile::kWhole, true, {failed},
         {"init_module 4096 ", "exec /system/bin/ftmdaemon"}, true},
    };
    for (const Case& c : cases) {
        FmHandset s;
        ASSERT_EQ(sim_wcnss_node(s.handset.root().c_str(), c.wcnss), 0);
        ASSERT_EQ(sim_fm_module_file(s.handset.root().c_str(), c.module), 0);
        if (c.refuse_load) s.handset.write("/sim/fail/init_module", "");
        std::string out = s.station.ask("btfmtest");
        std::vector<std::string> want = {crlf("btfmtest START\n")};
        for (const std::string& l : c.lines) want.push_back(crlf(l));
        // The daemon's child may write its line between these two.
        want.push_back(crlf("ftmdaemon STARTED\n"));
        want.push_back(kOk);
        EXPECT_TRUE(in_order(out, want)) << c.name << ": " << out;
        if (c.lines.empty()) {
            EXPECT_EQ(out.find("insmod"), std::string::npos) << c.name << ": " << out;
        }
        // The daemon's child announces itself, before or after the parent's lines.
        EXPECT_TRUE(seen_or_coming(s, out, crlf("Start ftmdaemon\n"))) << c.name;
        ASSERT_TRUE(s.handset.wait_event("exec /system/bin/ftmdaemon")) << c.name;
        std::string events = s.events_text();
        std::vector<std::string> want_events;
        for (const std::string& e : c.events) want_events.push_back(e + "\n");
        EXPECT_TRUE(in_order(events, want_events)) << c.name << ": " << events;
        EXPECT_EQ(events.find(c.wcnss ? "hw.fm.factory" : "hw.fm.init"), std::string::npos) << events;
        EXPECT_NE(events.find("setprop " + std::string(c.wcnss ? "hw.fm.init" : "hw.fm.factory") + " 1\n"),
                  std::string::npos)
            << events;
        EXPECT_EQ(events.find("init_module") != std::string::npos, c.loads) << c.name << ": " << events;
        if (c.name == std::string("WCNSS")) {
            // Loaded already: the kernel's EEXIST is no failure.
            out = s.station.ask("btfmtest");
            EXPECT_EQ(out.find("insmod"), std::string::npos) << out;
            EXPECT_EQ(s.events_starting("init_module").size(), 2u);
        }
    }
}

TEST(FmBringUp, BtfmtestWithoutTheDaemon) {
    FmHandset s;
    s.remove("/system/bin/ftmdaemon");
    std::string out = s.station.ask("btfmtest");
    EXPECT_TRUE(seen_or_coming(s, out, crlf("[FAILED]Start ftmdaemon error\n"))) << out;
    EXPECT_TRUE(in_order(out, {crlf("btfmtest START\n"), crlf("ftmdaemon STARTED\n"), kOk})) << out;
}

TEST(FmBringUp, TestfmOnTheWcn2243FamilyLeavesTheDaemonRunning) {
    FmHandset s;
    s.tool("ftmdaemon", "sleep", "2");
    EXPECT_EQ(s.station.ask("testfm"), crlf("[WCN2243] Entering auto-run fm process\n[OK]\n"));
    ASSERT_TRUE(s.handset.wait_event("exec /system/bin/ftmdaemon -f"));
    EXPECT_TRUE(in_order(s.events_text(), {"setprop hw.fm.factory 1\n", "exec /system/bin/ftmdaemon -f\n"}));
    EXPECT_EQ(s.events_text().find("init_module"), std::string::npos);
    // Nothing more, and the console is free while the daemon runs on.
    EXPECT_EQ(s.station.sync(), "");
}

// "Config FM" waits for the daemon itself: an ended playback child of an earlier command must
// not be taken for it (nor for a mixer step).
TEST(FmBringUp, TestfmOnTheWcnssFamilyWaitsForTheDaemon) {
    FmHandset s;
    ASSERT_EQ(sim_wcnss_node(s.handset.root().c_str(), true), 0);
    ASSERT_EQ(sim_fm_module_file(s.handset.root().c_str(), SimModuleFile::kWhole), 0);
    s.tool("aplay", "status", "3");
    s.station.ask("fmpath2");
    ASSERT_TRUE(s.handset.wait_event("exec /system/bin/aplay -D hw:0,5 -P"));
    ASSERT_TRUE(wait_children_ended(s.service.pid()));

    s.tool("ftmdaemon", "sleep", "1.5");
    s.station.send_line("testfm");
    ASSERT_TRUE(s.handset.wait_event("exec /system/bin/ftmdaemon -f", 10000));
    size_t from = s.console->position();
    // What does not come while the daemon runs can only be shown over a while of it.
    std::string while_running = s.console->drain(700);
    EXPECT_EQ(while_running.find("Config FM"), std::string::npos) << while_running;
    ASSERT_TRUE(s.console->expect(kPrompt, 10000)) << s.console->transcript();
    std::string out = s.console->transcript().substr(from);
    EXPECT_EQ(out, crlf("Config FM\nStart AREC\nStart APLAY\nStart FM done\n[OK]\n") + kPrompt);

    std::vector<std::string> order = {"init_module 4096 \n", "setprop hw.fm.init 1\n"};
    for (const auto& step : kFmpath1Steps) order.push_back(kAmixExec + step.second + "\n");
    order.push_back("exec /system/bin/ftmdaemon -f\n");
    order.push_back("exec /system/bin/arec -D hw:0,6 -P\n");
    ASSERT_TRUE(s.handset.wait_event("exec /system/bin/arec -D hw:0,6 -P"));
    std::string events = s.events_text();
    EXPECT_TRUE(in_order(events, order)) << events;
    EXPECT_TRUE(s.handset.wait_event("exec /system/bin/aplay -D hw:0,5 -P"));
}

TEST(FmBringUp, TestfmReportsFailedMixerSteps) {
    FmHandset s;
    ASSERT_EQ(sim_wcnss_node(s.handset.root().c_str(), true), 0);
    ASSERT_EQ(sim_fm_module_file(s.handset.root().c_str(), SimModuleFile::kWhole), 0);
    s.tool("amix", "status", "2");
    std::string expected;
    for (const auto& step : kFmpath1Steps)
        expected += "[FAILED]run amix" + std::to_string(step.first) + " error, ret=512\n";
    EXPECT_EQ(s.station.ask("testfm"), crlf(expected + "Config FM\nStart AREC\nStart APLAY\nStart FM done\n[OK]\n"));
}

TEST(FmBringUp, Testwcn3660HoldsTheConsoleUntilTheDaemonEnds) {
    for (bool node : {false, true}) {
        FmHandset s;
        ASSERT_EQ(sim_wcnss_node(s.handset.root().c_str(), node), 0);
        s.tool("ftmdaemon", "sleep", "1");
        const size_t descriptors = open_descriptors(s.service.pid());
        s.station.send_line("testwcn3660");
        ASSERT_TRUE(s.handset.wait_event("exec /system/bin/ftmdaemon -i", 10000)) << node;
        size_t from = s.console->position();
        // Held while the daemon runs: only a while of it shows that no answer comes.
        EXPECT_EQ(s.console->drain(500).find("[OK]"), std::string::npos) << node;
        ASSERT_TRUE(s.console->expect(kPrompt, 10000));
        EXPECT_EQ(s.console->transcript().substr(from),
                  crlf(node ? "[OK]\n" : "[FAILED] open wcnss_wlan dev failed\n[OK]\n") + kPrompt);
        // The node is given back: a service that runs the test all day must not run out.
        EXPECT_EQ(open_descriptors(s.service.pid()), descriptors) << node;
    }
}

// The running child of pid whose command line names program, or -1.
pid_t running_child(pid_t pid, const std::string& program) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) {
        // A short-lived child (a property tool) may be gone by now: its file reads nothing.
        int fd = open(("/proc/" + std::to_string(child) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(program) != std::string::npos) return child;
    }
    return -1;
}

// A daemon left running leads a process group of its own but stays in the service's session
// (setpgrp first makes setsid fail); one the command waits for stays in the service's group.
TEST(FmBringUp, DaemonProcessGroupAndSession) {
    struct Case {
        const char* command;
        bool wcnss;
        bool own_group;
        bool held;  // the command holds the console until the daemon ends
    };
    const Case cases[] = {
        {"btfmtest", false, true, false},
        {"testfm", false, true, false},
        {"testfm", true, false, true},
        {"testwcn3660", true, false, true},
    };
    for (const Case& c : cases) {
        FmHandset s;
        ASSERT_EQ(sim_wcnss_node(s.handset.root().c_str(), c.wcnss), 0);
        ASSERT_EQ(sim_fm_module_file(s.handset.root().c_str(), SimModuleFile::kWhole), 0);
        s.tool("ftmdaemon", "hang", "");
        if (c.held)
            s.station.send_line(c.command);
        else
            s.station.ask(c.command);
        pid_t daemon = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((daemon = running_child(s.service.pid(), "ftmdaemon")) < 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(daemon, 0) << c.command;
        const pid_t service = s.service.pid();
        EXPECT_EQ(getpgid(daemon), c.own_group ? daemon : getpgid(service)) << c.command << c.wcnss;
        EXPECT_EQ(getsid(daemon), getsid(service)) << c.command << c.wcnss;
        if (!c.held) {
            // Left running, it must not take the station's lines from the console.
            char in[256] = {};
            ssize_t n = readlink(("/proc/" + std::to_string(daemon) + "/fd/0").c_str(), in, sizeof in - 1);
            EXPECT_EQ(std::string(in, n > 0 ? static_cast<size_t>(n) : 0), "/dev/null") << c.command;
        }
        kill(daemon, SIGTERM);
        if (c.held) {
            EXPECT_TRUE(s.console->expect(kOk + kPrompt, 10000)) << s.console->transcript();
        }
    }
}

// --- FM router ---

TEST(FmRouter, ArgumentOneAloneSkipsTheAudioSetUp) {
    FmHandset s;  // no rfkill entry: every run ends at the Bluetooth stage
    size_t amix_runs = 0;
    for (const std::string args : {" 1", "", " 0", " 2", " word", " 01"}) {
        std::string out = s.station.ask("fmrouter" + args);
        bool skip = args == " 1" || args == " 01";  // the number 1, however written
        std::string audio = skip ? "Skip FM audio commands\n" : "Enable FM audio\n=== fmpath_main ===\n";
        EXPECT_TRUE(in_order(out, {crlf("Entering fmrouter_main...\n" + audio)})) << args << ": " << out;
        if (!skip) {
            // fmpath's own lines all come out before the bridge's direct writes.
            EXPECT_TRUE(in_order(out, {crlf("fmpath_main finish\nbluetooth_power_on path: \n")})) << out;
            amix_runs += kFmpathLabels.size();
        } else {
            EXPECT_EQ(out.find("fmpath_main"), std::string::npos) << out;
        }
        EXPECT_TRUE(in_order(out, {crlf("bluetooth_power_on path: \nCan't open for write\nCan't power on "
                                        "bluetooth\n[ERROR] Errno: 1 ")}))
            << out;
        EXPECT_EQ(out.find("init_uart0"), std::string::npos) << out;
        EXPECT_EQ(s.events_starting(kAmixExec).size(), amix_runs) << args;
    }
    EXPECT_NE(s.handset.log().find("open(/sys/class/rfkill/rfkill0/type) failed\n"), std::string::npos)
        << s.handset.log();
}

TEST(FmRouter, FindsTheBluetoothRfkillEntry) {
    struct Entry {
        std::string type;
        bool state;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string path;          // empty: no entry found
        std::string failed_open;   // the type file the search ended on, if any
    };
    const std::string big(1 << 20, 'x');
    const Case cases[] = {
        {"another type first", {{"wlan\n", true}, {"bluetooth\n", true}, {"bluetooth\n", true}},
         "/sys/class/rfkill/rfkill1/state", ""},
        {"nine bytes", {{"bluetooth", true}}, "/sys/class/rfkill/rfkill0/state", ""},
        {"eight bytes", {{"bluetoot", true}}, "", "/sys/class/rfkill/rfkill1/type"},
        {"ninth byte differs", {{"bluetootX\n", true}}, "", "/sys/class/rfkill/rfkill1/type"},
        {"empty and huge", {{"", true}, {"wwan" + big, true}, {"bluetooth" + big, true}},
         "/sys/class/rfkill/rfkill2/state", ""},
        {"no state file", {{"bluetooth\n", false}}, "", ""},
        {"no rfkill0", {}, "", "/sys/class/rfkill/rfkill0/type"},
    };
    for (const Case& c : cases) {
        FmHandset s;
        for (size_t i = 0; i < c.entries.size(); i++)
            ASSERT_EQ(sim_rfkill_entry(s.handset.root().c_str(), static_cast<int>(i), c.entries[i].type.data(),
                                       c.entries[i].type.size(), c.entries[i].state),
                      0);
        std::string out = s.station.ask("fmrouter 1");
        std::string expected = "Entering fmrouter_main...\nSkip FM audio commands\nbluetooth_power_on path: " +
                               c.path + "\n";
        if (c.path.empty()) {
            expected += "Can't open for write\nCan't power on bluetooth\n";
        } else {
            // No UART node at all: the last choice, which is not looked for, fails to open.
            expected += "--- Using low speed uart driver (115200 bps) ---\ninit_uart0: /dev/ttyMSM0\n"
                        "--- Can't open serial port ---\n";
            EXPECT_EQ(s.handset.read(c.path), "1") << c.name;
            EXPECT_TRUE(s.handset.wait_file("/data/benchd.log", "Can't initialize device")) << c.name;
        }
        EXPECT_EQ(out.substr(0, crlf(expected).size()), crlf(expected)) << c.name << ": " << out;
        EXPECT_EQ(out.find(crlf("[ERROR] Errno: 1 ")), crlf(expected).size()) << c.name << ": " << out;
        std::string log = s.handset.log();
        if (!c.failed_open.empty()) {
            EXPECT_NE(log.find("open(" + c.failed_open + ") failed\n"), std::string::npos) << c.name << log;
        } else {
            EXPECT_EQ(log.find(") failed\n"), std::string::npos) << c.name << log;
        }
        if (c.name == std::string("another type first")) {
            EXPECT_EQ(s.handset.read("/sys/class/rfkill/rfkill2/state"), "0");
            // The entry found is kept: a second run neither searches nor prints the path.
            ::unlink(s.handset.real("/sys/class/rfkill/rfkill1/type").c_str());
            s.handset.write(c.path, "0");
            out = s.station.ask("fmrouter 1");
            EXPECT_EQ(out.substr(0, crlf("Entering fmrouter_main...\nSkip FM audio commands\n--- Using").size()),
                      crlf("Entering fmrouter_main...\nSkip FM audio commands\n--- Using"))
                << out;
            EXPECT_EQ(s.handset.read(c.path), "1");
        }
    }
}

// The failure paths give back what they opened: a service that runs for days must not run out.
TEST(FmRouter, FailurePathsLeaveNoDescriptorOpen) {
    FmHandset s;
    ASSERT_EQ(sim_wcnss_node(s.handset.root().c_str(), true), 0);
    ASSERT_EQ(sim_fm_module_file(s.handset.root().c_str(), SimModuleFile::kUnreadable), 0);
    ASSERT_EQ(sim_rfkill_entry(s.handset.root().c_str(), 0, "bluetooth\n", 10, true), 0);
    s.handset.write("/dev/ttyHS0", "");  // opens, but is no terminal
    EXPECT_EQ(s.station.ask("waitfor modem"), kOk);
    const size_t before = open_descriptors(s.service.pid());
    std::string out = s.station.ask("btfmtest");
    EXPECT_TRUE(in_order(out, {crlf("[FAILED]insmod radio iris driver error\n")})) << out;
    EXPECT_EQ(out.find("can't open"), std::string::npos) << out;
    EXPECT_TRUE(seen_or_coming(s, out, crlf("Start ftmdaemon\n")));  // the daemon's child, whenever
    for (int run = 0; run < 2; run++) {
        out = s.station.ask("fmrouter 1");
        EXPECT_TRUE(in_order(out, {crlf("--- Using high speed uart driver ---\ninit_uart0: /dev/ttyHS0\n"
                                        "Can't get port settings\n[ERROR] Errno: 1 ")}))
            << out;
    }
    EXPECT_TRUE(s.handset.wait_file("/data/benchd.log", "Can't initialize device"));
    EXPECT_EQ(s.handset.read("/sys/class/rfkill/rfkill0/state"), "1");  // left on, as the station knows it
    EXPECT_EQ(open_descriptors(s.service.pid()), before);
}

// A station with Bluetooth, a UART behind node, and the bridge running.
struct Bridge {
    // ahead: bytes the station sends right behind the command line, before the bridge is up.
    // cooked: the UART's line is left fully cooked before the command runs.
    explicit Bridge(const std::string& node, const std::vector<std::string>& more_nodes = {},
                    const std::string& ahead = "", bool cooked = false) {
        sim_rfkill_entry(s.handset.root().c_str(), 0, "bluetooth\n", 10, true);
        uart = s.handset.device(node);
        if (cooked) {
            EXPECT_TRUE(set_cooked_line(s.handset.real(node))) << node;
        }
        for (const std::string& other : more_nodes) others.push_back(s.handset.device(other));
        start(ahead);
    }
    // Runs the command and waits until both threads forward.
    void start(const std::string& ahead = "") {
        s.console->send("fmrouter 1\n" + ahead);
        EXPECT_TRUE(s.console->expect(crlf("fmrouter 1\n"))) << s.console->transcript();
        from = s.console->position();
        // The two threads announce themselves in either order; each line is one write.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::string t = s.console->transcript().substr(from);
            if (t.find("Started readCommand thread...") != std::string::npos &&
                t.find("Started sendResponse thread...") != std::string::npos && t.back() == '\n')
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << t;
                break;
            }
            s.console->wait_more(100);
        }
        EXPECT_TRUE(s.station.wait_raw());
        s.console->drain(0);
    }
    // The defined end: Bluetooth off, the prompt back, the console in its line mode again.
    void stop_by_signal() {
        kill(s.service.pid(), SIGUSR1);
        EXPECT_TRUE(s.console->expect("Power off BT\n" + kOk + kPrompt)) << s.console->unread();
        EXPECT_EQ(s.handset.read("/sys/class/rfkill/rfkill0/state"), "0");
        EXPECT_EQ(s.station.ask("waitfor modem"), kOk);
    }

    FmHandset s;
    std::unique_ptr<PtyPeer> uart;
    std::vector<std::unique_ptr<PtyPeer>> others;
    size_t from = 0;
};

TEST(FmRouter, ChoosesTheUartNodeAndSetsItUp) {
    struct Case {
        std::string node;
        std::vector<std::string> others;
        std::string driver_line;
    };
    const Case cases[] = {
        {"/dev/ttyHS0", {"/dev/ttyS1"}, "--- Using high speed uart driver ---\n"},
        {"/dev/ttyS1", {"/dev/ttyMSM0"}, "--- Using low speed uart driver (115200 bps) ---\n"},
        {"/dev/ttyMSM0", {}, "--- Using low speed uart driver (115200 bps) ---\n"},
    };
    for (const Case& c : cases) {
        Bridge b(c.node, c.others, "", true);
        std::string head = b.s.console->transcript().substr(b.from);
        EXPECT_TRUE(in_order(head, {crlf("Entering fmrouter_main...\nSkip FM audio commands\nbluetooth_power_on "
                                         "path: /sys/class/rfkill/rfkill0/state\n" +
                                         c.driver_line + "init_uart0: " + c.node + "\n")}))
            << c.node << ": " << head;
        EXPECT_EQ(head.find("[OK]"), std::string::npos) << head;
        EXPECT_EQ(b.s.handset.read("/sys/class/rfkill/rfkill0/state"), "1");
        termios t;
        ASSERT_TRUE(settings(b.s.handset.real(c.node), &t)) << c.node;
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200)) << c.node;
        EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200)) << c.node;
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & PARENB, 0u);
        EXPECT_EQ(t.c_cflag & (CRTSCTS | CLOCAL | CSTOPB | CREAD), static_cast<tcflag_t>(CRTSCTS | CLOCAL | CSTOPB | CREAD));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        b.stop_by_signal();
    }
}

TEST(FmRouter, EveryByteValuePassesBothWays) {
    Bridge b("/dev/ttyHS0");
    const std::string bytes = all_bytes();
    b.s.console->send(bytes);
    EXPECT_TRUE(b.uart->expect(bytes)) << b.uart->transcript().size();
    EXPECT_EQ(b.uart->transcript(), bytes);

    size_t at = b.s.console->transcript().size();
    b.uart->send(bytes);
    EXPECT_TRUE(b.s.console->expect(bytes));
    EXPECT_EQ(b.s.console->transcript().substr(at), bytes);

    // A burst bigger than a pipe chunk, both ways at once, arrives whole and in order.
    std::string burst;
    for (int i = 0; i < 20000; i++) burst += static_cast<char>((i * 131 + 7) & 0xff);
    size_t uart_at = b.uart->transcript().size();
    at = b.s.console->transcript().size();
    std::thread to_uart([&] { b.s.console->send(burst); });
    b.uart->send(burst);
    to_uart.join();
    EXPECT_TRUE(b.uart->expect(burst, 10000));
    EXPECT_TRUE(b.s.console->expect(burst, 10000));
    EXPECT_EQ(b.uart->transcript().substr(uart_at), burst);
    EXPECT_EQ(b.s.console->transcript().substr(at), burst);
    b.stop_by_signal();
}

// Bytes the station sent with the command line arrived in line mode (echoed, edited): the
// switch to raw bytes discards them (it used to keep them). Everything sent once the threads
// have announced themselves reaches the chip.
TEST(FmRouter, BytesSentAheadOfTheBridgeAreDiscarded) {
    Bridge b("/dev/ttyHS0", {}, "AT+ahead");
    const std::string behind("\r\x7f\x15\x00\x17" "again", 10);
    b.s.console->send(behind);
    EXPECT_TRUE(b.uart->expect(behind)) << b.uart->transcript();
    EXPECT_EQ(b.uart->transcript(), behind);
    b.stop_by_signal();
    // A second bridge in the same process is not ended by the stop of the first.
    b.start();
    b.s.console->send("again");
    EXPECT_TRUE(b.uart->expect("again")) << b.uart->transcript();
    EXPECT_EQ(b.uart->transcript(), behind + "again");
    b.uart->send("back");
    EXPECT_TRUE(b.s.console->expect("back"));
    b.stop_by_signal();
}

// A chip that takes nothing more (flow control held, a wedged driver) leaves the console's
// thread in a write that never completes; the end of the bridge must not wait for it.
// What the station sent for the chip and the bridge never took is discarded at the end, never
// run as command lines.
TEST(FmRouter, UartThatTakesNothingDoesNotHoldUpTheEnd) {
    Bridge b("/dev/ttyHS0");
    // Fill the UART's queues (the chip's end never reads) and then the console's, until the
    // console takes nothing for a while: the thread is then stuck in its write to the UART.
    std::string chunk;
    while (chunk.size() < 1024) chunk += "nosuchword\n";
    size_t sent = 0;
    for (auto idle_since = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - idle_since < std::chrono::milliseconds(300);) {
        ssize_t n = ::write(b.s.console->master(), chunk.data(), chunk.size());
        if (n > 0) {
            sent += static_cast<size_t>(n);
            idle_since = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_LT(sent, 64u << 20) << "the bridge never stopped taking bytes";
    }
    kill(b.s.service.pid(), SIGUSR1);
    EXPECT_TRUE(b.s.console->expect("Power off BT\n" + kOk + kPrompt, 10000)) << b.s.console->unread().size();
    EXPECT_TRUE(b.s.handset.wait_file("/sys/class/rfkill/rfkill0/state", "0"));
    EXPECT_EQ(b.s.station.ask("waitfor modem"), kOk);
    EXPECT_EQ(b.s.console->transcript().find("nosuchword", b.from), std::string::npos);
}

// The stop signal of a bridge that has already ended (sent twice, or after a hang-up) must not
// end the console service.
TEST(FmRouter, StopSignalWithoutABridgeLeavesTheServiceUp) {
    Bridge b("/dev/ttyHS0");
    b.stop_by_signal();
    kill(b.s.service.pid(), SIGUSR1);
    kill(b.s.service.pid(), SIGUSR1);
    EXPECT_EQ(b.s.station.ask("waitfor modem"), kOk);
    EXPECT_TRUE(b.s.service.running());
}

TEST(FmRouter, ConsoleHangUpEndsTheBridge) {
    Bridge b("/dev/ttyHS0");
    b.s.console->hang_up();
    EXPECT_TRUE(b.s.handset.wait_file("/sys/class/rfkill/rfkill0/state", "0"));
    // The UART is closed: its peer sees the line hang up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool hung_up = false;
    while (!hung_up && std::chrono::steady_clock::now() < deadline) {
        char c;
        hung_up = ::read(b.uart->master(), &c, 1) < 0 && errno == EIO;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(hung_up);
    EXPECT_TRUE(b.s.service.running());
}

TEST(FmRouter, UartHangUpNeitherSpinsNorEndsTheBridge) {
    Bridge b("/dev/ttyHS0");
    b.uart->hang_up();
    // Once the reader has met the dead line (a failed read and its next look), it waits
    // between its looks: a thread spinning on the line would never be seen asleep.
    const long long reads_before = io_counter(b.s.service.pid(), "syscr");
    ASSERT_TRUE(wait_counter(b.s.service.pid(), "syscr", reads_before, 2));
    EXPECT_TRUE(seen_asleep(b.s.service.pid()));
    // The console is still read; bytes for the dead line go nowhere, and none is left for the
    // command loop to take as a line after the bridge ends.
    const std::string bytes = "station bytes";
    const long long chars_before = io_counter(b.s.service.pid(), "rchar");
    b.s.console->send(bytes);
    EXPECT_TRUE(wait_bytes_read(b.s.service.pid(), chars_before, static_cast<long long>(bytes.size())));
    b.stop_by_signal();
}

}  // namespace
