// benchsim as its users meet it: station software on the bridged port, a script on its
// standard input, a person on a terminal.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>

#include "sim/events.h"
#include "sim/root.h"
#include "tests/support/station.h"

namespace {

using namespace benchtest;

// The root that benchsim announced on its standard error.
std::string announced_root(const std::string& err) {
    std::smatch m;
    return std::regex_search(err, m, std::regex("simulated handset at (\\S+) ")) ? m[1].str() : "";
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        fclose(f);
    }
    return text;
}

// The processes of this machine whose /proc/PID/stat says what want asks.
template <typename Want>
std::vector<pid_t> processes(Want want) {
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        ProcStat st;
        if (*end == '\0' && pid > 0 && proc_stat(static_cast<pid_t>(pid), &st) &&
            want(static_cast<pid_t>(pid), st))
            found.push_back(static_cast<pid_t>(pid));
    }
    if (d) closedir(d);
    return found;
}

// benchsim's benchd: the child of pid that leads a session of its own (recordkeepd, the
// other child, only has a process group of its own).
pid_t child_of(pid_t parent) {
    std::vector<pid_t> found = processes(
        [&](pid_t pid, const ProcStat& st) { return st.parent == parent && st.session == pid; });
    return found.empty() ? -1 : found.back();
}

// A line of the root's events.log that begins with text, within a few seconds.
bool wait_event_line(const std::string& root, const std::string& text) {
    for (int i = 0; i < 500; i++) {
        if (read_file(root + "/sim/events.log").find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// Running, as opposed to gone or a zombie that nobody has reaped yet.
bool alive(pid_t pid) {
    ProcStat st;
    return proc_stat(pid, &st) && st.state != 'Z';
}

// Every child of parent.
std::vector<pid_t> children_of(pid_t parent) {
    return processes([&](pid_t, const ProcStat& st) { return st.parent == parent; });
}

// benchsim --print-console, and the ports whose paths it printed opened as a station would.
// Its root is made in a directory of the test's own, so the test can look into it while
// benchsim runs.
class PrintConsole : public testing::Test {
   protected:
    void SetUp() override {
        char dir[] = "/tmp/benchsim-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmpdir = dir;
    }
    void TearDown() override {
        ports.clear();
        if (proc.running()) {
            proc.kill(SIGTERM);
            proc.wait();
        }
        sim_remove_root(tmpdir.c_str());
    }

    // Starts benchsim and reads its lines; every line that names a device is opened and its
    // greeting awaited.
    void start(std::vector<std::string> args, int lines = 1) {
        ports.clear();
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        StartOptions opts;
        opts.with_root = false;  // benchsim builds its own
        opts.stdout_fd = out[1];
        opts.env = {"TMPDIR=" + tmpdir};
        args.insert(args.begin(), "--print-console");
        proc = handset.start(program, args, opts);
        close(out[1]);
        printed = read_lines(out[0], lines);
        close(out[0]);
        ASSERT_EQ(printed.size(), static_cast<size_t>(lines)) << proc.err();
        for (const std::string& line : printed) {
            if (line.rfind("socket://", 0) == 0) continue;
            ASSERT_NO_FATAL_FAILURE(open_port(line));
        }
        port = ports.empty() ? nullptr : ports[0].get();
        // With no port opened (a TCP console only) nothing above waited for benchd to start.
        benchd = child_of(proc.pid());
        for (int i = 0; i < 5000 && benchd <= 0 && proc.running(); i++) {
            usleep(2000);
            benchd = child_of(proc.pid());
        }
        ASSERT_GT(benchd, 0);
        root = handset_root();
        ASSERT_FALSE(root.empty());
    }

    void open_port(const std::string& path) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        ports.push_back(std::make_unique<PtyPeer>(fd, path));
        ASSERT_TRUE(ports.back()->expect(kGreeting)) << path << ": " << ports.back()->transcript();
    }

    static std::vector<std::string> read_lines(int fd, int count) {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::count(text.begin(), text.end(), '\n') < count &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            char buf[256];
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        std::vector<std::string> lines;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
        return lines;
    }

    // readdir64: a 32-bit build under qemu would fail on the 64-bit inode numbers of /tmp.
    std::string handset_root() const {
        std::string found;
        if (DIR* d = opendir(tmpdir.c_str())) {
            while (dirent64* e = readdir64(d))
                if (strncmp(e->d_name, "benchsim.", 9) == 0) found = tmpdir + "/" + e->d_name;
            closedir(d);
        }
        return found;
    }

    void append_event(const std::string& line) const {
        ASSERT_EQ(sim_event_append(root.c_str(), line.c_str()), 0);
    }

    // benchd is up again (a new pid) and greets on the same port.
    void expect_back(PtyPeer* p, pid_t before) {
        ASSERT_TRUE(p->expect(kGreeting, 10000)) << p->transcript() << proc.err();
        benchd = child_of(proc.pid());
        EXPECT_GT(benchd, 0);
        EXPECT_NE(benchd, before);
        p->send("waitfor\n");
        EXPECT_TRUE(p->expect(kOk + "benchcore> ")) << p->transcript();
    }

    // The announcements so far, read from the record benchsim keeps in the root.
    std::string said() const { return read_file(root + "/sim/benchsim.log"); }
    bool wait_said(const std::string& text) const {
        for (int i = 0; i < 2000; i++) {
            if (said().find(text) != std::string::npos) return true;
            usleep(5000);
        }
        return false;
    }

    Handset handset{false};  // only for starting programs; benchsim's root is its own
    std::string program = "benchsim";
    std::string tmpdir;
    std::string root;
    Process proc;
    std::vector<std::string> printed;
    std::vector<std::unique_ptr<PtyPeer>> ports;
    PtyPeer* port = nullptr;
    pid_t benchd = -1;
};

TEST_F(PrintConsole, AnswersOnThePortAndCleansUpOnSigterm) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--keep" : "default");
        ASSERT_NO_FATAL_FAILURE(
            start(keep ? std::vector<std::string>{"--keep"} : std::vector<std::string>{}));
        port->send("waitfor\n");
        EXPECT_TRUE(port->expect("waitfor\r\nUsage: waitfor [modem|lte|q6|9x15] [retry]\r\n" + kOk +
                                 "benchcore> "))
            << port->transcript();
        // A line's log follows its answer; by the next answer it is written.
        port->send("\n");
        EXPECT_TRUE(port->expect("\r\nbenchcore> ")) << port->transcript();

        proc.kill(SIGTERM);
        EXPECT_EQ(proc.wait(), 0) << proc.err();
        EXPECT_EQ(kill(benchd, 0), -1) << "benchd outlived benchsim";
        std::string root = announced_root(proc.err());
        ASSERT_FALSE(root.empty()) << proc.err();
        EXPECT_EQ(exists(root), keep) << root;
        if (keep) {
            // The announced root is the one benchd ran in.
            std::string log = read_file(root + "/data/benchd.log");
            EXPECT_NE(log.find("0: waitfor\n"), std::string::npos) << log;
            sim_remove_root(root.c_str());
        }
    }
}

