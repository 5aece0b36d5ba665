#include "logd/stop_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t g_held = 0;
volatile sig_atomic_t g_taken = 0;
volatile pid_t g_logger = -1;
int g_pipe[2] = {-1, -1};
bool g_caught[NSIG] = {};

void on_stop(int sig) {
    if (!g_held) {
        // The daemon ends exactly as without the handler (stop_signals_finish is
        // async-signal-safe).
        stop_signals_finish(sig);
    }
    int saved = errno;
    g_taken = sig;
    if (g_pipe[1] >= 0) {
        char one = 1;
        ssize_t n = write(g_pipe[1], &one, 1);  // a full pipe has woken the capture already
        (void)n;
    }
    errno = saved;
}

}  // namespace

void stop_signals_install(pid_t logger) {
    g_logger = logger;
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) < 0) return;
    for (int sig : kStopSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) < 0 || old.sa_handler != SIG_DFL ||
            (old.sa_flags & SA_SIGINFO) != 0)
            continue;
        struct sigaction sa {};
        sa.sa_handler = on_stop;
        sigemptyset(&sa.sa_mask);
        for (int other : kStopSignals) sigaddset(&sa.sa_mask, other);
        if (sigaction(sig, &sa, nullptr) == 0) g_caught[sig] = true;
    }
}

void stop_signals_hold(bool held) {
    g_held = held ? 1 : 0;
    // Noted while nothing waited any more: nothing keeps it from ending the daemon now.
    if (!held && g_taken != 0) stop_signals_finish(g_taken);
}

int stop_signals_fd(void) {
    return g_pipe[0];
}

int stop_signal_taken(void) {
    if (g_pipe[0] >= 0) {
        char drain[64];
        while (read(g_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    return g_taken;
}

void stop_signals_finish(int sig) {
    if (g_logger > 0) kill(g_logger, SIGTERM);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void stop_signals_reset_in_child(void) {
    for (int sig : kStopSignals)
        if (g_caught[sig]) signal(sig, SIG_DFL);
    g_held = 0;
    g_taken = 0;
    g_logger = -1;
    for (int& fd : g_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}
