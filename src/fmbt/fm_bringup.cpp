#include "fmbt/fm_bringup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"
#include "common/properties.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "fmbt/fm_audio.h"
#include "platform/platform.h"

namespace {

constexpr const char* kWcnssNode = "/dev/wcnss_wlan";
constexpr const char* kTransportModule = "/system/lib/modules/radio-iris-transport.ko";
constexpr const char* kFtmDaemon = "/system/bin/ftmdaemon";
// Far above any module image; a size beyond it is taken for a file we cannot buffer.
constexpr off_t kModuleMax = 64L * 1024 * 1024;

char* word(const char* text) { return const_cast<char*>(text); }

void say(const char* line) {
    puts(line);
    fflush(stdout);
}

// The chip family: the WCNSS node opens; on the WCN2243 family it does not.
int open_wcnss(void) { return open_terminal(kWcnssNode, O_RDWR); }

// The daemon of btfmtest and of testfm on the WCN2243 family: in a process group of its own
// and left running. Its standard input is /dev/null so it cannot take the station's lines.
// false when it could not be forked (and said so).
bool fork_daemon(const char* arg, const char* started_line, const char* failure_line) {
    char* argv[] = {word(kFtmDaemon), word(arg), nullptr};
    // Its group is its own; it stays in our session (the daemon has always been started so).
    SpawnOptions options = kBackgroundChild;
    options.group = ChildGroup::kNewGroup;
    options.child_line = started_line;
    options.failure_line = failure_line;
    if (spawn_program(kFtmDaemon, argv, options) < 0) {
        say("[FAILED] fork1 error");
        return false;
    }
    return true;
}

// The daemon runs to its end while the command holds the console.
void run_daemon(const char* arg, const char* failure_line) {
    char* argv[] = {word(kFtmDaemon), word(arg), nullptr};
    pid_t pid = spawn_program(kFtmDaemon, argv, {.failure_line = failure_line});
    if (pid < 0) {
        say("[FAILED] fork1 error");
        return;
    }
    // That child only: a capture or playback child that ended meanwhile is not the daemon.
    wait_program(pid, nullptr);
}

void insmod_failed(const char* path) {
    printf("insmod: can't open '%s'\n", path);
    say("[FAILED]insmod radio iris driver error");
}

}  // namespace

void insmod(const char* path) {
    UniqueFd fd(safe_open(path, O_RDONLY));
    if (!fd.ok()) {
        insmod_failed(path);
        return;
    }
    struct stat st;
    if (fstat(fd.get(), &st) < 0 || st.st_size < 0 || st.st_size > kModuleMax) {
        insmod_failed(path);
        return;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* image = malloc(size > 0 ? size : 1);
    if (image == nullptr) {
        insmod_failed(path);
        return;
    }
    ssize_t got = read_full(fd.get(), image, size);
    fd.reset();
    // An image read short, or none at all, is never handed to the kernel: a simulated or
    // lenient loader could take a cut image, and the station would read "loaded".
    int rc = -1;
    if (size > 0 && got == static_cast<ssize_t>(size)) {
        rc = plat_init_module(image, size, "");
        if (rc < 0 && errno == EEXIST) rc = 0;  // already loaded
    }
    free(image);
    if (rc < 0) say("[FAILED]insmod radio iris driver error");
}

int cmd_btfmtest(int, char**) {
    say("btfmtest START");
    UniqueFd node(open_wcnss());
    plat_sleep(1);
    if (!node.ok()) {
        property_set("hw.fm.factory", "1");
    } else {
        node.reset();
        property_set("hw.fm.init", "1");
        insmod(kTransportModule);
    }
    plat_sleep(1);
    if (fork_daemon(nullptr, "Start ftmdaemon\n", "[FAILED]Start ftmdaemon error\n"))
        say("ftmdaemon STARTED");
    return 0;
}

int cmd_testfm(int, char**) {
    UniqueFd node(open_wcnss());
    if (!node.ok()) {
        say("[WCN2243] Entering auto-run fm process");
        property_set("hw.fm.factory", "1");
        plat_sleep(1);
        fork_daemon("-f", nullptr, "ftmdaemon -f fail\n");
        return 0;
    }
    plat_sleep(1);
    node.reset();
    insmod(kTransportModule);
    plat_sleep(1);
    property_set("hw.fm.init", "1");
    for (const AmixStep& step : kFmpath1Steps) {
        int status = run_amix(step.control, step.value);
        if (status != 0) {
            printf(step.failure_line, status);
            fflush(stdout);
        }
    }
    run_daemon("-f", "ftmdaemon -f fail\n");
    say("Config FM");
    start_fm_capture("arec fail\n");
    say("Start AREC");
    plat_sleep(1);
    start_fm_playback("aplay fail\n");
    say("Start APLAY");
    plat_sleep(1);
    say("Start FM done");
    return 0;
}

int cmd_testwcn3660(int, char**) {
    UniqueFd node(open_wcnss());
    if (!node.ok()) {
        say("[FAILED] open wcnss_wlan dev failed");
    } else {
        plat_sleep(1);
        node.reset();
    }
    run_daemon("-i", nullptr);
    return 0;
}
