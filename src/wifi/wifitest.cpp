#include "wifi/wifitest.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/io.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "platform/platform.h"
#include "wifi/emapi_server.h"
#include "wifi/wl_driver.h"

namespace {

// Relative on purpose: the service runs in "/", and the module files are found from there.
struct ModuleFile {
    const char* path;
    const char* name;
    const char* missing;  // the line when it is not there
};
constexpr ModuleFile kModuleFiles[] = {
    {"system/lib/modules/bcmdhd.ko", "bcmdhd", "bcmdhd.ko does not exist"},
    {"system/lib/modules/bcm4329.ko", "bcm4329", "bcm4329.ko does not exist, either."},
    {"system/lib/modules/bcm4330.ko", "bcm4330", "bcm4330.ko does not exist, either."},
};
constexpr const char* kBuiltInModule = "build-in";

constexpr const char* kDisableWifi = "/system/bin/svc wifi disable";
constexpr const char* kInterfaceDown = "/system/bin/ifconfig wlan0 down";
constexpr const char* kFirmwarePath =
    "echo -n \"/system/vendor/firmware/bcm_mfg.bin\" > /sys/module/bcmdhd/parameters/firmware_path";
constexpr const char* kInterfaceUp = "/system/bin/ifconfig wlan0 up";

// What the SIGTERM handler runs, made before the handler is installed: it may build nothing.
char g_sh_word[] = "sh";
char g_c_word[] = "-c";
char g_rmmod_text[] = "rmmod dhd";
char* g_rmmod_argv[] = {g_sh_word, g_c_word, g_rmmod_text, nullptr};
const char* volatile g_shell = nullptr;

// A fork that is safe inside a signal handler: no fork handlers run, no locks are taken. Not
// spawn_program, which flushes stdio and registers children: neither is safe in a handler.
pid_t fork_in_handler(void) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return _Fork();
#else
    return fork();
#endif
}

// How long the handler waits, all its texts together, for a console that takes no output: a
// station that stopped reading must not keep the module loaded and the process alive.
constexpr int kHandlerWriteBudgetMs = 200;

long now_ms(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A write from the SIGTERM handler: the console's descriptor is non-blocking by then, and a
// full output queue is waited out only until the deadline; what does not fit is dropped.
void handler_write(const char* text, long deadline_ms) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, text, left);
        if (n > 0) {
            text += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        const long wait_ms = deadline_ms - now_ms();
        if (wait_ms <= 0) return;
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        poll(&out, 1, static_cast<int>(wait_ms));
    }
}

// A message of the start-up, flushed at once: the SIGTERM handler cannot flush the stream, so
// nothing may wait in it while the start-up sleeps or the server blocks.
void say(const char* text) {
    puts(text);
    fflush(stdout);
}

// Runs a fixed command text through the platform shell and waits for it; its status is not
// looked at. Only texts of this file come here: nothing from the console reaches a shell.
void run_shell(const char* text) {
    char* argv[] = {g_sh_word, g_c_word, const_cast<char*>(text), nullptr};
    // spawn_program holds SIGTERM back across the fork and puts our handler back to the
    // default in the child: a child that ran it before its exec would remove the module and
    // print a second time.
    pid_t pid = spawn_program(plat_shell_path(), argv, {.local_path = true});
    if (pid < 0) return;
    int status;
    wait_program(pid, &status);
}

const char* detect_module(void) {
    for (const ModuleFile& file : kModuleFiles) {
        UniqueFd fd(safe_open(file.path, O_RDONLY));
        if (fd.ok()) return file.name;
        puts(file.missing);
    }
    return kBuiltInModule;
}

}  // namespace

void on_sigterm(int) {
    // The console is shared with the module removal's shell too: neither may block on it. The
    // process ends right after, so the flag is never put back.
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0) fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    const long deadline_ms = now_ms() + kHandlerWriteBudgetMs;
    handler_write("uart_close", deadline_ms);
    uart_open = 0;
    handler_write("remove module\n", deadline_ms);
    const char* shell = g_shell;
    pid_t pid = shell != nullptr ? fork_in_handler() : -1;
    if (pid == 0) {
        // SIGTERM is blocked while its handler runs: back to the default before the mask opens.
        signal(SIGTERM, SIG_DFL);
        child_reset_signals();
        execv(shell, g_rmmod_argv);
        _exit(127);
    }
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    _exit(1);
}

int start_wifi_test(void) {
    g_shell = plat_shell_path();
    struct sigaction sa {};
    sa.sa_handler = on_sigterm;
    sa.sa_flags = SA_RESTART;  // the C library's signal(): restarting, the handler kept
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) < 0) {
        printf("catch signal fail!");
    } else {
        printf("monitor SIGTERM");
        fflush(stdout);
        const char* module = detect_module();
        printf("use module name: [%s]\n", module);
        printf("%s", "2009/11/18");
        puts("EMAPI_START");
        printf("  ");
        fflush(stdout);

        run_shell(kDisableWifi);
        say("disable wifi");
        plat_usleep(1000);
        say("down interface");
        run_shell(kInterfaceDown);
        plat_sleep(3);
        say("change firmware path");
        run_shell(kFirmwarePath);
        plat_sleep(3);
        say("up interface");
        run_shell(kInterfaceUp);
        plat_sleep(2);
        say("Emapi is ready...");

        emapi_server();

        say("down interface");
        run_shell(kInterfaceDown);
    }
    say("EMAPI_CLOSE");
    return 0;
}

int cmd_wifitest(int, char**) {
    return start_wifi_test();
}
