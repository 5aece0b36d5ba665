#include "common/spawn.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/io.h"
#include "platform/platform.h"

namespace {

// Children left running; a slot holds a pid or 0. Lock-free so that any thread may register.
constexpr int kBackgroundSlots = 64;
std::atomic<pid_t> g_background[kBackgroundSlots];

// In the child, between fork and exec: only calls that are safe there (the program's paths
// were made ready before the fork).
[[noreturn]] void exec_child(const PlatExecPlan* plan, char* const argv[], const char* failure_line) {
    child_reset_signals();
    plat_exec_planned(plan, argv);
    // Not through stdio: the child shares the parent's stdio buffers and must not flush them.
    if (failure_line != nullptr) write_full(STDOUT_FILENO, failure_line, strlen(failure_line));
    _exit(127);
}

}  // namespace

void process_policies_init(void) {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open() returns the lowest free descriptor, which is this one.
        int got = retry_eintr([] { return open("/dev/null", O_RDWR); });
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    // Children are waited for by pid. An ignored SIGCHLD inherited from whoever started us
    // would have the kernel reap them first and turn every such wait into ECHILD.
    signal(SIGCHLD, SIG_DFL);
}

void child_reset_signals(void) {
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

pid_t spawn_program(const char* program, char* const argv[], const char* failure_line) {
    PlatExecPlan plan;
    plat_exec_prepare(program, &plan);  // a failure is the child's to report
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0) return pid;
    exec_child(&plan, argv, failure_line);
}

pid_t spawn_background(const char* program, char* const argv[], const char* failure_line) {
    PlatExecPlan plan;
    plat_exec_prepare(program, &plan);
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0) register_background_child(pid);
        return pid;
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    exec_child(&plan, argv, failure_line);
}

void register_background_child(pid_t pid) {
    reap_background_children();
    for (auto& slot : g_background) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
    // Every slot is taken by a child still running: it stays a zombie until we end, which is
    // harmless, rather than being reaped by a wait for any child.
}

void reap_background_children(void) {
    int saved = errno;
    for (auto& slot : g_background) {
        pid_t pid = slot.load();
        if (pid <= 0) continue;
        int status;
        pid_t r = safe_waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) slot.compare_exchange_strong(pid, 0);
    }
    errno = saved;
}

bool background_children_left(void) {
    for (auto& slot : g_background)
        if (slot.load() > 0) return true;
    return false;
}

int wait_program(pid_t pid, int* status) {
    int st = 0;
    if (safe_waitpid(pid, &st, 0) < 0) return -1;
    if (status != nullptr) *status = st;
    return 0;
}
