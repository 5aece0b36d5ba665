#include "syscmd/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/spawn.h"
#include "platform/platform.h"

namespace {

// A program started for the station reads the console itself. A console that was reopened
// after a hang-up is non-blocking for the loop's sake; the program would read EAGAIN from it
// and give up, so it is handed over blocking. Returns the old flags, or -1.
int console_blocking(void) {
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);
    return flags;
}

void console_restore(int flags) {
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(STDIN_FILENO, F_SETFL, flags);
}

int no_program(const char* command) {
    printf("Usage: %s <program> [arguments]\n", command);
    errno = EINVAL;
    return -1;
}

}  // namespace

int cmd_exec(int argc, char** argv) {
    if (argc < 2 || argv[1] == nullptr) return no_program("exec");
    int flags = console_blocking();
    pid_t pid = spawn_program(argv[1], &argv[1]);
    if (pid < 0) {
        int err = errno;
        console_restore(flags);
        fprintf(stderr, "exec %s: fork: %s\n", argv[1], strerror(err));
        errno = err;
        return -1;
    }
    // Only our own child counts: a tool left running by another command that ends meanwhile
    // must not be taken for this program's end.
    int status = 0;
    int rc = wait_program(pid, &status);
    int err = errno;
    console_restore(flags);
    if (rc < 0) {
        fprintf(stderr, "exec %s: wait: %s\n", argv[1], strerror(err));
        errno = err;
        return -1;
    }
    fprintf(stderr, "exec %s: wait status %d\n", argv[1], status);
    // A wait status is no system error: no stale errno text goes with it.
    errno = 0;
    return status;
}

int cmd_jump(int argc, char** argv) {
    if (argc < 2 || argv[1] == nullptr) return no_program("jump");
    // What the shell printed must reach the console before the program owns it.
    fflush(stdout);
    // The program starts as a freshly started one would: SIGPIPE at its default, nothing
    // blocked, a blocking console. All of it comes back if the program cannot be started.
    struct sigaction old_pipe;
    sigset_t old_mask;
    sigaction(SIGPIPE, nullptr, &old_pipe);
    sigprocmask(SIG_SETMASK, nullptr, &old_mask);
    int flags = console_blocking();
    child_reset_signals();
    plat_execvp(argv[1], &argv[1]);
    int err = errno;
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    console_restore(flags);
    fprintf(stderr, "jump %s: %s\n", argv[1], strerror(err));
    errno = err;
    return -1;
}
