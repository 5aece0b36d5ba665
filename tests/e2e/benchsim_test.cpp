// benchsim as its users meet it: station software on the bridged port, a script on its
// standard input, a person on a terminal.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "sim/root.h"
#include "tests/support/harness.h"

namespace {

using benchtest::Handset;
using benchtest::Process;
using benchtest::PtyPeer;
using benchtest::StartOptions;

const std::string kGreeting = "Starting ZEL benchcore\r\n\r\nbenchcore> ";
const std::string kOk = "[OK]\r\n";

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

// A child of pid, found through the real /proc: benchsim has exactly one, benchd.
pid_t child_of(pid_t parent) {
    DIR* d = opendir("/proc");
    pid_t found = -1;
    while (dirent* e = d ? readdir(d) : nullptr) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        FILE* f = fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
        if (f == nullptr) continue;
        char text[512] = {};
        size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        const char* close_paren = strrchr(text, ')');  // the name may hold anything
        int ppid = 0;
        if (n > 0 && close_paren && sscanf(close_paren + 1, " %*c %d", &ppid) == 1 && ppid == parent)
            found = static_cast<pid_t>(pid);
    }
    if (d) closedir(d);
    return found;
}

// benchsim --print-console, and the port whose path it printed opened as a station would.
class PrintConsole : public testing::Test {
protected:
    void start(std::vector<std::string> args) {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        StartOptions opts;
        opts.with_root = false;  // benchsim builds its own
        opts.stdout_fd = out[1];
        args.insert(args.begin(), "--print-console");
        proc = handset.start("benchsim", args, opts);
        close(out[1]);
        std::string line = read_line(out[0]);
        close(out[0]);
        ASSERT_EQ(line.rfind("/dev/pts/", 0), 0u) << line;
        int fd = open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << line;
        port = std::make_unique<PtyPeer>(fd, line);
        ASSERT_TRUE(port->expect(kGreeting)) << port->transcript();
        benchd = child_of(proc.pid());
        ASSERT_GT(benchd, 0);
    }

    static std::string read_line(int fd) {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            char buf[256];
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text.substr(0, text.find('\n'));
    }

    Handset handset{false};  // only for starting programs; benchsim's root is its own
    Process proc;
    std::unique_ptr<PtyPeer> port;
    pid_t benchd = -1;
};

TEST_F(PrintConsole, AnswersOnThePortAndCleansUpOnSigterm) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--keep" : "default");
        ASSERT_NO_FATAL_FAILURE(start(keep ? std::vector<std::string>{"--keep"} : std::vector<std::string>{}));
        port->send("waitfor\n");
        EXPECT_TRUE(port->expect("waitfor\r\nUsage: waitfor [modem|lte|q6|9x15] [retry]\r\n" + kOk +
                                 "benchcore> "))
            << port->transcript();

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

TEST_F(PrintConsole, EndsWhenBenchdDies) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_EQ(kill(benchd, SIGKILL), 0);
    EXPECT_EQ(proc.wait(), 1);
    EXPECT_NE(proc.err().find("benchd ended (signal 9)"), std::string::npos) << proc.err();
    std::string root = announced_root(proc.err());
    ASSERT_FALSE(root.empty());
    EXPECT_FALSE(exists(root));
}

TEST(Benchsim, ScriptedInputGetsItsAnswers) {
    Handset handset(false);
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const char script[] = "waitfor\nnosuch\n";
    ASSERT_EQ(write(in[1], script, sizeof script - 1), static_cast<ssize_t>(sizeof script - 1));
    close(in[1]);
    StartOptions opts;
    opts.with_root = false;
    opts.stdin_fd = in[0];
    auto r = handset.run("benchsim", {"--scale", "100"}, 20000, opts);
    close(in[0]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(kGreeting, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(kOk + "benchcore> [ERROR] Command not found: nosuch\r\nbenchcore> "),
              std::string::npos)
        << r.out;
    std::string root = announced_root(r.err);
    ASSERT_FALSE(root.empty()) << r.err;
    EXPECT_FALSE(exists(root));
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
    tty->send("\x1d");
    EXPECT_EQ(p.wait(), 0) << p.err();

    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    close(slave);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_FALSE(exists(announced_root(p.err())));
}

}  // namespace