// benchsim killed outright cannot stop its pieces: they go down with it all the same, or the
// service would go on holding its consoles and the daemon make the next one stand aside.
TEST_F(PrintConsole, ServiceAndDaemonGoDownWhenBenchsimIsKilled) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    // A tool the service left running (the voice loopback) goes too.
    ASSERT_EQ(sim_write_file(root.c_str(), "/sim/tools/asound.hang", "", 0), 0);
    port->send("audiotest\n");
    ASSERT_TRUE(port->expect(kOk + "benchcore> ")) << port->transcript();
    ASSERT_TRUE(wait_event_line(root, "exec /system/bin/asound"));
    std::vector<pid_t> pieces = children_of(proc.pid());
    ASSERT_GE(pieces.size(), 2u);  // benchd and recordkeepd
    // recordkeepd's system logger too, once it runs (the daemon may have stood aside for
    // another recordkeepd on this machine, then there is none).
    for (int i = 0;
         i < 500 && read_file(root + "/sim/events.log").find("logcat2") == std::string::npos &&
         alive(pieces[0]) && alive(pieces[1]);
         i++)
        usleep(10000);
    for (pid_t piece : std::vector<pid_t>(pieces))
        for (pid_t pid : children_of(piece)) pieces.push_back(pid);
    proc.kill(SIGKILL);
    EXPECT_EQ(proc.wait(), 128 + SIGKILL);
    for (pid_t pid : pieces) {
        for (int i = 0; i < 500 && alive(pid); i++) usleep(10000);
        EXPECT_FALSE(alive(pid)) << pid << " outlived benchsim";
    }
}

// An idle handset starts no processes: its pieces wait on what they serve, so many handsets
// side by side leave the workstation idle too.
TEST_F(PrintConsole, IdleHandsetStartsNoProcesses) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    for (int i = 0; i < 500 && read_file(root + "/sim/events.log").find("logcat2") == std::string::npos;
         i++)
        usleep(10000);
    auto tree = [&] {
        std::vector<pid_t> pids = children_of(proc.pid());
        for (size_t i = 0; i < pids.size(); i++)
            for (pid_t pid : children_of(pids[i])) pids.push_back(pid);
        std::sort(pids.begin(), pids.end());
        return pids;
    };
    usleep(300 * 1000);  // the logger's own start settles
    const std::vector<pid_t> before = tree();
    usleep(2500 * 1000);
    EXPECT_EQ(tree(), before);
}

// A log daemon that ended is said, with how it ended and the last line of its standard error
// (a second handset whose daemon stood aside would otherwise just have no kernel log); the
// console goes on.
TEST_F(PrintConsole, DaemonThatEndsIsSaidWithItsLastWords) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    EXPECT_TRUE(wait_said("recordkeepd -s -k started, pid ")) << said();
    pid_t daemon = -1;
    for (pid_t pid : children_of(proc.pid()))
        if (pid != benchd) daemon = pid;
    ASSERT_GT(daemon, 0);
    // Killed once it has started its system logger: killed earlier, a property lookup of its
    // start-up could say something on the way down. A daemon that stood aside for another
    // recordkeepd on this machine has ended by itself, quietly.
    for (int i = 0; i < 500 && alive(daemon) &&
                    read_file(root + "/sim/events.log").find("logcat2") == std::string::npos;
         i++)
        usleep(10000);
    bool killed = alive(daemon) && kill(daemon, SIGKILL) == 0;
    EXPECT_TRUE(wait_said(std::string("recordkeepd ended (") + (killed ? "signal 9" : "status 0") +
                          "; nothing on its standard error); no more logs in " + root + "/devlog"))
        << said();
    port->send("waitfor\n");
    EXPECT_TRUE(port->expect(kOk + "benchcore> ")) << port->transcript();
}

// benchsim runs the recordkeepd next to it: a copy of benchsim beside a daemon that fails.
TEST_F(PrintConsole, DaemonThatFailsIsSaidWithItsLastLine) {
#ifdef BENCHSIM_EXEC_WRAPPER
    GTEST_SKIP() << "the stand-in daemon is a shell script, which the emulator cannot run";
#endif
    const std::string bin = tmpdir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    const std::string copy = read_file(std::string(BENCH_BIN_DIR) + "/benchsim");
    ASSERT_FALSE(copy.empty());
    ASSERT_EQ(sim_write_real((bin + "/benchsim").c_str(), copy.data(), copy.size(), 0755), 0);
    ASSERT_EQ(symlink(BENCH_BIN_DIR "/benchcore", (bin + "/benchd").c_str()), 0);
    const std::string daemon =
        "#!/bin/sh\necho 'recordkeepd: first' >&2\n"
        "printf 'recordkeepd: /devlog: No space left on device' >&2\nexit 3\n";
    ASSERT_EQ(sim_write_real((bin + "/recordkeepd").c_str(), daemon.data(), daemon.size(), 0755),
              0);
    program = bin + "/benchsim";
    ASSERT_NO_FATAL_FAILURE(start({}));
    EXPECT_TRUE(
        wait_said("recordkeepd ended (status 3; its last line on standard error: "
                  "\"recordkeepd: /devlog: No space left on device\"); no more logs in " +
                  root + "/devlog"))
        << said();
    port->send("waitfor\n");
    EXPECT_TRUE(port->expect(kOk + "benchcore> ")) << port->transcript();
}

