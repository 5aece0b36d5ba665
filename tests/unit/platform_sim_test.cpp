// The simulation backend of the seam: where handset paths land, what the handset is asked to
// do, and that nothing real is touched.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/spawn.h"
#include "platform/driver_ioctl.h"
#include "platform/platform.h"
#include "sim/wl_protocol.h"
#include "tests/support/in_process.h"

namespace {

using benchtest::Handset;

// A listening unix socket of the test's own at a real path.
int listen_at(const std::string& path, int type) {
    int srv = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(srv, 4) < 0) {
        close(srv);
        return -1;
    }
    return srv;
}

class PlatformSim : public testing::Test {
protected:
    PlatformSim() : handset(false) { benchtest::use_handset(handset); }
    std::string mapped(const char* path) {
        char out[4096];
        EXPECT_EQ(plat_path(path, out, sizeof out), 0);
        return out;
    }
    // Runs fn in a child, as the handset ends the process that reboots it.
    int in_child(void (*fn)()) {
        pid_t pid = fork();
        if (pid == 0) {
            fn();
            _exit(99);  // reached only when the call returned
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Handset handset;
};

TEST_F(PlatformSim, HandsetPathsLiveUnderTheRoot) {
    const std::string r = handset.root();
    struct Case {
        const char* path;
        std::string real;
    } cases[] = {
        {"/dev/smd0", r + "/dev/smd0"},
        {"/proc/cmdline", r + "/proc/cmdline"},
        {"/proc/mdm9k_status", r + "/proc/mdm9k_status"},
        {"/procfs", r + "/procfs"},
        {"/proc", "/proc"},
        {"/proc/", "/proc/"},
        {"/proc/self/stat", "/proc/self/stat"},
        {"/proc/thread-self", "/proc/thread-self"},
        {"/proc/1234/stat", "/proc/1234/stat"},
        {"/proc/12a/stat", r + "/proc/12a/stat"},
        {"relative/file", "relative/file"},
    };
    for (const Case& c : cases) EXPECT_EQ(mapped(c.path), c.real) << c.path;

    char tiny[8];
    EXPECT_EQ(plat_path("/dev/smd0", tiny, sizeof tiny), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// A root's links lead to files of the workstation (its gzip): writing a root file replaces
// a link there and never writes through it.
TEST_F(PlatformSim, WritingARootFileReplacesALink) {
    const std::string outside = handset.real("/sim/outside");
    handset.write("/sim/outside", "keep me");
    ASSERT_EQ(symlink(outside.c_str(), handset.real("/system/bin/tool").c_str()), 0);
    handset.write("/system/bin/tool", "#!/bin/sh\n");
    EXPECT_EQ(handset.read("/sim/outside"), "keep me");
    struct stat st {};
    ASSERT_EQ(lstat(handset.real("/system/bin/tool").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(handset.read("/system/bin/tool"), "#!/bin/sh\n");
}

TEST_F(PlatformSim, RealProcessEntriesAreSeen) {
    std::string stat = "/proc/" + std::to_string(getpid()) + "/stat";
    EXPECT_EQ(plat_access(stat.c_str(), R_OK), 0);
    DIR* d = plat_opendir("/proc");
    ASSERT_NE(d, nullptr);
    bool found = false;
    while (dirent* e = readdir(d)) found = found || std::to_string(getpid()) == e->d_name;
    closedir(d);
    EXPECT_TRUE(found);
}

TEST_F(PlatformSim, OpeningASocketDeviceConnectsToIt) {
    int srv = listen_at(handset.real("/dev/diag"), SOCK_SEQPACKET);
    ASSERT_GE(srv, 0);
    int fd = plat_open("/dev/diag", O_RDWR);
    ASSERT_GE(fd, 0);
    int peer = accept(srv, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Packet boundaries survive, as the diag driver keeps them.
    ASSERT_EQ(write(fd, "abc", 3), 3);
    ASSERT_EQ(write(fd, "de", 2), 2);
    char buf[16];
    EXPECT_EQ(read(peer, buf, sizeof buf), 3);
    EXPECT_EQ(read(peer, buf, sizeof buf), 2);
    close(peer);
    close(fd);
    close(srv);
    EXPECT_EQ(plat_open("/dev/nothing", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformSim, RebootIsRecordedAndEndsTheProcess) {
    EXPECT_EQ(in_child([] { plat_reboot(kRebootRestart, nullptr); }), 0);
    EXPECT_EQ(in_child([] { plat_reboot(kRebootRestart2, "bootloader"); }), 0);
    EXPECT_EQ(in_child([] { plat_reboot(kRebootPowerOff, nullptr); }), 0);
    handset.write("/sim/fail/reboot", "");
    EXPECT_EQ(in_child([] { _exit(plat_reboot(kRebootRestart, nullptr) == -1 && errno == EPERM ? 7 : 8); }), 7);
    EXPECT_EQ(handset.events(), (std::vector<std::string>{"reboot restart", "reboot restart2 bootloader",
                                                          "reboot poweroff", "reboot restart"}));
}

TEST_F(PlatformSim, ModuleLoadRefusesTheSameImageTwice) {
    const char image[] = "module image";
    EXPECT_EQ(plat_init_module(image, sizeof image, "a=1"), 0);
    EXPECT_EQ(plat_init_module(image, sizeof image, "a=1"), -1);
    EXPECT_EQ(errno, EEXIST);
    const char other[] = "another image";
    EXPECT_EQ(plat_init_module(other, sizeof other, ""), 0);
    handset.write("/sim/fail/init_module", "19\n");
    const char third[] = "third";
    EXPECT_EQ(plat_init_module(third, sizeof third, ""), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(handset.events(), (std::vector<std::string>{"init_module 13 a=1", "init_module 13 a=1",
                                                          "init_module 14 ", "init_module 6 "}));
}

TEST_F(PlatformSim, WifiIoctlReachesTheSimulatedDriver) {
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "wlan0");
    char buf[8] = "mpc";
    DriverIoctl io{};
    io.cmd = 262;
    io.buf = buf;
    io.len = sizeof buf;
    ifr.ifr_data = reinterpret_cast<char*>(&io);
    EXPECT_EQ(plat_wifi_ioctl(-1, &ifr), -1);  // no driver yet
    EXPECT_EQ(errno, ENODEV);

    // A driver that answers a get with 0x01020304 and refuses command 3.
    int srv = listen_at(handset.real(std::string("/") + kSimWlSocket), SOCK_SEQPACKET);
    ASSERT_GE(srv, 0);
    std::thread driver([srv] {
        for (int i = 0; i < 2; i++) {
            int c = accept(srv, nullptr, nullptr);
            char msg[sizeof(SimWlRequest) + kSimWlMaxLen];
            ssize_t n = read(c, msg, sizeof msg);
            SimWlRequest req;
            memcpy(&req, msg, sizeof req);
            SimWlReply rep{req.cmd == 3 ? EINVAL : 0, req.len};
            char out[sizeof rep + 8] = {};
            memcpy(out, &rep, sizeof rep);
            if (n >= static_cast<ssize_t>(sizeof req + 4) && strcmp(req.ifname, "wlan0") == 0 &&
                memcmp(msg + sizeof req, "mpc", 4) == 0) {
                const char value[4] = {4, 3, 2, 1};
                memcpy(out + sizeof rep, value, 4);
            }
            ssize_t ignored = write(c, out, sizeof rep + req.len);
            (void)ignored;
            close(c);
        }
    });
    EXPECT_EQ(plat_wifi_ioctl(-1, &ifr), 0);
    EXPECT_EQ(memcmp(buf, "\x04\x03\x02\x01", 4), 0);
    io.cmd = 3;
    io.buf = nullptr;
    io.len = 0;
    io.set = 1;
    EXPECT_EQ(plat_wifi_ioctl(-1, &ifr), -1);
    EXPECT_EQ(errno, EINVAL);
    driver.join();
    close(srv);
}

TEST_F(PlatformSim, FakeToolKeepsRunningUntilKilled) {
    handset.write("/sim/tools/ftmdaemon.hang", "");
    handset.write("/sim/tools/ftmdaemon.stdout", "");
    char a0[] = "ftmdaemon", a1[] = "-n";
    char* argv[] = {a0, a1, nullptr};
    pid_t pid = spawn_program("/system/bin/ftmdaemon", argv);
    ASSERT_TRUE(handset.wait_event("exec /system/bin/ftmdaemon -n"));
    usleep(50000);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST_F(PlatformSim, SleepsAreScaled) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(plat_sleep(5), 0u);  // 50 ms at scale 100
    timeval tv{2, 0};
    fd_set none;
    FD_ZERO(&none);
    EXPECT_EQ(plat_select(0, nullptr, nullptr, nullptr, &tv), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 5.0);  // far below the unscaled 7 s; not a timing assertion of our speed
    EXPECT_GE(took, 0.07 * 0.9);
}

void on_alarm(int) {}

// A signal in the middle (SIGALRM of a timed read, SIGCHLD of a child with a handler) does not
// cut a pause short: the seam's sleeps last their whole scaled time.
TEST_F(PlatformSim, SleepsLastTheirWholeTimeAcrossSignals) {
    struct sigaction sa{}, old{};
    sa.sa_handler = on_alarm;  // no SA_RESTART: nanosleep returns EINTR
    sigaction(SIGALRM, &sa, &old);
    for (int use_usleep = 0; use_usleep < 2; use_usleep++) {
        itimerval every{{0, 5000}, {0, 5000}};  // a signal every 5 ms
        setitimer(ITIMER_REAL, &every, nullptr);
        auto t0 = std::chrono::steady_clock::now();
        if (use_usleep)
            EXPECT_EQ(plat_usleep(6000000), 0);  // 60 ms at scale 100
        else
            EXPECT_EQ(plat_sleep(6), 0u);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        EXPECT_GE(took, 0.06 * 0.95) << (use_usleep ? "plat_usleep" : "plat_sleep");
    }
    sigaction(SIGALRM, &old, nullptr);
}

// The handset clock runs faster by the time scale, as the sleeps are shorter by it.
TEST_F(PlatformSim, MonotonicClockIsScaled) {
    long long before = plat_monotonic_us();
    EXPECT_EQ(plat_sleep(1), 0u);  // 10 ms
    long long passed = plat_monotonic_us() - before;
    EXPECT_GE(passed, 1000000 * 0.95);
    EXPECT_LT(passed, 1000000LL * 100);
}

// A program is looked up before the fork, into paths under the root.
TEST_F(PlatformSim, ProgramsAreLookedUpBeforeTheFork) {
    PlatExecPlan plan;
    ASSERT_EQ(plat_exec_prepare("amix", &plan), 0);
    ASSERT_EQ(plan.count, 5);
    EXPECT_EQ(std::string(plan.paths[0]), handset.root() + "/sbin/amix");
    EXPECT_EQ(std::string(plan.paths[3]), handset.root() + "/system/bin/amix");
    ASSERT_EQ(plat_exec_prepare("/system/xbin/x", &plan), 0);
    ASSERT_EQ(plan.count, 1);
    EXPECT_EQ(std::string(plan.paths[0]), handset.root() + "/system/xbin/x");
    EXPECT_EQ(plat_exec_prepare("", &plan), -1);
    EXPECT_EQ(errno, ENOENT);
    char* argv[] = {nullptr};
    EXPECT_EQ(plat_exec_planned(&plan, argv), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(plat_exec_prepare("nosuchtool", &plan), 0);
    EXPECT_EQ(plat_exec_planned(&plan, argv), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
