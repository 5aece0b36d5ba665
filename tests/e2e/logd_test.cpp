// recordkeepd as the handset runs it: the real daemon in a simulated handset, its kernel log
// written by the test into the /proc/kmsg FIFO, its system logger a fake that records its
// arguments. These tests never run side by side (see tests/CMakeLists.txt): the daemon
// refuses to start beside another process of its name for the same root, and the case that
// shows it plants one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/logd_sim.h"
#include "sim/property_service.h"
#include "tests/support/harness.h"

namespace {

using benchtest::Handset;
using benchtest::Process;
using benchtest::RunResult;
using Clock = std::chrono::steady_clock;

// Compared byte for byte by the help and option-error cases, so even the space that ends "are a
// series of: " counts. Only the part after the program's path is here; usage() puts that path in
// front.
const std::string kUsageTail =
    " [options]\n"
    "options include:\n"
    "  -f <logpath>    Zel Embedded Log path. Default to /devlog\n"
    "  -F <sysbinpath> System Binaries path. Default to /system/bin\n"
    "  -r [<kbytes>]   Rotate system logs every kbytes. (Default is 1024).\n"
    "  -R [<kbytes>]   Rotate kernel logs every kbytes. (Default is 1024).\n"
    "  -n <count>      Sets max number of system rotated logs to <count>, default is 55\n"
    "  -N <count>      Sets max number of kernel rotated logs to <count>, default is 55\n"
    "  -c              clear (flush) the existed logs before running\n"
    "  -s              Enable system message logging\n"
    "  -k              Enable kernel message logging\n"
    "  -p <priority>   Sets the system priority we will print. Default is -p W\n"
    "  -P <priority>   Sets the kernel priority we will print. Default is -P 6\n"
    "System Priorities are a series of: \n"
    "  V    Verbose\n"
    "  D    Debug\n"
    "  I    Info\n"
    "  W    Warn\n"
    "  E    Error\n"
    "  F    Fatal\n";

// Begins and ends with a space because the tests join it between the logger's path and the log
// path when they build the exact event text they wait for.
const std::string kLoggerArgs = " -v threadtime -b main -b system -b radio -f ";

// The usage text starts with the path the daemon was started by, which depends on the build, so it
// is put together here and not stored as a constant.
std::string usage() {
    return "Usage: " + benchtest::bin_path("recordkeepd") + kUsageTail;
}

// Collects standard output until end of file. Bytes are appended by count, so a NUL in a log
// survives. The exit status is dropped: a command that fails or cannot start looks like one that
// printed little or nothing, which is why gzip_ok() exists beside unzipped().
std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A handset laid out for recordkeepd, with the test holding the writing end of /proc/kmsg.
class LogdDaemon : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(sim_logd_prepare(h.root().c_str(), false), 0);
        kmsg = sim_kmsg_writer(h.root().c_str());
        ASSERT_GE(kmsg, 0);
    }
    void TearDown() override {
        if (kmsg >= 0) close(kmsg);
    }
    void with_fatal() { ASSERT_EQ(mkdir(h.real("/fataldevlog").c_str(), 0755), 0); }
    void set(const char* name, const char* value) {
        sim_set_property(h.root().c_str(), name, value);
    }
    Process start(const std::vector<std::string>& args) { return h.start("recordkeepd", args); }
    RunResult run(const std::vector<std::string>& args) { return h.run("recordkeepd", args); }
    void feed(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(kmsg, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << strerror(errno);
            done += static_cast<size_t>(n);
        }
    }
    // True once the daemon has read everything fed so far.
    bool drained(int timeout_ms = 10000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int pending = 0;
            if (ioctl(kmsg, FIONREAD, &pending) == 0 && pending == 0) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool wait_for(const std::string& path, const std::string& text, int timeout_ms = 10000) {
        return h.wait_file(path, text, timeout_ms);
    }
    bool exists(const std::string& p) const { return h.exists(p); }
    // True once no rotated file is still being compressed beside the capture.
    bool compressed_all(int timeout_ms = 10000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            bool busy = false;
            for (const char* dir : {"/devlog", "/fataldevlog"})
                if (DIR* d = opendir(h.real(dir).c_str())) {
                    while (dirent* e = readdir(d))
                        if (strstr(e->d_name, ".rotating") != nullptr) busy = true;
                    closedir(d);
                }
            if (!busy) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::string get(const std::string& p) const { return h.read(p); }
    // The lines of kernel_log's whole series, oldest first.
    std::vector<std::string> series_lines() const {
        int top = 0;
        while (exists("/devlog/kernel_log." + std::to_string(top + 1))) top++;
        std::vector<std::string> all;
        for (int g = top; g >= 1; g--)
            for (const std::string& l : lines_of(unzipped("/devlog/kernel_log." + std::to_string(g))))
                all.push_back(l);
        for (const std::string& l : lines_of(get("/devlog/kernel_log"))) all.push_back(l);
        return all;
    }
    std::string unzipped(const std::string& p) const {
        return run_output("gzip -dc '" + h.real(p) + "'");
    }
    bool gzip_ok(const std::string& p) const {
        return system(("gzip -t '" + h.real(p) + "' 2>/dev/null").c_str()) == 0;
    }
    // The stored lines of a text with their time stamps checked and taken off.
    static std::vector<std::string> lines_of(const std::string& text) {
        static const std::regex stamp(R"(^\d\d-\d\d \d\d:\d\d:\d\d )");
        std::vector<std::string> out;
        for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
            nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(at, nl - at);
            EXPECT_TRUE(std::regex_search(line, stamp)) << line;
            out.push_back(line.substr(std::min<size_t>(15, line.size())));
        }
        return out;
    }
    struct stat stat_of(const std::string& p) const {
        struct stat st {};
        lstat(h.real(p).c_str(), &st);
        return st;
    }

    Handset h{false};
    // The writing end of the FIFO; -1 until SetUp has opened it.
    int kmsg = -1;
};

// --- start-up ---

TEST_F(LogdDaemon, HelpAndTheSilentExits) {
    RunResult help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, usage());
    EXPECT_EQ(help.out, "");

    // Neither -s nor -k: steps up to the options run, nothing is written.
    RunResult idle = run({"-c", "-f", "/data"});
    EXPECT_EQ(idle.status, 0);
    EXPECT_EQ(idle.err + idle.out, "");
    EXPECT_FALSE(exists("/devlog/sys_blk_usage"));

    // -s whose system logger is not executable: 255 and nothing said.
    chmod(h.real("/system/bin/logcat2").c_str(), 0644);
    RunResult no_logger = run({"-s", "-k"});
    EXPECT_EQ(no_logger.status, 255);
    EXPECT_EQ(no_logger.err + no_logger.out, "");
    EXPECT_FALSE(exists("/devlog/sys_blk_usage"));

    // No /devlog: 0 and the reason, whatever the options.
    rmdir(h.real("/devlog").c_str());
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-s", "-k"}, {"-q"}, {"-r", "x"}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "recordkeepd: /devlog does not exist: no logs are collected\n");
    }
    EXPECT_FALSE(exists("/devlog"));
}

// Every case must end with status 255 and put its own message, followed by the full usage text, on
// standard error. Most cases pass -k first, so a refused option cannot be mistaken for a run that
// had nothing to do.
TEST_F(LogdDaemon, EveryOptionError) {
    // With the leading slash these are 487 and 498 characters, each one past the longest path
    // accepted for its option (486 and 497). The numbers must move together with the limits named
    // in the messages below.
    const std::string long_dir = "/" + std::string(486, 'd');
    const std::string long_bin = "/" + std::string(497, 'b');
    // One command line and the first line expected from it. The -r value 2097152 is one past the
    // limit: times 1024 it is 2^31 bytes, which no longer fits a signed 32-bit number, while
    // 2097151 still does. The -R value with thirteen digits does not fit 32 bits even before it is
    // multiplied.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-k", "-r", "x"}, "Invalid parameter to -r\n"},
        {{"-k", "-r", "-5"}, "Invalid parameter to -r\n"},
        {{"-k", "-R", "x"}, "Invalid parameter to -R\n"},
        {{"-k", "-n", "x"}, "Invalid parameter to -n\n"},
        {{"-k", "-N", ""}, "Invalid parameter to -N\n"},
        {{"-k", "-P", "x"}, "Invalid parameter to -P\n"},
        {{"-k", "-x"}, "Unrecognized Option\n"},
        {{"-k", "-r"}, "Unrecognized Option\n"},
        {{"--help", "-k"}, "Unrecognized Option\n"},  // --help counts only as the one argument
        {{"-k", "-f", long_dir}, "Path too long for -f (at most 486 characters)\n"},
        {{"-k", "-F", long_bin}, "Path too long for -F (at most 497 characters)\n"},
        {{"-k", "-r", "2097152"}, "Parameter to -r too large (at most 2097151 kbytes)\n"},
        {{"-k", "-R", "9999999999999"}, "Parameter to -R too large (at most 2097151 kbytes)\n"},
        // Both series in one directory would prune and rotate each other's files.
        {{"-k", "-f", "/fataldevlog"},
         "Invalid parameter to -f: /fataldevlog is the fatal log directory /fataldevlog\n"},
        {{"-k", "-f", "/fataldevlog//"},
         "Invalid parameter to -f: /fataldevlog// is the fatal log directory /fataldevlog\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 255) << c.message;
        EXPECT_EQ(r.err, c.message + usage());
        EXPECT_EQ(r.out, "");
    }
    // Checked once after all cases: no refused command line may have left a status file or a
    // kernel log behind.
    EXPECT_FALSE(exists("/devlog/sys_blk_usage"));
    EXPECT_FALSE(exists("/devlog/kernel_log"));
}