TEST_F(PrintConsole, BenchdThatEndsIsStartedAgainOnTheSamePort) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    pid_t first = benchd;
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_NO_FATAL_FAILURE(expect_back(port, first));
    EXPECT_TRUE(wait_said("benchd ended (signal 9); starting it again on /dev/ttyGS0")) << said();
    // A line the station sends between the old service's end and the new one's greeting was
    // meant for the old one: the handset's line is flushed as the new service opens it, so it
    // is never answered (benchsim is held while it is sent, so it cannot have seen the end).
    pid_t second = benchd;
    ASSERT_EQ(kill(proc.pid(), SIGSTOP), 0);
    ASSERT_EQ(kill(second, SIGKILL), 0);
    for (int i = 0; i < 2000 && alive(second); i++) usleep(1000);
    port->send("waitfor\n");
    ASSERT_EQ(kill(proc.pid(), SIGCONT), 0);
    EXPECT_TRUE(port->expect("Starting ZEL benchcore\r\n\r\nbenchcore> ", 10000))
        << port->transcript();
    port->send("sysattr read /proc/cmdline\n");
    EXPECT_TRUE(port->expect(kOk + "benchcore> ")) << port->transcript();
    EXPECT_EQ(port->transcript().find("waitfor", port->transcript().rfind("Starting ZEL")),
              std::string::npos)
        << port->transcript();
    proc.kill(SIGTERM);
    EXPECT_EQ(proc.wait(), 0) << proc.err();
}

// A benchd that ends at once every time is not started for ever: init gives up on such a
// service too, and benchsim then ends with status 1. A handset restart starts the count anew.
TEST_F(PrintConsole, BenchdThatKeepsEndingAtOnceIsGivenUp) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    auto next_benchd = [&] {
        pid_t next = -1;
        for (int i = 0; i < 1000 && proc.running(); i++) {
            next = child_of(proc.pid());
            if (next > 0 && next != benchd) break;
            usleep(2000);
        }
        return next;
    };
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        int ends = round == 0 ? 4 : 5;
        for (int end = 0; end < ends; end++) {
            ASSERT_EQ(kill(benchd, SIGKILL), 0) << end;
            pid_t next = next_benchd();
            if (round == 0 || end < 4) {
                ASSERT_GT(next, 0) << end;
                ASSERT_NE(next, benchd) << end;
                benchd = next;
            }
        }
        if (round == 0) {
            ASSERT_NO_FATAL_FAILURE(append_event("reboot restart"));
            pid_t next = next_benchd();
            ASSERT_GT(next, 0);
            benchd = next;
        }
    }
    EXPECT_EQ(proc.wait(), 1) << proc.err();
    EXPECT_NE(proc.err().find("5 times in a row at once; not starting it again"), std::string::npos)
        << proc.err();
}

// Ends a station asks for, however quick, never make benchsim give up on the service.
TEST_F(PrintConsole, EndsTheStationAskedForAreNeverGivenUp) {
    ASSERT_NO_FATAL_FAILURE(start({"--scale", "100"}));
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        if (i % 2 == 0)
            port->send("jump /system/bin/sh\n");
        else
            proc.kill(SIGUSR1);
        ASSERT_TRUE(port->expect(kGreeting, 10000)) << port->transcript() << proc.err();
    }
    port->send("waitfor\n");
    EXPECT_TRUE(port->expect(kOk + "benchcore> ")) << port->transcript();
    EXPECT_TRUE(proc.running()) << proc.err();
}

// The ways a station (or a person) ends a Wi-Fi test: benchd gets SIGTERM, ends, comes back.
TEST_F(PrintConsole, SigtermReachesBenchdBySignalAndByControlFile) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    for (bool by_file : {false, true}) {
        SCOPED_TRACE(by_file ? "control file" : "SIGUSR1");
        pid_t before = benchd;
        if (by_file)
            ASSERT_EQ(sim_write_file(root.c_str(), "/sim/sigterm-benchd", "", 0), 0);
        else
            proc.kill(SIGUSR1);
        ASSERT_NO_FATAL_FAILURE(expect_back(port, before));
        EXPECT_TRUE(wait_said("SIGTERM sent to benchd (pid " + std::to_string(before) + ")"))
            << said();
        EXPECT_TRUE(wait_said("benchd ended (signal 15)")) << said();
    }
    EXPECT_FALSE(exists(root + "/sim/sigterm-benchd"));
}

