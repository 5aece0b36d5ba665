#include "common/spawn.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <pthread.h>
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
// Longer failure lines are cut.
constexpr size_t kFailureLineMax = 256;
std::atomic<pid_t> g_background[kBackgroundSlots];
// One past the highest slot ever taken: the console loop looks at the slots on every pass,
// and a service that never left a child running has none to look at.
std::atomic<int> g_background_used{0};

void register_background_child(pid_t pid) {
    reap_background_children();
    for (int i = 0; i < kBackgroundSlots; i++) {
        pid_t empty = 0;
        if (!g_background[i].compare_exchange_strong(empty, pid)) continue;
        int used = g_background_used.load();
        while (used < i + 1 && !g_background_used.compare_exchange_weak(used, i + 1)) {
        }
        return;
    }
    // Every slot is taken by a child still running: it stays a zombie until we end, which is
    // harmless, rather than being reaped by a wait for any child.
}

// Not through stdio: the child shares the parent's stdio buffers and must not flush them.
void child_write(const char* text) { write_full(STDOUT_FILENO, text, strlen(text)); }

// The failure line with its "%d" (the first) replaced by err, formatted without stdio and
// written in one piece, so that no line of the parent's lands inside it.
void child_write_failure(const char* line, int err) {
    const char* mark = strstr(line, "%d");
    if (mark == nullptr) {
        child_write(line);
        return;
    }
    char text[kFailureLineMax];
    size_t n = 0;
    for (const char* p = line; p < mark && n < sizeof text; p++) text[n++] = *p;
    char digits[16];
    size_t nd = 0;
    unsigned value = err < 0 ? static_cast<unsigned>(-err) : static_cast<unsigned>(err);
    do {
        digits[nd++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && nd < sizeof digits);
    if (err < 0 && n < sizeof text) text[n++] = '-';
    while (nd > 0 && n < sizeof text) text[n++] = digits[--nd];
    for (const char* p = mark + 2; *p != '\0' && n < sizeof text; p++) text[n++] = *p;
    write_full(STDOUT_FILENO, text, n);
}

void child_redirect(int fd, int target) {
    if (fd != target) dup2(fd, target);
}

// In the child, between fork and exec: only calls that are safe there (the program's paths
// were made ready before the fork). Signals are still blocked, as the parent held them.
[[noreturn]] void exec_child(const char* program, const PlatExecPlan* plan, char* const argv[],
                             const SpawnOptions& o, pid_t parent) {
    if (o.ends_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before the signal was asked for.
        if (getppid() != parent) _exit(127);
    }
    if (o.keep_fd >= 0) fcntl(o.keep_fd, F_SETFD, 0);
    if (o.group == ChildGroup::kNewGroup) setpgid(0, 0);
    if (o.input == ChildInput::kNull) {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) child_redirect(null, STDIN_FILENO);
    }
    int out = -1;
    if (o.output == ChildOutput::kDescriptor) out = o.output_fd;
    if (out >= 0) {
        child_redirect(out, STDOUT_FILENO);
        if (o.errors_with_output) child_redirect(out, STDERR_FILENO);
    }
    if (o.child_line != nullptr) child_write(o.child_line);

    // Our handlers would run in the child between here and the exec: back to the defaults
    // before anything is unblocked (the exec would reset them, but only once it is done).
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction current;
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &current) < 0) continue;
        bool ours = (current.sa_flags & SA_SIGINFO) != 0 ||
                    (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (ours) signal(sig, SIG_DFL);
    }
    child_reset_signals();

    if (o.local_path)
        execv(program, argv);
    else
        plat_exec_planned(plan, argv);
    if (o.failure_line != nullptr) child_write_failure(o.failure_line, errno);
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

pid_t spawn_program(const char* program, char* const argv[], const SpawnOptions& options) {
    PlatExecPlan plan;
    if (!options.local_path) plat_exec_prepare(program, &plan);  // a failure is the child's to report
    fflush(nullptr);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) exec_child(program, &plan, argv, options, parent);
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid > 0 && options.background) register_background_child(pid);
    errno = err;
    return pid;
}

void reap_background_children(void) {
    int saved = errno;
    const int used = g_background_used.load();
    for (int i = 0; i < used; i++) {
        std::atomic<pid_t>& slot = g_background[i];
        pid_t pid = slot.load();
        if (pid <= 0) continue;
        int status;
        pid_t r = safe_waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) slot.compare_exchange_strong(pid, 0);
    }
    errno = saved;
}

bool background_children_left(void) {
    const int used = g_background_used.load();
    for (int i = 0; i < used; i++)
        if (g_background[i].load() > 0) return true;
    return false;
}

int wait_program(pid_t pid, int* status) {
    int st = 0;
    if (safe_waitpid(pid, &st, 0) < 0) return -1;
    if (status != nullptr) *status = st;
    return 0;
}
