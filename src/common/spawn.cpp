#include "common/spawn.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/io.h"
#include "platform/platform.h"

pid_t spawn_program(const char* program, char* const argv[], const char* failure_line) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0) return pid;

    // The child starts from a clean signal mask: a command may have blocked signals for its
    // own threads, and the program must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    plat_execvp(program, argv);
    // Not through stdio: the child shares the parent's stdio buffers and must not flush them.
    if (failure_line != nullptr) write_full(STDOUT_FILENO, failure_line, strlen(failure_line));
    _exit(127);
}