// The FM bridge takes every byte of the console, so only a signal ends it: benchsim says how,
// once per bridge, and its control file sends it. The service goes on, its prompt back.
TEST_F(PrintConsole, FmBridgeEndsByItsControlFile) {
    ASSERT_NO_FATAL_FAILURE(start({"--scale", "100"}));
    const std::string how =
        "FM bridge on /dev/ttyGS0: touching " + root + "/sim/stop-fm-bridge ends it";
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        port->send("fmrouter 1\n");
        ASSERT_TRUE(port->expect("Started sendResponse thread...\r\n")) << port->transcript();
        for (int i = 0; i < 2000; i++) {
            std::string text = said();
            size_t count = 0;
            for (size_t at = 0; (at = text.find(how, at)) != std::string::npos; at++) count++;
            if (count == static_cast<size_t>(round) + 1) break;
            usleep(5000);
        }
        ASSERT_EQ(sim_write_file(root.c_str(), "/sim/stop-fm-bridge", "", 0), 0);
        // A station port gets the bytes as they came: the raw console's bare line feed.
        EXPECT_TRUE(port->expect("Power off BT\n[OK]")) << port->transcript();
        EXPECT_TRUE(port->expect("\r\nbenchcore> ")) << port->transcript();
    }
    std::string text = said();
    size_t first = text.find(how);
    ASSERT_NE(first, std::string::npos) << text;
    size_t second = text.find(how, first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_EQ(text.find(how, second + 1), std::string::npos) << "said more than once a bridge";
    EXPECT_TRUE(wait_said("SIGUSR1 sent to benchd (pid " + std::to_string(benchd) +
                          "): its FM bridge ends"))
        << text;
    EXPECT_EQ(child_of(proc.pid()), benchd) << "the service was started again";
    EXPECT_FALSE(exists(root + "/sim/stop-fm-bridge"));
}

TEST_F(PrintConsole, HandsetRestartBringsItBackWithTheLastKernelLog) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    // What the kernel log piece captured in this run. The feeder keeps appending to the file it
    // opened; a new file in its place is all the test's.
    const std::string kmsg = "<6>[    0.000000] Booting Linux\n";
    EXPECT_TRUE(exists(root + "/sim/kmsg.log"));
    ASSERT_EQ(unlink((root + "/sim/kmsg.log").c_str()), 0);
    ASSERT_EQ(sim_write_file(root.c_str(), "/sim/kmsg.log", kmsg.data(), kmsg.size()), 0);
    // A reboot that the platform refused leaves the handset up.
    ASSERT_EQ(sim_write_file(root.c_str(), "/sim/fail/reboot", "", 0), 0);
    ASSERT_NO_FATAL_FAILURE(append_event("reboot restart"));
    port->send("waitfor\n");
    ASSERT_TRUE(port->expect(kOk + "benchcore> ")) << port->transcript();
    EXPECT_EQ(said().find("restarting"), std::string::npos) << said();
    EXPECT_EQ(child_of(proc.pid()), benchd);

    ASSERT_EQ(unlink((root + "/sim/fail/reboot").c_str()), 0);
    pid_t before = benchd;
    ASSERT_NO_FATAL_FAILURE(append_event("reboot restart2 oem-42"));
    ASSERT_NO_FATAL_FAILURE(expect_back(port, before));
    EXPECT_TRUE(wait_said("simulated handset restarting (reboot restart2 oem-42)")) << said();
    EXPECT_TRUE(wait_said("simulated handset up again")) << said();
    EXPECT_EQ(read_file(root + "/proc/last_kmsg"), kmsg);
    // Moved, not copied: the new run keeps a record of its own.
    EXPECT_EQ(read_file(root + "/sim/kmsg.log").find(kmsg), std::string::npos);

    // A run that kept no kernel log leaves no stale one behind.
    ASSERT_EQ(unlink((root + "/sim/kmsg.log").c_str()), 0);
    before = benchd;
    ASSERT_NO_FATAL_FAILURE(append_event("reboot restart"));
    ASSERT_NO_FATAL_FAILURE(expect_back(port, before));
    EXPECT_FALSE(exists(root + "/proc/last_kmsg"));
}

TEST_F(PrintConsole, PowerOffStaysOff) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    pid_t before = benchd;
    ASSERT_NO_FATAL_FAILURE(append_event("reboot poweroff"));
    EXPECT_TRUE(wait_said("simulated handset is off; it stays off")) << said();
    for (int i = 0; i < 200 && kill(before, 0) == 0; i++) usleep(10000);
    EXPECT_EQ(kill(before, 0), -1) << "benchd still up after a power off";
    port->send("waitfor\n");
    // A handset that is off answers nothing, which only a while of silence shows.
    EXPECT_EQ(port->drain(500), "");
    EXPECT_EQ(child_of(proc.pid()), -1);
    proc.kill(SIGTERM);
    EXPECT_EQ(proc.wait(), 0) << proc.err();
}

TEST_F(PrintConsole, SeveralConsolesWithLinksAndTranscripts) {
    const std::string link = tmpdir + "/station-port-2";
    const std::string transcript = tmpdir + "/consoles.log";
    ASSERT_NO_FATAL_FAILURE(start({"--transcript", transcript, "--console", "--link", link,
                                   "--transcript", transcript, "--consoles", "3"},
                                  3));
    EXPECT_EQ(printed[1], link);
    char target[128] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
    // One benchd serves the three, each console its own.
    std::string log = read_file(root + "/data/benchd.log");
    for (const char* console : {"/dev/ttyGS0", "/dev/ttyGS1", "/dev/ttyHSL0"})
        EXPECT_NE(log.find(std::string("open ") + console + " as "), std::string::npos) << log;
    for (size_t i = 0; i < ports.size(); i++) {
        ports[i]->send("nosuch" + std::to_string(i) + "\n");
        EXPECT_TRUE(ports[i]->expect("[ERROR] Command not found: nosuch" + std::to_string(i) +
                                     "\r\nbenchcore> "))
            << i << ": " << ports[i]->transcript();
    }
    for (size_t i = 0; i < ports.size(); i++) EXPECT_EQ(ports[i]->unread(), "") << i;
    proc.kill(SIGTERM);
    EXPECT_EQ(proc.wait(), 0) << proc.err();
    EXPECT_FALSE(exists(link)) << "the link outlived benchsim";
    // Both directions of both transcribed consoles, stamped, control bytes spelled out; the
    // third console has no transcript. A record is a line of one read, so only what one write
    // of a side put out is looked for whole.
    std::string text = read_file(transcript);
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ";
    EXPECT_TRUE(std::regex_search(text, std::regex(stamp + "/dev/ttyGS0 < Starting ZEL benchcore")))
        << text;
    EXPECT_NE(text.find("/dev/ttyGS0 < [ERROR] Command not found: nosuch0\\r\\n\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(stamp + "/dev/ttyGS0 > nosuch0\\\\n\n")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(stamp + "/dev/ttyGS1 > nosuch1\\\\n\n")))
        << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex(stamp + "/dev/ttyGS1 < \\[ERROR\\] Command not found: nosuch1")))
        << text;
    EXPECT_EQ(text.find("ttyHSL0"), std::string::npos) << text;
}

