// Starting a program inside a simulated handset: what benchsim does for benchd and
// recordkeepd, the test harness for every program it runs, and the benchmarks for theirs.
// One way, so that they all get the same environment, the same emulator in front under a
// cross build, and the same clean start (descriptors, signals, group).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// What a standard descriptor of the child is: a descriptor of ours (>= 0) or one of these.
constexpr int kChildNull = -1;     // /dev/null
constexpr int kChildInherit = -2;  // ours, as it is
constexpr int kChildClosed = -3;   // closed: the program starts without it

struct HandsetProgram {
    // The handset it runs in: BENCHSIM_ROOT and BENCHSIM_TIME_SCALE are set from these, and
    // whatever BENCHSIM_ variable we have is not passed on. Null: none set.
    const char* root = nullptr;
    const char* scale = "1";
    std::vector<std::string> env;  // more NAME=VALUE, each in place of ours of that name
    const char* dir = nullptr;     // the working directory (the handset starts services in "/")
    bool session = false;          // a session of its own; else a process group of its own
    int in = kChildNull, out = kChildNull, err = kChildInherit;
    // Descriptors of ours given to the child at fixed numbers (from, to); every other
    // descriptor above 2 is closed.
    std::vector<std::pair<int, int>> keep;
    // Killed when the process that started it ends, also when that one is killed outright.
    bool ends_with_parent = false;
    // Written on the child's standard error when the program cannot be started.
    const char* failure_line = nullptr;
    int failure_status = 127;
};

// Forks; the child runs exe (a path, or a name looked up in PATH) with argv (argv[0]
// included), in the handset as how says, its signals as a freshly started program has them.
// A program of the build runs under the emulator when the build has one (BENCHSIM_EXEC_WRAPPER,
// for an ARM build under qemu). Everything is made before the fork: the caller may have other
// threads. The child's pid, or -1 with errno.
pid_t sim_start_program(const std::string& exe, const std::vector<std::string>& argv,
                        const HandsetProgram& how);