// A workstation program under the name recordkeepd, started directly (it is native even
// where the daemon runs under qemu) as a process of the handset at root. Its pid, once /proc
// shows it under that name in state.
pid_t other_instance(const std::string& exe, const char* seconds, char state,
                     const std::string& root) {
    // Built before the fork, so the child only has to point at it.
    std::string env = "BENCHSIM_ROOT=" + root;
    pid_t pid = fork();
    if (pid == 0) {
        // An empty root: a process with no handset named in its environment.
        char* envp[] = {root.empty() ? nullptr : env.data(), nullptr};
        // The environment is replaced as a whole, so the child names a handset only through the
        // root given here. The name that /proc shows comes from the file executed, not from the
        // "recordkeepd" passed as its first argument.
        execle(exe.c_str(), "recordkeepd", seconds, static_cast<char*>(nullptr), envp);
        // Reached only when the exec fails. _exit leaves without running the test program's own
        // exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // The stat file reads "pid (name) state", so the text looked for is, for example,
    // "(recordkeepd_old) S". Until the exec has happened the child still carries the test
    // program's name, so returning right after the fork would be too early. The kernel keeps 15
    // characters of a name, and recordkeepd_old is exactly 15; a longer file name would not be
    // found.
    const std::string want = "(" + exe.substr(exe.rfind('/') + 1) + ") " + state;
    while (Clock::now() < deadline) {
        if (run_output("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null").find(want) !=
            std::string::npos)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // On a timeout the pid comes back negated: callers see a value that fails their check for a
    // positive pid, yet can still kill and collect the child by turning the sign round.
    return pid > 0 ? -pid : -1;
}

// Starts the daemon beside four kinds of process with a matching name: an ended one, one of
// another root, one with no root, and one of its own root. Only the last may stop it.
TEST_F(LogdDaemon, SecondInstanceExitsQuietlyAfterTheRights) {
    // Any process whose name begins with recordkeepd counts: a sleep under that name.
    char dir[] = "/tmp/logd-other.XXXXXX";
    // The copied program lives outside the handset's root, so only its environment ties it to a
    // handset.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string other = std::string(dir) + "/recordkeepd_old";
    ASSERT_EQ(system(("cp \"$(command -v sleep)\" " + other).c_str()), 0);
    set("ro.build.tags", "test-keys");
    chmod(h.real("/devlog").c_str(), 0700);

    // One that has ended and was never collected is no running daemon.
    pid_t zombie = other_instance(other, "0", 'Z', h.root());
    // A sleep of 0 seconds ends at once and stays a zombie until the waitpid further down, so the
    // daemon finds the name in /proc but no living process.
    EXPECT_GT(zombie, 0);
    Process d = start({"-k"});
    feed("<6>started beside a zombie\n");
    EXPECT_TRUE(wait_for("/devlog/kernel_log", "started beside a zombie"));
    // Each daemon is killed and collected before the next start; one still running would itself
    // count as the other instance and stop its successor.
    d.kill(SIGKILL);
    d.wait();
    waitpid(zombie > 0 ? zombie : -zombie, nullptr, 0);

    // One of another simulated handset on the same workstation (its root a directory on the
    // same file system) does not count either, nor one that names no handset: each handset
    // keeps its own kernel log.
    const std::string another = h.root() + "-another";
    ASSERT_EQ(mkdir(another.c_str(), 0755), 0);
    for (const std::string& root : {another, std::string()}) {
        pid_t elsewhere = other_instance(other, "60", 'S', root);
        EXPECT_GT(elsewhere, 0);
        d = start({"-k"});
        // kernel_log is carried over from one start to the next, so the line names the root.
        // Otherwise the wait could be satisfied by the previous pass.
        const std::string line = "started beside a daemon of root '" + root + "'";
        feed("<6>" + line + "\n");
        EXPECT_TRUE(wait_for("/devlog/kernel_log", line)) << root;
        d.kill(SIGKILL);
        d.wait();
        kill(elsewhere > 0 ? elsewhere : -elsewhere, SIGKILL);
        waitpid(elsewhere > 0 ? elsewhere : -elsewhere, nullptr, 0);
    }
    rmdir(another.c_str());

    // One of this handset stops it, also when named through another path to the same root.
    pid_t running = other_instance(other, "60", 'S', h.root() + "/");
    EXPECT_GT(running, 0);
    // Without the other process in place the daemon would have no reason to stop, so the checks
    // are made only when the helper succeeded.
    if (running > 0) {
        // Earlier starts in this test wrote the file and opened the directory's rights. Both are
        // put back, so that what is seen afterwards can only come from this run.
        unlink(h.real("/devlog/sys_blk_usage").c_str());
        chmod(h.real("/devlog").c_str(), 0700);
        RunResult r = run({"-q"});  // options are not even read
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err + r.out, "");
        // 0777 is the mode that goes with test-keys. Finding it after a refused start shows that
        // the rights are set before the search for another instance.
        EXPECT_EQ(stat_of("/devlog").st_mode & 07777, 0777u);
        EXPECT_FALSE(exists("/devlog/sys_blk_usage"));
    }
    kill(running > 0 ? running : -running, SIGKILL);
    waitpid(running > 0 ? running : -running, nullptr, 0);
    unlink(other.c_str());
    rmdir(dir);
}

// Runs the daemon without options, which ends at once but still sets mode and group of both log
// directories. The cases show tags with "test" giving 0777 whatever ro.getebd says; otherwise a
// value starting with 1, "10" included, gives 0750 and group 1000; "0" or no property gives 0700.
TEST_F(LogdDaemon, DirectoryRights) {
    with_fatal();
    struct Case {
        const char* tags;
        const char* ebd;
        mode_t mode;
        gid_t group;
    } cases[] = {{"test-keys", "1", 0777, 0},       {"dev,test", "", 0777, 0},
                 {"release-keys", "1", 0750, 1000}, {"release-keys", "10", 0750, 1000},
                 {"release-keys", "0", 0700, 0},    {nullptr, nullptr, 0700, 0}};
    for (const Case& c : cases) {
        // The properties of the simulated handset are files. Removing both first keeps a value of
        // the previous case from leaking in, and gives the last case a handset where neither is
        // set.
        unlink(h.real("/sim/props/ro.build.tags").c_str());
        unlink(h.real("/sim/props/ro.getebd").c_str());
        if (c.tags) set("ro.build.tags", c.tags);
        if (c.ebd) set("ro.getebd", c.ebd);
        EXPECT_EQ(run({}).status, 0);
        for (const char* dir : {"/devlog", "/fataldevlog"}) {
            struct stat st = stat_of(dir);
            EXPECT_EQ(st.st_mode & 07777, c.mode) << dir << " " << (c.tags ? c.tags : "-");
            EXPECT_EQ(st.st_gid, c.group) << dir;
            EXPECT_EQ(st.st_uid, 0u) << dir;
        }
    }
}

// --- kernel capture ---

TEST_F(LogdDaemon, LevelsAndTheFatalCopy) {
    with_fatal();
    Process d = start({"-k"});
    // With the default -P 6 the two debug lines go: <7> directly, and <15> because 15 is 8 + 7, a
    // facility with level 7. In the same way <14> counts as level 6 and <11> as level 3. The line
    // starting with a space and the one with nothing after its prefix are dropped as well. The
    // fatal copy takes levels up to 3, so the warning stays out of it.
    feed(
        "<6>info line\n<7>debug line\n<3>error line\n<4>warning line\n<0>emergency\n"
        " <6>continuation\n<14>written by init\n<6>\n<11>a daemon's error\n"
        "<15>a daemon's debug\n<2>last\n");
    // Each log is waited for separately, because the last line showing up in one file does not
    // prove that it has reached the other.
    ASSERT_TRUE(wait_for("/fataldevlog/kernel_log_fatal", "<2>last"));
    ASSERT_TRUE(wait_for("/devlog/kernel_log", "<2>last"));
    EXPECT_EQ(lines_of(get("/devlog/kernel_log")),
              (std::vector<std::string>{"<6>info line", "<3>error line", "<4>warning line",
                                        "<0>emergency", "<14>written by init",
                                        "<11>a daemon's error", "<2>last"}));
    EXPECT_EQ(lines_of(get("/fataldevlog/kernel_log_fatal")),
              (std::vector<std::string>{"<3>error line", "<0>emergency", "<11>a daemon's error",
                                        "<2>last"}));
    EXPECT_EQ(stat_of("/devlog/kernel_log").st_mode & 07777, 0644u);
    EXPECT_TRUE(d.running());
}

// The same <7> line that the default priority drops must be stored once -P is 9.
TEST_F(LogdDaemon, PriorityNineLetsEverythingThrough) {
    Process d = start({"-k", "-P", "9"});
    feed("<7>debug\n<9>nine\n<6>end\n");
    ASSERT_TRUE(wait_for("/devlog/kernel_log", "<6>end"));
    EXPECT_EQ(lines_of(get("/devlog/kernel_log")),
              (std::vector<std::string>{"<7>debug", "<9>nine", "<6>end"}));
}

// Covers how the daemon cuts its input into lines: a line arriving in two reads, the longest line
// it keeps, and a run of characters too long to be a line.
TEST_F(LogdDaemon, LinesAcrossReadsAndTheLongestLine) {
    Process d = start({"-k"});
    feed("<6>first ha");
    // Without this wait both halves could be taken by a single read, and the joining of a partial
    // line would not be tested.
    ASSERT_TRUE(drained());  // the daemon has read the half
    feed("lf\n");
    const std::string longest = "<6>" + std::string(4091, 'a');  // 4094 characters
    feed(longest + "\n");
    // One character more than the longest line above. Being dropped without a newline, it must not
    // swallow the beginning of the line that follows.
    feed(std::string(4095, 'b'));  // no newline: dropped
    feed("<6>what follows\n<6>end\n");
    ASSERT_TRUE(wait_for("/devlog/kernel_log", "<6>end"));
    EXPECT_EQ(lines_of(get("/devlog/kernel_log")),
              (std::vector<std::string>{"<6>first half", longest, "<6>what follows", "<6>end"}));
}

// Starts from a file 576 bytes short of 1 MiB and adds lines of 48 stored bytes, 12 x 48 = 576, so
// that the twelfth lands exactly on the limit.
TEST_F(LogdDaemon, RotationAtTheExactThreshold) {
    const std::string start_text(1048000, 's');
    h.write("/devlog/kernel_log", start_text);
    Process d = start({"-k"});
    // Stored, each line takes 15 + 33 = 48 bytes: the twelfth reaches 1,048,576.
    std::string lines;
    // The thirteenth line is there to show where writing continues: it must be alone in the new
    // kernel_log.
    for (int i = 1; i <= 13; i++) {
        char line[64];
        snprintf(line, sizeof line, "<6>line %02d of the threshold test\n", i);
        // The arithmetic of the whole case rests on this length; another wording would move the
        // rotation to a different line.
        ASSERT_EQ(strlen(line), 33u);
        lines += line;
    }
    feed(lines);
    ASSERT_TRUE(wait_for("/devlog/kernel_log", "line 13"));
    ASSERT_TRUE(compressed_all());
    std::string rotated = unzipped("/devlog/kernel_log.1");
    // Reaching the limit is enough to rotate: the file moves on at exactly 1,048,576 bytes, not
    // one line later.
    ASSERT_EQ(rotated.size(), 1048576u);
    EXPECT_EQ(rotated.substr(0, start_text.size()), start_text);
    // The starting text has no newline at its end, so the first stamp follows it directly and the
    // lines have to be split from that point on.
    std::vector<std::string> moved = lines_of(rotated.substr(start_text.size()));
    ASSERT_EQ(moved.size(), 12u);
    EXPECT_EQ(moved.back(), "<6>line 12 of the threshold test");
    EXPECT_EQ(lines_of(get("/devlog/kernel_log")),
              std::vector<std::string>{"<6>line 13 of the threshold test"});
    EXPECT_EQ(stat_of("/devlog/kernel_log.1").st_mode & 07777, 0644u);
}

// Holds the compressor back with marker files, so that the test can look at the state between
// setting a full log aside and finishing its generation.
TEST_F(LogdDaemon, CaptureGoesOnWhileARotatedFileIsCompressed) {
    // A compressor that waits to be let go, then does its work.
    h.write("/tools/gzip",
            "#!/bin/sh\ntouch \"$BENCHSIM_ROOT/sim/gzip_started\"\n"
            "while [ ! -e \"$BENCHSIM_ROOT/sim/gzip_go\" ]; do sleep 0.01; done\n"
            "rm -f \"$BENCHSIM_ROOT/sim/gzip_started\"\nexec gzip \"$@\"\n");
    chmod(h.real("/tools/gzip").c_str(), 0755);
    Process d = start({"-k", "-R", "1", "-F", "/tools"});
    std::string first;
    for (int i = 0; i < 30; i++) first += "<6>first generation line " + std::to_string(i) + "\n";
    feed(first);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!exists("/sim/gzip_started") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // From here on the compressor is known to be waiting, so anything stored next was stored
    // during a compression.
    ASSERT_TRUE(exists("/sim/gzip_started"));
    feed("<6>read while compressing\n");
    EXPECT_TRUE(wait_for("/devlog/kernel_log", "read while compressing"));
    // A generation gets its number only when its compression is complete; until then a reader must
    // not find a half-written kernel_log.1.
    EXPECT_FALSE(exists("/devlog/kernel_log.1"));
    h.write("/sim/gzip_go", "");
    ASSERT_TRUE(compressed_all());
    std::vector<std::string> rotated = lines_of(unzipped("/devlog/kernel_log.1"));
    ASSERT_FALSE(rotated.empty());
    EXPECT_EQ(rotated.front(), "<6>first generation line 0");
    EXPECT_EQ(stat_of("/devlog/kernel_log.1").st_mode & 07777, 0644u);
    EXPECT_TRUE(d.running());
}

TEST_F(LogdDaemon, RotationsWhileACompressorRunsDoNotWaitForIt) {
    // The compressor of the first rotation is held; three more rotations come meanwhile.
    h.write("/tools/gzip",
            "#!/bin/sh\nwhile [ ! -e \"$BENCHSIM_ROOT/sim/gzip_go\" ]; do sleep 0.01; done\n"
            "exec gzip \"$@\"\n");
    chmod(h.real("/tools/gzip").c_str(), 0755);
    Process d = start({"-k", "-R", "1", "-F", "/tools"});
    std::vector<std::string> want;
    std::string text;
    for (int i = 0; i < 90; i++) {  // three rotations and a part of a fourth generation
        want.push_back("<6>queued rotation line " + std::to_string(i));
        text += want.back() + "\n";
    }
    feed(text);
    EXPECT_TRUE(wait_for("/devlog/kernel_log", want.back()));
    EXPECT_FALSE(exists("/devlog/kernel_log.1"));
    h.write("/sim/gzip_go", "");
    ASSERT_TRUE(compressed_all());
    std::vector<std::string> all;
    int top = 0;
    while (exists("/devlog/kernel_log." + std::to_string(top + 1))) top++;
    EXPECT_GE(top, 3);
    for (int g = top; g >= 1; g--) {
        std::string name = "/devlog/kernel_log." + std::to_string(g);
        EXPECT_TRUE(gzip_ok(name)) << name;
        for (const std::string& l : lines_of(unzipped(name))) all.push_back(l);
    }
    for (const std::string& l : lines_of(get("/devlog/kernel_log"))) all.push_back(l);
    EXPECT_EQ(all, want);
    EXPECT_TRUE(d.running());
}

TEST_F(LogdDaemon, HungCompressorIsEndedAndItsGenerationKeptPlain) {
    // A compressor that never ends, for a file a daemon left aside and during the capture:
    // past its bound (ten handset minutes) it is ended, the file becomes a plain generation
    // (not the part of its output it had written), and the capture never stopped for it,
    // from its start on.
    h.write("/tools/gzip", "#!/bin/sh\nprintf part > \"$1.gz\"\nsleep 100000\n");
    chmod(h.real("/tools/gzip").c_str(), 0755);
    h.write("/devlog/kernel_log.rotating", "01-01 00:00:00 <6>left aside\n");
    Process d = start({"-k", "-R", "1", "-F", "/tools"});
    std::vector<std::string> want = {"<6>left aside"};
    std::string text;
    for (int i = 0; i < 40; i++) {
        want.push_back("<6>hung compressor line " + std::to_string(i));
        text += want.back() + "\n";
    }
    feed(text);
    // Stored while the file left aside is still being compressed.
    ASSERT_TRUE(wait_for("/devlog/kernel_log", want.back()));
    EXPECT_TRUE(exists("/devlog/kernel_log.rotating"));
    ASSERT_TRUE(compressed_all(60000));
    std::vector<std::string> all;
    EXPECT_TRUE(exists("/devlog/kernel_log.2"));
    for (int g = 2; g >= 1; g--)
        for (const std::string& l : lines_of(get("/devlog/kernel_log." + std::to_string(g))))
            all.push_back(l);
    for (const std::string& l : lines_of(get("/devlog/kernel_log"))) all.push_back(l);
    EXPECT_EQ(all, want);
    EXPECT_TRUE(d.running());
}

TEST_F(LogdDaemon, HelperThatEndsBeforeSettlingAnythingNeverStopsTheCapture) {
    // A helper that ends while its first compressor hangs leaves its file to the capture,
    // which takes it in plain rather than wait out a compressor's bound without reading. In a
    // handset whose clock runs at the workstation's, that bound is ten real minutes.
    Handset slow{false, 1};
    ASSERT_EQ(sim_logd_prepare(slow.root().c_str(), false), 0);
    int in = sim_kmsg_writer(slow.root().c_str());
    ASSERT_GE(in, 0);
    ASSERT_EQ(mkdir(slow.real("/tools").c_str(), 0755), 0);
    slow.write("/tools/gzip",
               "#!/bin/sh\necho $$ > \"$BENCHSIM_ROOT/sim/gzip_pid.$$\"\n"
               "mv \"$BENCHSIM_ROOT/sim/gzip_pid.$$\" \"$BENCHSIM_ROOT/sim/gzip_pid\"\n"
               "exec sleep 100000\n");
    chmod(slow.real("/tools/gzip").c_str(), 0755);
    Process d = slow.start("recordkeepd", {"-k", "-R", "1", "-F", "/tools"});
    std::string text;
    for (int i = 0; i < 40; i++) text += "<6>before the helper ended " + std::to_string(i) + "\n";
    ASSERT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!slow.exists("/sim/gzip_pid") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(slow.exists("/sim/gzip_pid"));
    std::string helper = run_output("pgrep -x -P " + std::to_string(d.pid()) + " logshift");
    ASSERT_FALSE(helper.empty());
    // The helper ends with nothing settled, its compressor gone before: the file is free for
    // another compressor, which would hang as well.
    const pid_t gzip = std::stoi(slow.read("/sim/gzip_pid"));
    ASSERT_EQ(kill(std::stoi(helper), SIGSTOP), 0);
    ASSERT_EQ(kill(gzip, SIGKILL), 0);
    auto ended = [](pid_t pid) {
        std::string stat = run_output("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null");
        size_t close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
    };
    while (!ended(gzip) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ended(gzip));
    ASSERT_EQ(kill(std::stoi(helper), SIGKILL), 0);
    const std::string after = "<6>after the helper ended\n";
    ASSERT_EQ(write(in, after.data(), after.size()), static_cast<ssize_t>(after.size()));
    EXPECT_TRUE(slow.wait_file("/devlog/kernel_log", "after the helper ended", 30000));
    EXPECT_TRUE(slow.wait_file("/devlog/kernel_log.1", "<6>before the helper ended 0\n", 30000));
    EXPECT_TRUE(d.running());
    d.kill(SIGKILL);
    d.wait();
    close(in);
}

TEST_F(LogdDaemon, CompressorEndsWithTheDaemon) {
    // A daemon killed outright leaves no compressor of its own behind to hold its file.
    h.write("/tools/gzip", "#!/bin/sh\necho $$ > \"$BENCHSIM_ROOT/sim/gzip_pid\"\nexec sleep 100000\n");
    chmod(h.real("/tools/gzip").c_str(), 0755);
    Process d = start({"-k", "-R", "1", "-F", "/tools"});
    std::string text;
    for (int i = 0; i < 30; i++) text += "<6>line before the kill " + std::to_string(i) + "\n";
    feed(text);
    ASSERT_TRUE(wait_for("/sim/gzip_pid", "\n"));
    pid_t compressor = static_cast<pid_t>(std::stol(get("/sim/gzip_pid")));
    d.kill(SIGKILL);
    ASSERT_GE(d.wait(), 0);
    auto gone = [&] {
        std::string stat = run_output("cat /proc/" + std::to_string(compressor) + "/stat 2>/dev/null");
        size_t paren = stat.rfind(')');
        return paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0;
    };
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!gone() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(gone());
    if (!gone()) kill(compressor, SIGKILL);
}

TEST_F(LogdDaemon, RotationLeftUnfinishedIsFinishedAtTheNextStart) {
    // What a daemon killed while compressing leaves: the file aside, maybe half its output.
    with_fatal();
    h.write("/devlog/kernel_log.rotating", "<6>left aside\n");
    h.write("/devlog/kernel_log.rotating.gz", "half");
    h.write("/devlog/kernel_log.1", "older");
    h.write("/fataldevlog/kernel_log_fatal.rotating", "<3>fatal left aside\n");
    Process d = start({"-k"});
    feed("<6>live\n");
    // The capture does not wait for them: they are compressed beside it.
    ASSERT_TRUE(wait_for("/devlog/kernel_log", "<6>live"));
    ASSERT_TRUE(compressed_all());
    EXPECT_EQ(unzipped("/devlog/kernel_log.1"), "<6>left aside\n");
    EXPECT_EQ(get("/devlog/kernel_log.2"), "older");
    EXPECT_EQ(unzipped("/fataldevlog/kernel_log_fatal.1"), "<3>fatal left aside\n");
    for (const char* gone : {"/devlog/kernel_log.rotating", "/devlog/kernel_log.rotating.gz",
                             "/fataldevlog/kernel_log_fatal.rotating"})
        EXPECT_FALSE(exists(gone)) << gone;
}

TEST_F(LogdDaemon, CompressionThatOutlivesTheDaemonIsWaitedForAtTheNextStart) {
    // The daemon killed outright while its compressor works. The compressor ends with it, but
    // a process the compressor started (a wrapper's gzip) may still be at work on the file:
    // the next start waits for it and takes its output as the generation, never compressing
    // the same file beside it.
    // Its worker has the output half written (held until gzip_go) when the daemon dies,
    // and removes its input once the output is complete, as gzip does.
    h.write("/tools/gzip",
            "#!/bin/sh\ntouch \"$BENCHSIM_ROOT/sim/gzip_started\"\n"
            "sh -c 'gzip -c \"$1\" | { while [ ! -e \"$BENCHSIM_ROOT/sim/gzip_go\" ]; do "
            "sleep 0.01; done; cat; } > \"$1.gz\" && rm \"$1\"' sh \"$1\" &\nwait $!\n");
    chmod(h.real("/tools/gzip").c_str(), 0755);
    std::string first;
    for (int i = 0; i < 30; i++) first += "<6>first generation line " + std::to_string(i) + "\n";
    {
        Process d = start({"-k", "-R", "1", "-F", "/tools"});
        feed(first);
        ASSERT_TRUE(wait_for("/devlog/kernel_log", "first generation line 29"));
        auto started = Clock::now() + std::chrono::seconds(10);
        while (!exists("/sim/gzip_started") && Clock::now() < started)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(exists("/sim/gzip_started"));
        // Killed once the worker has begun its output.
        while (!exists("/devlog/kernel_log.rotating.gz") && Clock::now() < started)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(exists("/devlog/kernel_log.rotating.gz"));
        d.kill(SIGKILL);
        ASSERT_GE(d.wait(), 0);
    }
    ASSERT_TRUE(exists("/devlog/kernel_log.rotating"));

    unlink(h.real("/sim/gzip_started").c_str());
    Process d = start({"-k", "-R", "1", "-F", "/tools"});
    // The worker is let go once the new daemon has the file aside open (it waits for the
    // worker to let go of it) or has started a compressor of its own on it.
    auto holds_aside = [&] {
        std::string fds = "/proc/" + std::to_string(d.pid()) + "/fd";
        bool found = false;
        if (DIR* dir = opendir(fds.c_str())) {
            while (dirent* e = readdir(dir)) {
                char target[4096];
                ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
                if (n > 0 && std::string(target, n) == h.real("/devlog/kernel_log.rotating"))
                    found = true;
            }
            closedir(dir);
        }
        return found;
    };
    auto reached = Clock::now() + std::chrono::seconds(10);
    while (!holds_aside() && !exists("/sim/gzip_started") && Clock::now() < reached)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h.write("/sim/gzip_go", "");
    for (int i = 0; i < 30; i++) feed("<6>second generation line " + std::to_string(i) + "\n");
    // An empty FIFO says only that the daemon has read the lines: wait until the last one is
    // stored and no compression runs, so the rotations the second run makes have happened.
    std::vector<std::string> all;
    auto generations = [&] {
        all.clear();
        for (int g = 9; g >= 1; g--) {
            std::string name = "/devlog/kernel_log." + std::to_string(g);
            if (exists(name))
                for (const std::string& l : lines_of(unzipped(name))) all.push_back(l);
        }
    };
    const std::string last = "<6>second generation line 29";
    auto stored = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        ASSERT_TRUE(compressed_all());
        generations();
        std::vector<std::string> live = lines_of(get("/devlog/kernel_log"));
        bool done = std::find(all.begin(), all.end(), last) != all.end() ||
                    std::find(live.begin(), live.end(), last) != live.end();
        if (done && compressed_all(0)) break;
        ASSERT_LT(Clock::now(), stored) << "the last line was never stored";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    generations();
    for (const std::string& l : lines_of(get("/devlog/kernel_log"))) all.push_back(l);
    std::vector<std::string> want;
    for (const char* run : {"first", "second"})
        for (int i = 0; i < 30; i++)
            want.push_back(std::string("<6>") + run + " generation line " + std::to_string(i));
    EXPECT_EQ(all, want) << run_output("ls -la " + h.real("/devlog")) << d.err();
}

// Runs the same sixty lines through two awkward compressors and asks that the generations and the
// live log together hold each line once, in order.
TEST_F(LogdDaemon, CompressorsThatTalkOrEndLateStillMakeEveryGeneration) {
    struct Case {
        const char* what;
        const char* script;
    } cases[] = {
        // More than a pipe holds, said before it works, while a second rotation waits for it.
        {"chatty", "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' x\nexec gzip \"$@\"\n"},
        // Its output closed long before it ends, and the kernel log quiet meanwhile.
        {"late", "#!/bin/sh\nexec >/dev/null 2>&1\nsleep 0.2\nexec gzip \"$@\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases use the same line texts, so files left by the first would satisfy the waits
        // of the second. Names starting with a dot are skipped, which also keeps "." and ".." out.
        if (DIR* d = opendir(h.real("/devlog").c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') unlink(h.real("/devlog/" + std::string(e->d_name)).c_str());
            closedir(d);
        }
        h.write("/tools/gzip", c.script);
        chmod(h.real("/tools/gzip").c_str(), 0755);
        // The limit of 50 generations is far above what the text can fill, so a missing line
        // cannot be put down to pruning.
        Process d = start({"-k", "-R", "1", "-N", "50", "-F", "/tools"});
        std::string text;
        std::vector<std::string> want;
        for (int i = 0; i < 60; i++) {
            // Stored, the lines take 41 or 42 bytes, 10 x 41 + 50 x 42 = 2510 in all. That is
            // enough to reach the 1024 bytes of -R 1 twice, so a second rotation can come due
            // while the first compressor is still at work.
            want.push_back("<6>compressor case line " + std::to_string(i));
            text += want.back() + "\n";
        }
        feed(text);
        ASSERT_TRUE(drained());
        ASSERT_TRUE(wait_for("/devlog/kernel_log", want.back()));
        ASSERT_TRUE(compressed_all());
        std::vector<std::string> all;
        // The oldest generation comes first and the live log last, which makes the joined list
        // directly comparable with what was fed.
        for (int g = 50; g >= 1; g--) {
            std::string name = "/devlog/kernel_log." + std::to_string(g);
            if (exists(name))
                for (const std::string& l : lines_of(unzipped(name))) all.push_back(l);
        }
        for (const std::string& l : lines_of(get("/devlog/kernel_log"))) all.push_back(l);
        EXPECT_EQ(all, want);
        EXPECT_TRUE(d.running());
        d.kill(SIGKILL);
        d.wait();
    }
}

TEST_F(LogdDaemon, GenerationsHoldEveryLineOnceInOrder) {
    // At the smallest size that rotates, a rotation comes while the last compressor still
    // runs nearly every time: capture must set the file aside and read on.
    with_fatal();
    struct Case {
        const char* kbytes;
        const char* count;
    } cases[] = {{"16", "200"}, {"1", "2000"}};
    const int records = 20000;
    std::string text;
    std::vector<std::string> want_all, want_fatal;
    for (int i = 0; i < records; i++) {
        // Short records, so that the smallest size still makes a few hundred generations
        // (every rotation renames each generation once).
        char line[32];
        snprintf(line, sizeof line, "<%d>%05d", i % 4 == 0 ? 3 : 6, i);
        want_all.push_back(line);
        if (i % 4 == 0) want_fatal.push_back(line);
        text += std::string(line) + "\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("-R ") + c.kbytes);
        for (const char* dir : {"/devlog", "/fataldevlog"})
            if (DIR* d = opendir(h.real(dir).c_str())) {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.')
                        unlink(h.real(std::string(dir) + "/" + e->d_name).c_str());
                closedir(d);
            }
        Process d = start({"-k", "-R", c.kbytes, "-N", c.count});
        feed(text);
        ASSERT_TRUE(wait_for("/devlog/kernel_log", "<6>19999", 60000));
        ASSERT_TRUE(compressed_all(60000));
        for (const char* base : {"/devlog/kernel_log", "/fataldevlog/kernel_log_fatal"}) {
            int top = 0;
            while (exists(std::string(base) + "." + std::to_string(top + 1))) top++;
            ASSERT_GT(top, 5) << base;
            std::vector<std::string> all;
            const size_t size = std::stoul(c.kbytes) * 1024;
            for (int g = top; g >= 1; g--) {
                std::string name = std::string(base) + "." + std::to_string(g);
                EXPECT_TRUE(gzip_ok(name)) << name;
                std::string text = unzipped(name);
                for (const std::string& l : lines_of(text)) all.push_back(l);
                // Cut by the line that took it to its size, however fast the lines came.
                size_t last = text.size() > 1 ? text.rfind('\n', text.size() - 2) : 0;
                EXPECT_GE(text.size(), size) << name;
                EXPECT_LT(last + 1, size) << name;
            }
            for (const std::string& l : lines_of(get(base))) all.push_back(l);
            EXPECT_TRUE(all == (strstr(base, "fatal") ? want_fatal : want_all)) << base;
        }
        d.kill(SIGKILL);
        d.wait();
    }
}

TEST_F(LogdDaemon, StopSignalStoresTheLinesWaitingInMemoryFirst) {
    // A burst that keeps the kernel log from ever reading empty holds its lines in memory; a
    // stop by init (or at shutdown) must not lose them. Each case stops the daemon in the
    // burst, then a second start reads what the first left unread: every record once, in order.
    // Records that a read of 4096 bytes never cuts, in writes the pipe takes whole.
    constexpr int kRecordLength = 16;  // "<6>000000000000\n"
    constexpr int kPerWrite = 4096 / kRecordLength;
    const int fl = fcntl(kmsg, F_GETFL);
    ASSERT_EQ(fcntl(kmsg, F_SETFL, fl | O_NONBLOCK), 0);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        system(("rm -f " + h.real("/devlog") + "/kernel_log* " + h.real("/sim/events.log")).c_str());
        const std::vector<std::string> args = {"-s", "-k", "-R", "16", "-N", "1000"};
        Process d = start(args);
        ASSERT_TRUE(h.wait_event("exec /system/bin/logcat2" + kLoggerArgs +
                                 "/devlog/system_log -F /system/bin -r 1024 -n 55 *:w"));
        // Whole records only, as fast as the daemon takes them, until told to stop.
        std::atomic<bool> stop{false};
        std::atomic<long> written{0};
        std::thread writer([&] {
            char chunk[kPerWrite * kRecordLength + 1];
            long next = 0;
            while (!stop) {
                for (int i = 0; i < kPerWrite; i++)
                    snprintf(chunk + i * kRecordLength, kRecordLength + 1, "<6>%012llu\n",
                             static_cast<unsigned long long>(next + i) % 1000000000000ULL);
                ssize_t n = write(kmsg, chunk, kPerWrite * kRecordLength);
                if (n < 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                next += kPerWrite;
                written = next;
            }
        });
        // Well past a rotation's worth, with the log never read empty.
        while (written < 200000 && d.running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        d.kill(sig);
        int status = d.wait();
        stop = true;
        writer.join();
        EXPECT_EQ(status, 128 + sig);
        EXPECT_TRUE(h.wait_event("signal logcat2 TERM"));

        const long records = written;
        Process again = start(args);
        char last[32];
        snprintf(last, sizeof last, "<6>%012ld", records - 1);
        ASSERT_TRUE(wait_for("/devlog/kernel_log", last, 60000));
        ASSERT_TRUE(compressed_all(60000));
        again.kill(SIGKILL);
        again.wait();
        std::vector<std::string> all = series_lines();
        ASSERT_EQ(all.size(), static_cast<size_t>(records));
        long expected = 0;
        for (const std::string& l : all) {
            char want[32];
            snprintf(want, sizeof want, "<6>%012ld", expected++);
            if (l != want) {
                ADD_FAILURE() << "record " << want << " is " << l;
                break;
            }
        }
    }
    fcntl(kmsg, F_SETFL, fl);
}

// Feeds real kernel messages, whose lengths and contents the test does not choose. The expected
// list is worked out from the same text that is fed.
TEST_F(LogdDaemon, WorkstationKernelLog) {
    // The raw form keeps the <level> prefix on each line, which the daemon needs to judge it. An
    // empty answer means the log cannot be read here, and the case is skipped, not failed.
    std::string dmesg = run_output("dmesg -r 2>/dev/null");
    if (dmesg.empty())
        GTEST_SKIP() << "the workstation's kernel log is not readable here (dmesg -r)";
    Process d = start({"-k"});
    feed(dmesg);
    feed("<6>end of the workstation's log\n");
    ASSERT_TRUE(wait_for("/devlog/kernel_log", "end of the workstation's log", 20000));
    // The daemon's rule: "<", one level character, ">" and a level of at most 6; prefixes of
    // two digits (a facility) do not pass.
    std::vector<std::string> want;
    // Only text closed by a newline counts as a line here, so the loop stops at the last newline.
    for (size_t at = 0, nl; (nl = dmesg.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = dmesg.substr(at, nl - at);
        if (line.size() + 1 <= 4 || line.size() > 4094) continue;
        if (line[0] != '<' || line[2] != '>' || line[1] - '0' > 6) continue;
        want.push_back(line);
    }
    want.push_back("<6>end of the workstation's log");
    std::vector<std::string> got = lines_of(get("/devlog/kernel_log"));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
}

// --- the previous boot ---

const std::string kLastBoot =
    std::string("<6>[    0.0] boot\n<3>[  9.9] panic\0with a NUL\n", 43) + "tail without newline";

// Without /fataldevlog the log of the previous boot is put into kernel_log itself, between a start
// and an end banner and ahead of the first live line.
TEST_F(LogdDaemon, PreviousBootAppendedWithoutFatalDir) {
    sim_write_last_kmsg(h.root().c_str(), kLastBoot.data(), kLastBoot.size(), false);
    Process d = start({"-k"});
    feed("<6>live\n");
    ASSERT_TRUE(wait_for("/devlog/kernel_log", "<6>live"));
    std::string log = get("/devlog/kernel_log");
    std::smatch m;
    // The old log is matched with [\s\S] because a dot does not match a newline. The pattern
    // covers the whole file, so it also fails if anything stands before the first banner or
    // between the last banner and the live line.
    const std::regex block(
        "^\n=========================>Last Kernel Message Log Start Timestamp: "
        "\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n\n([\\s\\S]*)"
        "=========================>Last Kernel Message Log End Timestamp: "
        "\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n\n"
        "\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d <6>live\n$");
    ASSERT_TRUE(std::regex_match(log, m, block)) << log;
    // The previous boot's lines are copied as they are: they get no stamps, and the missing
    // newline at their end is not supplied.
    EXPECT_EQ(m[1].str(), kLastBoot);  // byte for byte, the NUL too
}

// With /fataldevlog present the previous log becomes the compressed generation last_kmsg.1 there.
// The table varies the kernel command line, the source of the log, and what already occupies the
// name last_kmsg.
TEST_F(LogdDaemon, PreviousBootKeptInTheFatalDir) {
    struct Case {
        const char* name;
        std::string cmdline;
        bool ramoops;    // the previous log is only in pstore
        bool leftover;   // a last_kmsg of an interrupted start is there
        bool no_source;  // neither source exists
        bool saved;
        bool dangling = false;  // a link to nowhere holds the name
    } cases[] = {
        {"reset", "console=ttyHSL0 quiet\n", false, false, false, true},
        {"abnrst=1", "console=ttyHSL0 abnrst=1\n", false, false, false, true},
        {"ramoops", "console=ttyHSL0 abnrst=2\n", true, false, false, true},
        {"leftover", "console=ttyHSL0\n", false, true, false, true},
        {"clean boot", "console=ttyHSL0 abnrst=0\n", false, false, false, false},
        {"no source", "console=ttyHSL0\n", false, false, true, false},
        {"dangling link", "console=ttyHSL0\n", false, false, false, true, true},
    };
    with_fatal();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one handset, so logs and sources of the previous one are removed.
        // kernel_log goes too: an old "<6>live" would end the wait before the new daemon had done
        // anything.
        system(("rm -f " + h.real("/fataldevlog") + "/* " + h.real("/proc/last_kmsg") + " " +
                h.real("/sys/fs/pstore/console-ramoops") + " " + h.real("/devlog/kernel_log"))
                   .c_str());
        // Only abnrst=0 marks a clean boot whose log is not kept. A different value, or a command
        // line without the word, leads to saving.
        h.write("/proc/cmdline", c.cmdline);
        if (!c.no_source)
            sim_write_last_kmsg(h.root().c_str(), kLastBoot.data(), kLastBoot.size(), c.ramoops);
        // A generation that is already there shows by its new number how many others were put in
        // front of it.
        h.write("/fataldevlog/last_kmsg.1", "older boot");
        if (c.leftover) h.write("/fataldevlog/last_kmsg", "interrupted");
        if (c.dangling) {
            ASSERT_EQ(symlink("/nowhere", h.real("/fataldevlog/last_kmsg").c_str()), 0);
        }
        Process d = start({"-k"});
        feed("<6>live\n");
        ASSERT_TRUE(wait_for("/devlog/kernel_log", "<6>live"));
        // The live log holds nothing but the new line: with a fatal directory the previous boot is
        // not appended here as well.
        EXPECT_EQ(lines_of(get("/devlog/kernel_log")), std::vector<std::string>{"<6>live"});
        EXPECT_FALSE(exists("/fataldevlog/last_kmsg"));
        if (c.saved) {
            EXPECT_TRUE(gzip_ok("/fataldevlog/last_kmsg.1"));
            EXPECT_EQ(unzipped("/fataldevlog/last_kmsg.1"), kLastBoot);
            EXPECT_EQ(stat_of("/fataldevlog/last_kmsg.1").st_mode & 07777, 0644u);
            if (c.leftover) {
                // The interrupted last_kmsg is finished as a generation of its own before the new
                // log is saved. It therefore ends up as number 2, and "older boot" is pushed on
                // twice, from 1 to 3.
                EXPECT_EQ(unzipped("/fataldevlog/last_kmsg.2"), "interrupted");
                EXPECT_EQ(get("/fataldevlog/last_kmsg.3"), "older boot");
            } else if (c.dangling) {
                // The link is moved aside under a generation's name without being followed, so the
                // name last_kmsg is free again and the new log is still saved.
                EXPECT_TRUE(S_ISLNK(stat_of("/fataldevlog/last_kmsg.2").st_mode));
                EXPECT_EQ(get("/fataldevlog/last_kmsg.3"), "older boot");
            } else {
                EXPECT_EQ(get("/fataldevlog/last_kmsg.2"), "older boot");
            }
        } else {
            // When nothing is saved, the existing generations must not be renumbered.
            EXPECT_EQ(get("/fataldevlog/last_kmsg.1"), "older boot");
            EXPECT_FALSE(exists("/fataldevlog/last_kmsg.2"));
        }
        d.kill(SIGKILL);
        d.wait();
    }
}

// --- local time ---

// The stamp of the stored line that holds text, and whether it is the time of an instant in
// [t0, t1] at that UTC offset.
bool stamped_at(const std::string& file_text, const std::string& text, long offset, time_t t0,
                time_t t1) {
    // Only the first occurrence is looked at, so the text has to be unique in the file.
    size_t at = file_text.find(text);
    if (at == std::string::npos) return false;
    size_t begin = file_text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    // The 14 characters of "MM-DD HH:MM:SS", without the space after them. The line may be the
    // first of the file, where no newline comes before it.
    std::string stamp = file_text.substr(begin, 14);
    // Stamps have whole seconds and the daemon reads its clock at some point during the wait, so
    // every second of the interval is tried, with one more on either side.
    for (time_t t = t0 - 1; t <= t1 + 1; t++) {
        // Shifting the instant and formatting it as UTC gives the local time at that offset
        // without touching the test's own zone. The date is compared too: at +14 hours, 12:00
        // becomes 02:00 of the next day.
        time_t shifted = t + offset;
        struct tm tm;
        gmtime_r(&shifted, &tm);
        char want[32];
        strftime(want, sizeof want, "%m-%d %T", &tm);
        if (stamp == want) return true;
    }
    ADD_FAILURE() << "stamp " << stamp << " is not at offset " << offset;
    return false;
}

// The test's own TZ must not reach the daemon unless a case gives one.
class LogdDaemonZone : public LogdDaemon {
   protected:
    void SetUp() override {
        LogdDaemon::SetUp();
        // The flag tells an empty TZ from an unset one, which have to be restored differently.
        if (const char* tz = getenv("TZ")) saved_tz = tz, had_tz = true;
        unsetenv("TZ");
    }
    void TearDown() override {
        // Put back even if the test failed, so that later tests in this process find the
        // environment as it was.
        if (had_tz) setenv("TZ", saved_tz.c_str(), 1);
        LogdDaemon::TearDown();
    }
    // Enough lines to take kernel_log past 1 KiB, so the next line lands after a rotation.
    void past_one_kib() {
        // Stored, the lines take 41 or 42 bytes, 10 x 41 + 20 x 42 = 1250, which passes the 1024
        // bytes of -R 1 once.
        std::string text;
        for (int i = 0; i < 30; i++) text += "<6>filler line " + std::to_string(i) + " ........\n";
        feed(text);
    }
    std::string saved_tz;
    bool had_tz = false;
};

TEST_F(LogdDaemonZone, StampsFollowTheHandsetsZoneFromOneGenerationToTheNext) {
    set("persist.sys.timezone", "Etc/GMT-14");
    Process d = start({"-k", "-R", "1"});
    time_t t0 = time(nullptr);
    feed("<6>east\n");
    ASSERT_TRUE(wait_for("/devlog/kernel_log", "<6>east"));
    EXPECT_TRUE(stamped_at(get("/devlog/kernel_log"), "<6>east", 14 * 3600, t0, time(nullptr)));

    set("persist.sys.timezone", "Etc/GMT+5");
    // The zone is read again at a rotation a handset minute after the last reading: a
    // second here is 100 on the handset.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    t0 = time(nullptr);
    // The line past the cut comes in the same read, with more still waiting behind it (lines
    // the daemon drops by their level; 8 KiB is two of its reads), so that the rotation is
    // stored after the line is stamped.
    std::string text;
    for (int i = 0; i < 30; i++) text += "<6>filler line " + std::to_string(i) + " ........\n";
    text += "<6>west\n";
    while (text.size() < 8192) text += "<7>not kept at -P 6 ..................\n";
    feed(text);
    ASSERT_TRUE(wait_for("/devlog/kernel_log", "<6>west"));
    EXPECT_TRUE(stamped_at(get("/devlog/kernel_log"), "<6>west", -5 * 3600, t0, time(nullptr)));
    d.kill(SIGKILL);
    d.wait();
    EXPECT_EQ(d.err().find("UTC"), std::string::npos) << d.err();
}

TEST_F(LogdDaemonZone, FallsBackToTzThenToUtcSayingSoOnce) {
    struct Case {
        const char* zone;  // persist.sys.timezone, "" for unset
        const char* tz;    // TZ of the daemon, nullptr for unset
        long offset;
        const char* said;  // the one line on standard error, "" for none
    } cases[] = {
        {"", nullptr, 0,
         "recordkeepd: persist.sys.timezone is not set and neither is TZ: stamps are in UTC\n"},
        {"Nowhere/Atlantis", nullptr, 0,
         "recordkeepd: zone Nowhere/Atlantis of persist.sys.timezone is not in the platform's "
         "tzdata and TZ is not set: stamps are in UTC\n"},
        {"", "<+07>-7", 7 * 3600, ""},
        {"Nowhere/Atlantis", "<-02>2", -2 * 3600, ""},
        {"Etc/GMT-3", "<+07>-7", 3 * 3600, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " TZ=" + (c.tz ? c.tz : "(unset)"));
        unlink(h.real("/devlog/kernel_log").c_str());
        set("persist.sys.timezone", c.zone);
        benchtest::StartOptions opts;
        if (c.tz) opts.env.push_back(std::string("TZ=") + c.tz);
        Process d = h.start("recordkeepd", {"-k", "-R", "1"}, opts);
        past_one_kib();  // a rotation reads the zone again: still one line at most
        time_t t0 = time(nullptr);
        feed("<6>stamped\n");
        ASSERT_TRUE(wait_for("/devlog/kernel_log", "<6>stamped"));
        EXPECT_TRUE(stamped_at(get("/devlog/kernel_log"), "<6>stamped", c.offset, t0,
                               time(nullptr)));
        d.kill(SIGKILL);
        d.wait();
        EXPECT_EQ(d.err(), c.said);
        system(("rm -f " + h.real("/devlog") + "/kernel_log*").c_str());
    }
}

// --- status files, clearing ---

TEST_F(LogdDaemon, StatusFilesOverStartsAndClear) {
    set("ro.build.description", "sim-user 2.0 release-keys");
    set("ro.lb", "1");
    int starts = 0;
    // The log is appended to from start to start, so each start waits for a line with its own
    // number. The daemon is then ended, so that it cannot stop the next one as another instance.
    auto start_and_wait = [&](const std::vector<std::string>& args) {
        Process d = start(args);
        std::string line = "<6>up " + std::to_string(++starts);
        feed(line + "\n");
        ASSERT_TRUE(wait_for("/devlog/kernel_log", line));
        d.kill(SIGKILL);
        d.wait();
    };
    // The last part reflects ro.lb, set to "1" above: its value and its length of one character.
    const std::regex usage_line(
        R"(\d\d-\d\d \d\d:\d\d:\d\d SYS_Blk_Usg\(All, Used, Free\): \(\d+, \d+, \d+\) Bytes; )"
        R"(BootLoader Status: Unlocked\(Prop\.=1, Length=1\)\n)");
    auto history = [&] {
        std::vector<std::string> out;
        std::string text = get("/devlog/sys_blk_usage");
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at + 1));
        return out;
    };
    start_and_wait({"-k"});
    start_and_wait({"-k"});
    std::vector<std::string> two = history();
    // Two starts give three lines: the build description is written once at the top, and each
    // start adds one usage line.
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[0], "sim-user 2.0 release-keys\n");
    EXPECT_TRUE(std::regex_match(two[1], usage_line)) << two[1];
    EXPECT_TRUE(std::regex_match(two[2], usage_line)) << two[2];
    EXPECT_EQ(get("/devlog/.rom_ver"), "sim-user 2.0 release-keys");
    EXPECT_EQ(get("/devlog/.sys_keyword"), "DEBUG:I,[embedded]:I,[embedded]:D\n<HER>\n");

    // -c clears both fixed directories first, whatever -f says; the history starts over.
    with_fatal();
    for (const char* f : {"/devlog/kernel_log.3", "/devlog/system_log.1", "/devlog/other",
                          "/fataldevlog/last_kmsg.1", "/fataldevlog/kernel_log_fatal.2"})
        h.write(f, "old");
    mkdir(h.real("/data/x").c_str(), 0755);
    h.write("/data/x/kernel_log.1", "elsewhere");
    // Marks a clean boot, so this start does not save a previous log under the very name
    // last_kmsg.1 that is expected to be gone.
    h.write("/proc/cmdline", "abnrst=0\n");
    Process d = start({"-k", "-c", "-f", "/data/x"});
    feed("<6>cleared\n");
    ASSERT_TRUE(wait_for("/data/x/kernel_log", "<6>cleared"));
    for (const char* f :
         {"/devlog/kernel_log", "/devlog/kernel_log.3", "/devlog/system_log.1", "/devlog/other",
          "/fataldevlog/last_kmsg.1", "/fataldevlog/kernel_log_fatal.2"})
        EXPECT_FALSE(exists(f)) << f;
    // The directory named with -f is not one of the two that -c empties, so an old log there
    // survives.
    EXPECT_TRUE(exists("/data/x/kernel_log.1"));
    std::vector<std::string> fresh = history();
    // After clearing there is again one description and one usage line, that of this start.
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0], "sim-user 2.0 release-keys\n");
}