// A raw TCP socket, as a serial-to-network server offers a console.
int connect_to(const std::string& url) {
    std::string addr = url.substr(strlen("socket://"));
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(atoi(addr.c_str() + colon + 1)));
    if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return -1;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

TEST_F(PrintConsole, TcpConsoleTakesOneClientAtATime) {
    const std::string transcript = tmpdir + "/tcp.log";
    ASSERT_NO_FATAL_FAILURE(start({"--listen", "0", "--transcript", transcript}));
    ASSERT_TRUE(std::regex_match(printed[0], std::regex("socket://127\\.0\\.0\\.1:[0-9]+")))
        << printed[0];
    // The console greets while nobody is connected. Like a console server, benchsim drops
    // that: a client gets only what the console says after it connected (a stale greeting
    // would be taken for the answer to its first line). The transcript keeps it all.
    bool greeted = false;
    for (int i = 0; i < 2000 && !greeted; i++, usleep(5000))
        greeted = read_file(transcript).find("/dev/ttyGS0 < benchcore> ") != std::string::npos;
    ASSERT_TRUE(greeted) << read_file(transcript);
    int fd = connect_to(printed[0]);
    ASSERT_GE(fd, 0);
    PtyPeer first(fd, "tcp");
    first.send("\n");
    ASSERT_TRUE(first.expect("\r\nbenchcore> ")) << first.transcript();
    EXPECT_EQ(first.transcript().find("Starting"), std::string::npos) << first.transcript();
    int second_fd = connect_to(printed[0]);
    ASSERT_GE(second_fd, 0);
    PtyPeer second(second_fd, "tcp");
    EXPECT_TRUE(
        second.expect("benchsim: console /dev/ttyGS0 is busy: another client is connected\r\n"))
        << second.transcript();
    // A client that writes before it reads is told too, and its stream then ends cleanly:
    // a reset would take the words with it. Its line is in the socket before benchsim
    // accepts it (stopped meanwhile).
    proc.kill(SIGSTOP);
    int eager = connect_to(printed[0]);
    ASSERT_GE(eager, 0);
    ASSERT_EQ(write(eager, "\n\n\n", 3), 3);
    proc.kill(SIGCONT);
    std::string told;
    int read_error = 0;
    for (int i = 0; i < 1000; i++) {
        char buf[256];
        ssize_t n = read(eager, buf, sizeof buf);
        if (n > 0) {
            told.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno != EAGAIN) {
            read_error = errno;
            break;
        }
        pollfd p{eager, POLLIN, 0};
        poll(&p, 1, 10);
    }
    close(eager);
    EXPECT_NE(told.find("is busy: another client is connected\r\n"), std::string::npos) << told;
    EXPECT_EQ(read_error, 0) << strerror(read_error);
    first.send("waitfor\n");
    EXPECT_TRUE(first.expect(kOk + "benchcore> ")) << first.transcript();
    first.hang_up();
    // The console is free again once the first has gone.
    PtyPeer* third = nullptr;
    std::unique_ptr<PtyPeer> keep;
    for (int attempt = 0; attempt < 100 && third == nullptr; attempt++) {
        int third_fd = connect_to(printed[0]);
        ASSERT_GE(third_fd, 0);
        keep = std::make_unique<PtyPeer>(third_fd, "tcp");
        keep->send("waitfor\n");
        if (keep->expect(kOk + "benchcore> ", 500)) third = keep.get();
    }
    ASSERT_NE(third, nullptr) << keep->transcript();
    EXPECT_EQ(third->transcript().find("busy"), std::string::npos) << third->transcript();
}

