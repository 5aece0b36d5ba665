#include "sim/handset_program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace {

void put(int from, int to) {
    if (from == kChildInherit) return;
    if (from == kChildClosed) {
        close(to);
        return;
    }
    if (from != to) dup2(from, to);
}

}  // namespace

pid_t sim_start_program(const std::string& exe, const std::vector<std::string>& argv,
                        const HandsetProgram& how) {
    std::vector<std::string> words;
    std::string path = exe;
#ifdef BENCHSIM_EXEC_WRAPPER
    // An ARM program under qemu cannot start another ARM program by itself.
    path = BENCHSIM_EXEC_WRAPPER;
    words = {BENCHSIM_EXEC_WRAPPER, "-0", argv.empty() ? exe : argv[0], exe};
    if (argv.size() > 1) words.insert(words.end(), argv.begin() + 1, argv.end());
#else
    words = argv;
    if (words.empty()) words.push_back(exe);
#endif
    // A variable the caller names takes the place of ours: of two entries of one name a
    // program sees the first, so an inherited TMPDIR would hide the caller's own.
    auto named = [&](const char* word) {
        const char* eq = strchr(word, '=');
        const size_t len = eq != nullptr ? static_cast<size_t>(eq - word) + 1 : strlen(word);
        for (const std::string& own : how.env)
            if (own.compare(0, len, word, len) == 0) return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++)
        if (strncmp(*e, "BENCHSIM_", 9) != 0 && !named(*e)) env.push_back(*e);
    if (how.root != nullptr) {
        env.push_back(std::string("BENCHSIM_ROOT=") + how.root);
        env.push_back(std::string("BENCHSIM_TIME_SCALE=") + how.scale);
    }
    env.insert(env.end(), how.env.begin(), how.env.end());
    std::vector<char*> args, envp;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return -1;
    // Each kept descriptor is first copied above every number asked for: dup2 onto its own
    // number would leave its close-on-exec mark, and of two that trade numbers the first
    // dup2 would replace the second before it is copied.
    int above = 3;
    for (const auto& [from, to] : how.keep) above = std::max({above, from + 1, to + 1});
    std::vector<int> staged(how.keep.size(), -1);
    const char* failure = how.failure_line;
    const size_t failure_len = failure != nullptr ? strlen(failure) : 0;

    fflush(nullptr);  // nothing buffered comes out twice
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(devnull);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here: the parent may have other threads.
        if (how.session)
            setsid();
        else
            setpgid(0, 0);
        if (how.ends_with_parent) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(how.failure_status);  // it has gone already
        }
        if (how.dir != nullptr && chdir(how.dir) < 0) _exit(how.failure_status);
        put(how.in == kChildNull ? devnull : how.in, STDIN_FILENO);
        put(how.out == kChildNull ? devnull : how.out, STDOUT_FILENO);
        put(how.err == kChildNull ? devnull : how.err, STDERR_FILENO);
        for (size_t k = 0; k < how.keep.size(); k++)
            staged[k] = fcntl(how.keep[k].first, F_DUPFD, above);
        for (size_t k = 0; k < how.keep.size(); k++) dup2(staged[k], how.keep[k].second);
        for (int fd = 3; fd < 1024; fd++) {
            bool kept = false;
            for (const auto& k : how.keep) kept = kept || k.second == fd;
            if (!kept) close(fd);
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; sig++)
            if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (strchr(path.c_str(), '/') != nullptr)
            execve(path.c_str(), args.data(), envp.data());
        else
            execvpe(path.c_str(), args.data(), envp.data());
        if (failure_len > 0) {
            ssize_t ignored = write(STDERR_FILENO, failure, failure_len);
            (void)ignored;
        }
        _exit(how.failure_status);
    }
    close(devnull);
    if (!how.session) setpgid(pid, pid);  // whichever runs first, the group exists before a kill
    return pid;
}