// --- the system logger ---

TEST_F(LogdDaemon, SystemLoggerArgumentsInBothProcessModels) {
    Process both = start({"-s", "-k"});
    // The whole command line is compared. It shows the defaults passed on, 1024 kbytes and 55
    // files, and the priority W turned into the lower-case filter *:w.
    EXPECT_TRUE(h.wait_event("exec /system/bin/logcat2" + kLoggerArgs +
                             "/devlog/system_log -F /system/bin -r 1024 -n 55 *:w"));
    feed("<6>beside the logger\n");
    EXPECT_TRUE(wait_for("/devlog/kernel_log", "beside the logger"));
    both.kill(SIGKILL);
    both.wait();

    // -s alone: the daemon's own process becomes the system logger.
    mkdir(h.real("/data/x").c_str(), 0755);
    Process alone = start({"-s", "-F", "/sbin", "-r", "64", "-n", "3", "-p", "E", "-f", "/data/x"});
    // With -F /sbin the logger is started under a different program name, logcat2_recvy, and that
    // directory is handed on to it as well.
    EXPECT_TRUE(h.wait_event("exec /sbin/logcat2_recvy" + kLoggerArgs +
                             "/data/x/system_log -F /sbin -r 64 -n 3 *:e"));
    // An exec keeps the pid, so the process that was started as the daemon must now show another
    // name.
    std::string comm = run_output("cat /proc/" + std::to_string(alone.pid()) + "/comm");
    EXPECT_EQ(comm.find("recordkeepd"), std::string::npos) << comm;
    EXPECT_TRUE(exists("/devlog/sys_blk_usage"));  // status files stay in /devlog
    EXPECT_FALSE(exists("/data/x/sys_blk_usage"));
    // Sent to the pid the test started, and received by the logger, which confirms that no
    // separate daemon process stands between them.
    alone.kill(SIGTERM);
    EXPECT_TRUE(h.wait_event("signal logcat2 TERM"));
}