// Beyond the loopback addresses anyone who connects runs programs as this user: said.
// A client that hangs up in the middle of a long answer leaves none of it to the next one:
// the next client's first bytes answer its own line.
TEST_F(PrintConsole, ClientThatHangsUpMidAnswerLeavesNoneOfItToTheNext) {
    const std::string transcript = tmpdir + "/tcp.log";
    ASSERT_NO_FATAL_FAILURE(start({"--listen", "0", "--transcript", transcript}));
    std::string answer;
    while (answer.size() < (1u << 20)) answer += std::string(99, 'y') + "\n";
    ASSERT_EQ(sim_write_file(root.c_str(), "/sim/tools/svc.stdout", answer.data(), answer.size()),
              0);
    auto prompts = [&] {
        std::string t = read_file(transcript);
        int n = 0;
        for (size_t at = t.find("< benchcore> "); at != std::string::npos;
             at = t.find("< benchcore> ", at + 1))
            n++;
        return n;
    };
    for (int i = 0; i < 2000 && prompts() < 1; i++) usleep(5000);
    ASSERT_EQ(prompts(), 1) << read_file(transcript);
    int fd = connect_to(printed[0]);
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const char line[] = "exec /system/bin/svc\n";
    ASSERT_EQ(write(fd, line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
    // Hung up once the answer has begun, unread: what benchsim still held for it goes too.
    bool begun = false;
    for (int i = 0; i < 2000 && !begun; i++, usleep(5000))
        begun = read_file(transcript).find("< yyy") != std::string::npos;
    ASSERT_TRUE(begun) << proc.err();
    close(fd);
    for (int i = 0; i < 6000 && prompts() < 2; i++) usleep(5000);
    ASSERT_EQ(prompts(), 2);
    int next_fd = -1;
    for (int i = 0; i < 100 && next_fd < 0; i++) {
        next_fd = connect_to(printed[0]);
        if (next_fd < 0) usleep(10000);
    }
    ASSERT_GE(next_fd, 0);
    PtyPeer next(next_fd, "tcp");
    next.send("\n");
    ASSERT_TRUE(next.expect("benchcore> ")) << next.transcript().substr(0, 200);
    EXPECT_EQ(next.transcript(), "\r\nbenchcore> ") << next.transcript().substr(0, 200);
    proc.kill(SIGTERM);
    EXPECT_EQ(proc.wait(), 0) << proc.err();
}

TEST_F(PrintConsole, ListenerBeyondLoopbackIsWarnedOf) {
    const struct {
        const char* listen;
        bool warned;
    } cases[] = {{"127.0.0.2:0", false}, {"0.0.0.0:0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        ASSERT_NO_FATAL_FAILURE(start({"--listen", c.listen}));
        std::string text = said();
        EXPECT_EQ(text.find("warning: console /dev/ttyGS0 is open to the network at " +
                            printed[0].substr(strlen("socket://")) +
                            ": whoever connects can run programs as this user") !=
                      std::string::npos,
                  c.warned)
            << text;
        proc.kill(SIGTERM);
        EXPECT_EQ(proc.wait(), 0) << proc.err();
    }
}

// A link that another run has taken over since is that run's: benchsim removes only its own.
TEST_F(PrintConsole, LinkTakenByAnotherRunIsLeftToIt) {
    const std::string link = tmpdir + "/station-port";
    ASSERT_NO_FATAL_FAILURE(start({"--link", link}));
    const std::string other = tmpdir + "/other-run";
    ASSERT_EQ(symlink("/dev/pts/other", other.c_str()), 0);
    ASSERT_EQ(rename(other.c_str(), link.c_str()), 0);
    proc.kill(SIGTERM);
    EXPECT_EQ(proc.wait(), 0) << proc.err();
    char target[64] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << "the other run's link went";
    EXPECT_STREQ(target, "/dev/pts/other");
}

// A wrong argument is status 2 with what is wrong and what would be right, and nothing is
// started: no root, no service.
TEST(Benchsim, WrongOptionsAreRefusedBeforeAnythingStarts) {
    Handset handset(false);
    StartOptions opts;
    opts.with_root = false;
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--consoles", "5"}, "bad argument: --consoles 5: give 1 to 4"},
        {{"--link", "/tmp/x", "--listen", "0"}, "--link and --listen both name it"},
        {{"--console", "--console", "--console", "--console", "--console"},
         "bad argument: --console: at most 4 consoles"},
        {{"--link", "/tmp/x", "--link", "/tmp/y"}, "bad argument: --link /tmp/y: given twice"},
        {{"--listen", "99999"}, "bad argument: --listen 99999: the port must be 0 to 65535"},
        {{"--listen", "127.0.0.1:65536"}, "the port must be 0 to 65535"},
        {{"--listen", "abc"}, "bad argument: --listen abc: give [ADDR:]PORT, PORT a number"},
        {{"--listen", "[::1]5000"}, "bad argument: --listen [::1]5000: give [ADDR:]PORT"},
        {{"--scale", "0"}, "bad argument: --scale 0: give a number from 0.001 to 1000000"},
        // Slower than that, the service's and the daemon's waits overflow their time-outs.
        {{"--scale", "0.0001"}, "bad argument: --scale 0.0001: give a number from 0.001"},
        {{"--scale", "2000000"}, "bad argument: --scale 2000000: give a number from 0.001"},
        {{"--scale=abc"}, "bad argument: --scale=abc: give a number"},
        {{"--transcript"}, "bad argument: --transcript: needs a value"},
        {{"--nosuch"}, "bad argument: --nosuch: no such option"},
    };
    for (const Case& c : cases) {
        auto r = handset.run("benchsim", c.args, 10000, opts);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("simulated handset at"), std::string::npos) << r.err;
    }
    // A stable name over something that is not a link of ours, or a listener address that is
    // not ours to bind, fails before any piece of the handset starts; the file is left be.
    char dir[] = "/tmp/benchsim-link.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/station.cfg";
    ASSERT_EQ(sim_write_file(dir, "/station.cfg", "keep\n", 5), 0);
    struct Refused {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"--print-console", "--link", file},
         "--link " + file + ": exists and is not a symbolic link"},
        {{"--print-console", "--listen", "192.0.2.1:0"}, "--listen 192.0.2.1:0: "},
    };
    for (const Refused& c : refused) {
        auto r = handset.run("benchsim", c.args, 10000, opts);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(" started"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(announced_root(r.err))) << r.err;
    }
    EXPECT_EQ(read_file(file), "keep\n");
    sim_remove_root(dir);
}

// Scripted input ends once every line sent has its answer, however long a command keeps the
// console quiet, or once the service has ended.
TEST(Benchsim, ScriptedInputGetsItsAnswers) {
    Handset handset(false);
    struct Case {
        const char* script;
        const char* scale;
        std::string out;   // what the output ends with
        std::string said;  // what benchsim said
    } cases[] = {
        // powertest sleeps 10 handset seconds without a word: 2 s here.
        {"waitfor\npowertest\nnosuch\n", "5",
         kOk + "benchcore> [OK]\r\nbenchcore> [ERROR] Command not found: nosuch\r\nbenchcore> ",
         ""},
        {"", "100", kGreeting, ""},
        // The kernel log feed waits well under a millisecond per line here: its stop still
        // lets benchsim end.
        {"waitfor\n", "100000", kOk + "benchcore> ", ""},
        {"jump /system/bin/sh\n", "100", "jump /system/bin/sh\r\n",
         "benchd ended after the end of input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ssize_t len = static_cast<ssize_t>(strlen(c.script));
        ASSERT_EQ(write(in[1], c.script, static_cast<size_t>(len)), len);
        close(in[1]);
        StartOptions opts;
        opts.with_root = false;
        opts.stdin_fd = in[0];
        auto r = handset.run("benchsim", {"--scale", c.scale}, 20000, opts);
        close(in[0]);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(kGreeting, 0), 0u) << r.out;
        ASSERT_GE(r.out.size(), c.out.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out) << r.out;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        std::string root = announced_root(r.err);
        ASSERT_FALSE(root.empty()) << r.err;
        EXPECT_FALSE(exists(root));
    }
}

