// Starting a program inside a simulated handset: what the program finds of its starter.
#include "sim/handset_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

std::string read_all(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}

// The handset's variables in place of ours, the signals a fresh program has, and only the
// descriptors asked for: one already at its number and marked close-on-exec, and two that
// trade numbers, each arrive as the one it was given.
TEST(HandsetProgram, ChildFindsOnlyWhatItWasGiven) {
#ifdef BENCHSIM_EXEC_WRAPPER
    GTEST_SKIP() << "the emulator in front cannot run the workstation's shell";
#endif
    setenv("BENCHSIM_ROOT", "/elsewhere", 1);
    setenv("BENCHSIM_OTHER", "x", 1);
    setenv("HANDSET_PROGRAM_TEST", "ours", 1);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int zero_fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    ASSERT_GE(zero_fd, 0);
    ASSERT_EQ(dup3(null_fd, 40, O_CLOEXEC), 40);
    ASSERT_EQ(dup3(null_fd, 41, O_CLOEXEC), 41);
    ASSERT_EQ(dup3(zero_fd, 42, O_CLOEXEC), 42);
    // Not close-on-exec: still not the child's. At a number the shell does not use itself.
    int stray = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(stray, 50), 50);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    sigset_t usr2, saved_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, &saved_mask);
    struct sigaction ign {}, saved_hup {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ign, &saved_hup);

    HandsetProgram how;
    how.root = "/the/root";
    how.scale = "7";
    how.env = {"HANDSET_PROGRAM_TEST=theirs"};
    how.out = out[1];
    how.keep = {{40, 40}, {41, 42}, {42, 41}};
    const char* script =
        "env | grep -E '^(BENCHSIM_|HANDSET_PROGRAM_TEST=)' | sort; "
        // Read by the shell itself: a grep started for it would see the mask the shell
        // blocks everything with while it waits for that grep.
        "while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; done < /proc/$$/status; "
        "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done";
    pid_t pid = sim_start_program("/bin/sh", {"sh", "-c", script}, how);
    sigaction(SIGHUP, &saved_hup, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    unsetenv("BENCHSIM_ROOT");
    unsetenv("BENCHSIM_OTHER");
    unsetenv("HANDSET_PROGRAM_TEST");
    ASSERT_GT(pid, 0);
    close(out[1]);
    std::string got = read_all(out[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(st, 0) << got;
    for (int fd : {out[0], null_fd, zero_fd, stray, 40, 41, 42, 50}) close(fd);

    for (const char* line : {"BENCHSIM_ROOT=/the/root\nBENCHSIM_TIME_SCALE=7\n"
                             "HANDSET_PROGRAM_TEST=theirs\n",
                             "SigBlk:\t0000000000000000\n",
                             "0 /dev/null\n", "40 /dev/null\n", "41 /dev/zero\n",
                             "42 /dev/null\n"})
        EXPECT_NE(got.find(line), std::string::npos) << line << " in\n" << got;
    EXPECT_EQ(got.find("BENCHSIM_OTHER"), std::string::npos) << got;
    EXPECT_EQ(got.find("\n50 "), std::string::npos) << got;
    // The signals of 1 to 31; the C library keeps the real-time ones it uses to itself.
    size_t ignored_at = got.find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos) << got;
    EXPECT_EQ(strtoull(got.c_str() + ignored_at + 8, nullptr, 16) & 0x7fffffffULL, 0u) << got;
}

}  // namespace