// When the capture has nowhere left to write, the daemon must not leave the system logger it
// started running behind it.
TEST_F(LogdDaemon, EndOfCaptureStopsTheLogger) {
    // A kernel_log that cannot be opened gives the only sink up: the first wake-up ends the
    // capture.
    mkdir(h.real("/devlog/kernel_log").c_str(), 0755);
    Process d = start({"-s", "-k"});
    // The logger has to be up before the capture is made to end; otherwise there would be nothing
    // to stop and no event to see.
    ASSERT_TRUE(h.wait_event("exec /system/bin/logcat2" + kLoggerArgs +
                             "/devlog/system_log -F /system/bin -r 1024 -n 55 *:w"));
    // A line has to arrive, because the daemon notices the lost sink only when it wakes up for
    // input.
    feed("<6>nobody writes this\n");
    EXPECT_EQ(d.wait(), 0);
    EXPECT_NE(d.err().find("select() error"), std::string::npos) << d.err();
    EXPECT_TRUE(h.wait_event("signal logcat2 TERM"));
}

// --- small file systems ---

// /devlog or /fataldevlog on a small tmpfs, mounted in a mount namespace of this test process
// (the daemon inherits it).
class LogdDiskFull : public LogdDaemon {
   protected:
    void SetUp() override {
        LogdDaemon::SetUp();
        // From here on, mounts belong to this process and its children. Where the rights for that
        // are missing, the case is skipped.
        if (unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no private mount namespace here: " << strerror(errno);
        // A new namespace may still pass its mounts on to the one it was copied from. Making the
        // whole tree private keeps the small file systems out of the workstation.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "cannot make mounts private: " << strerror(errno);
    }
    void TearDown() override {
        // Detached lazily, because a daemon may still hold files open there and a plain unmount
        // would then fail as busy. This comes before the base class finishes its own clean-up.
        for (const std::string& m : mounted) umount2(m.c_str(), MNT_DETACH);
        LogdDaemon::TearDown();
    }
    // Returns false with errno left by mount, which the callers print as the reason for skipping.
    // Only a mount that succeeded is recorded for TearDown.
    bool small_fs(const char* dir, const char* size) {
        std::string opts = std::string("size=") + size + ",mode=0755";
        if (mount("tmpfs", h.real(dir).c_str(), "tmpfs", 0, opts.c_str()) != 0) return false;
        mounted.push_back(h.real(dir));
        return true;
    }
    std::vector<std::string> mounted;
};

// A fatal directory with too little room costs only the fatal copy; the main log keeps taking all
// lines, errors included, and the daemon stays up.
TEST_F(LogdDiskFull, SmallFatalDirGivesUpOnlyTheFatalSink) {
    with_fatal();
    if (!small_fs("/fataldevlog", "1m"))
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    Process d = start({"-k"});
    feed("<3>error one\n<6>info\n<3>error two\n");
    ASSERT_TRUE(wait_for("/devlog/kernel_log", "error two"));
    EXPECT_EQ(lines_of(get("/devlog/kernel_log")),
              (std::vector<std::string>{"<3>error one", "<6>info", "<3>error two"}));
    // Neither error line may have been written there, although both would easily fit into 1 MiB:
    // the sink is given up for lack of room before it is used.
    EXPECT_EQ(get("/fataldevlog/kernel_log_fatal"), "");
    EXPECT_TRUE(d.running());
}

// One short line cannot fill 4 MiB, so the capture ends because the free space is judged too
// small. As that was its only sink, the daemon stops the logger and exits with 0.
TEST_F(LogdDiskFull, FullDevlogEndsTheCaptureCleanly) {
    if (!small_fs("/devlog", "4m")) GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    Process d = start({"-s", "-k"});
    ASSERT_TRUE(h.wait_event("exec /system/bin/logcat2" + kLoggerArgs +
                             "/devlog/system_log -F /system/bin -r 1024 -n 55 *:w"));
    feed("<6>no room for this\n");
    EXPECT_EQ(d.wait(), 0);
    EXPECT_NE(d.err().find("select() error"), std::string::npos);
    EXPECT_TRUE(h.wait_event("signal logcat2 TERM"));
}

TEST_F(LogdDiskFull, RotationPrunesAsItGoes) {
    if (!small_fs("/devlog", "12m")) GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    // 8 MiB of the 12 taken by something else: the rotated logs must make room for themselves.
    int fd = open(h.real("/devlog/other").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(fallocate(fd, 0, 0, 5 * 1024 * 1024), 0);
    close(fd);
    Process d = start({"-k", "-R", "256"});
    std::string text;
    unsigned state = 12345;
    const int count = 40000;  // about 4 MiB that compresses poorly
    for (int i = 0; i < count; i++) {
        char noise[41];
        for (int k = 0; k < 40; k++) {
            state = state * 1103515245u + 12345u;
            noise[k] = "0123456789abcdef"[(state >> 16) & 15];
        }
        noise[40] = '\0';
        char line[128];
        snprintf(line, sizeof line, "<6>line %05d %s\n", i, noise);
        text += line;
    }
    feed(text);
    ASSERT_TRUE(wait_for("/devlog/kernel_log", "line 39999", 30000));
    ASSERT_TRUE(compressed_all());
    EXPECT_TRUE(d.running());
    EXPECT_FALSE(exists("/devlog/kernel_log.1") && !gzip_ok("/devlog/kernel_log.1"));
    // What is left is the newest part, in order, each line once.
    std::vector<std::string> all = series_lines();
    ASSERT_FALSE(all.empty());
    int first = std::stoi(all.front().substr(8, 5));
    EXPECT_GT(first, 0) << "nothing was pruned";
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_EQ(std::stoi(all[i].substr(8, 5)), first + static_cast<int>(i));
    EXPECT_TRUE(exists("/devlog/other"));
}

}  // namespace