// Another handset's consoles (the emulated machine's) get the same station side: scripted
// input waits for the prompt, not the first byte (the banner comes before benchd reads its
// line), and ends once every line has its answer. The test is that handset's end.
TEST(Benchsim, AttachedConsolesWaitForThePrompt) {
    Handset handset(false);
    auto uart = Handset::pty();
    auto usb = Handset::pty();
    char dir[] = "/tmp/benchsim-attach.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/usb";
    const std::string transcript = std::string(dir) + "/uart.log";
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(write(in[1], "waitfor\n", 8), 8);
    close(in[1]);
    StartOptions opts;
    opts.with_root = false;
    opts.stdin_fd = in[0];
    Process p = handset.start("benchsim",
                              {"--attach", "/dev/ttyHSL0=" + uart->slave(), "--attach",
                               "/dev/ttyGS0=" + usb->slave(), "--greet-wait", "3600",
                               "--transcript", transcript, "--console", "--link", link},
                              opts);
    close(in[0]);
    bool linked = false;
    for (int i = 0; i < 2000 && !linked; i++, usleep(5000)) linked = exists(link);
    ASSERT_TRUE(linked) << p.err();
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    PtyPeer station(fd, link);

    uart->send("Starting ZEL benchcore\r\n\r\n");
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; i++, usleep(5000))
        seen = read_file(transcript).find("< \\r\\n") != std::string::npos;
    ASSERT_TRUE(seen) << read_file(transcript);
    // Once a byte of the other console has crossed, the relay has gone round after the
    // banner: input released by it would be on its way to the console (a slow machine can
    // only hide it, never fail a sound relay here).
    usb->send("x");
    ASSERT_TRUE(station.expect("x")) << station.transcript();
    EXPECT_EQ(uart->drain(200), "");
    uart->send("benchcore> ");
    EXPECT_TRUE(uart->expect("waitfor\n")) << uart->transcript();
    uart->send("waitfor\r\n[OK]\r\nbenchcore> ");
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.out(), "Starting ZEL benchcore\r\n\r\nbenchcore> waitfor\r\n[OK]\r\nbenchcore> ");
    EXPECT_FALSE(exists(link));
    sim_remove_root(dir);
}

// A transcript starts afresh, and an attached console's name is its runner's choice, however
// long: its records still hold it and the traffic whole, control bytes in lower-case hex.
TEST(Benchsim, TranscriptRecordsHoldALongConsoleName) {
    Handset handset(false);
    auto far = Handset::pty();
    char dir[] = "/tmp/benchsim-name.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string transcript = std::string(dir) + "/t.log";
    const std::string name = "/dev/" + std::string(20000, 'n');
    ASSERT_EQ(sim_write_file(dir, "/t.log", "an earlier run\n", 15), 0);
    {
        // Raw before benchsim opens it, so that what is sent before then is not changed.
        int slave = open(far->slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        close(slave);
    }
    StartOptions opts;
    opts.with_root = false;
    Process p = handset.start("benchsim",
                              {"--attach", name + "=" + far->slave(), "--print-console",
                               "--transcript", transcript},
                              opts);
    far->send("hello\x1b\r\n");
    const std::string record = " " + name + " < hello\\x1b\\r\\n\n";
    bool seen = false;
    for (int i = 0; i < 2000 && !seen && p.running(); i++, usleep(5000))
        seen = read_file(transcript).find(record) != std::string::npos;
    EXPECT_TRUE(seen) << p.err().substr(0, 200);
    p.kill(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(read_file(transcript).find("an earlier run"), std::string::npos);
    sim_remove_root(dir);
}

// The runner of an attached handset and benchsim speak one word a line. benchsim says ready
// once it holds the far ends, greeted NAME at a console's prompt (not at its banner) and
// sigterm for the control file; the runner's reset holds the station back until the next
// greeting and drops what it sent meanwhile (the service flushes its line as it opens it),
// and off drops what a station sends.
TEST(Benchsim, RunnerChannel) {
    Handset handset(false);
    auto uart = Handset::pty();
    char dir[] = "/tmp/benchsim-runner.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/uart";
    const std::string transcript = std::string(dir) + "/uart.log";
    int channel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    StartOptions opts;
    opts.with_root = false;
    opts.stdin_fd = channel[1];  // --print-console leaves standard input to the runner
    Process p = handset.start("benchsim",
                              {"--attach", "/dev/ttyHSL0=" + uart->slave(), "--runner-fd", "0",
                               "--print-console", "--link", link, "--transcript", transcript,
                               "--control-dir", dir, "--greet-wait", "3600"},
                              opts);
    close(channel[1]);
    std::string said;
    // The runner's next line, or "" when none came.
    auto next_line = [&](int timeout_ms) {
        for (;;) {
            if (size_t nl = said.find('\n'); nl != std::string::npos) {
                std::string line = said.substr(0, nl);
                said.erase(0, nl + 1);
                return line;
            }
            pollfd pfd{channel[0], POLLIN, 0};
            char buf[256];
            ssize_t n = poll(&pfd, 1, timeout_ms) == 1 ? read(channel[0], buf, sizeof buf) : 0;
            if (n <= 0) return std::string();
            said.append(buf, static_cast<size_t>(n));
        }
    };
    auto wait_noted = [&](const std::string& text) {
        for (int i = 0; i < 2000; i++, usleep(5000))
            if (read_file(transcript).find(text) != std::string::npos) return true;
        return false;
    };
    ASSERT_EQ(next_line(10000), "ready") << p.err();
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    PtyPeer station(fd, link);

    uart->send("Starting ZEL benchcore\r\n\r\n");
    ASSERT_TRUE(station.expect("Starting ZEL benchcore\r\n\r\n")) << station.transcript();
    EXPECT_EQ(next_line(0), "");  // the banner is no greeting yet
    uart->send("benchcore> ");
    EXPECT_EQ(next_line(10000), "greeted /dev/ttyHSL0");

    ASSERT_EQ(sim_write_file(dir, "/sigterm-benchd", "", 0), 0);
    EXPECT_EQ(next_line(10000), "sigterm");

    ASSERT_EQ(write(channel[0], "reset\n", 6), 6);
    ASSERT_TRUE(wait_noted("* handset restarting")) << read_file(transcript);
    station.send("waitfor\n");
    ASSERT_TRUE(wait_noted("> waitfor\\n")) << read_file(transcript);
    uart->send("Starting ZEL benchcore\r\n\r\nbenchcore> ");
    EXPECT_EQ(next_line(10000), "greeted /dev/ttyHSL0");
    station.send("getmdm9kserial\n");
    EXPECT_TRUE(uart->expect("getmdm9kserial\n")) << uart->transcript();
    EXPECT_EQ(uart->transcript().find("waitfor"), std::string::npos) << uart->transcript();

    ASSERT_EQ(write(channel[0], "off\n", 4), 4);
    ASSERT_TRUE(wait_noted("* handset powered off")) << read_file(transcript);
    station.send("reboot\n");
    ASSERT_TRUE(wait_noted("> reboot\\n")) << read_file(transcript);
    EXPECT_EQ(uart->drain(200), "");

    close(channel[0]);  // the runner has gone: benchsim ends and takes its link
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_FALSE(exists(link));
    sim_remove_root(dir);
}

TEST(Benchsim, TerminalIsRawWhileAttachedAndRestoredOnEscape) {
    Handset handset(false);
    auto tty = Handset::pty();
    int slave = open(tty->slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    StartOptions opts;
    opts.with_root = false;
    opts.stdin_fd = slave;
    opts.stdout_fd = slave;
    Process p = handset.start("benchsim", {}, opts);
    ASSERT_TRUE(tty->expect(kGreeting)) << tty->transcript();

    termios during;
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
    // Enter on a raw terminal is a carriage return; the console makes it a line feed.
    tty->send("waitfor\r");
    EXPECT_TRUE(tty->expect(kOk)) << tty->transcript();
    // Ctrl-\ ends benchd with SIGTERM; it comes back on the same console.
    tty->send("\x1c");
    EXPECT_TRUE(tty->expect(kGreeting)) << tty->transcript();
    // Ctrl-^ ends the FM bridge, whose console takes every other byte.
    // The bridge's lines while the console is raw end in a bare line feed: on the terminal
    // each still starts at the left edge.
    // (Its two threads say they started in either order.)
    tty->send("fmrouter 1\r");
    for (const char* thread : {"Started readCommand thread...\r\n",
                               "Started sendResponse thread...\r\n"})
        for (int i = 0; i < 100 && tty->transcript().find(thread) == std::string::npos; i++)
            tty->wait_more(100);
    EXPECT_NE(tty->transcript().find("Started readCommand thread...\r\n"), std::string::npos)
        << tty->transcript();
    EXPECT_TRUE(tty->expect("Started sendResponse thread...\r\n")) << tty->transcript();
    tty->send("\x1e");
    EXPECT_TRUE(tty->expect("Power off BT\r\n" + kOk + "benchcore> ")) << tty->transcript();
    // A handset restart brings every piece up again, each saying so.
    tty->send("reboot\r");
    EXPECT_TRUE(tty->expect(kGreeting, 10000)) << tty->transcript();
    tty->send("\x1d");
    EXPECT_EQ(p.wait(), 0) << p.err();
    // Leaving ends the prompt's line, so the shell's next one starts at the left edge.
    EXPECT_TRUE(tty->expect("\r\n")) << tty->transcript();
    EXPECT_EQ(tty->unread(), "");
    EXPECT_NE(p.err().find("benchd ended (signal 15); starting it again on /dev/ttyGS0\r\n"),
              std::string::npos)
        << p.err();
    // The shell has no help command: benchsim's first word on the terminal lists its words
    // and the keys.
    EXPECT_TRUE(std::regex_search(
        p.err(), std::regex("console /dev/ttyGS0 attached; commands: audiotest [a-z0-9 ]*fmrouter "
                            "[a-z0-9 ]*waitfor wifitest; Ctrl-\\] leaves, Ctrl-\\\\ sends "
                            "benchd SIGTERM, Ctrl-\\^ ends the FM bridge\r\n")))
        << p.err();
    // Every line said while the terminal is raw ends in CR LF, or the next one would start
    // where this one ended.
    size_t attached = p.err().find(" attached");
    ASSERT_NE(attached, std::string::npos) << p.err();
    std::string said_raw = p.err().substr(attached);
    EXPECT_NE(said_raw.find("recordkeepd -s -k started"),
              said_raw.rfind("recordkeepd -s -k started"))
        << said_raw;
    EXPECT_EQ(std::regex_replace(said_raw, std::regex("\r\n"), "").find('\n'), std::string::npos)
        << said_raw;

    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    close(slave);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_FALSE(exists(announced_root(p.err())));
}

}  // namespace
