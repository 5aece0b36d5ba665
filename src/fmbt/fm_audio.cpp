#include "fmbt/fm_audio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/io.h"
#include "common/spawn.h"
#include "platform/platform.h"

namespace {

constexpr const char* kAmix = "/system/bin/amix";
constexpr const char* kArec = "/system/bin/arec";
constexpr const char* kAplay = "/system/bin/aplay";
constexpr const char* kAsound = "/system/bin/asound";

// exec takes char* const[]; it never writes through them.
char* word(const char* text) { return const_cast<char*>(text); }

// Progress reaches the station step by step, not when the command ends.
void say(const char* line) {
    puts(line);
    fflush(stdout);
}

// Formats "[FAILED], errno=N\n" without stdio: it runs in a forked child.
size_t format_errno_line(char* out, size_t size, int err) {
    static const char kHead[] = "[FAILED], errno=";
    char digits[16];
    size_t nd = 0;
    unsigned value = err < 0 ? static_cast<unsigned>(-err) : static_cast<unsigned>(err);
    do {
        digits[nd++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && nd < sizeof digits);
    size_t n = 0;
    for (size_t i = 0; i < sizeof kHead - 1 && n < size; i++) out[n++] = kHead[i];
    if (err < 0 && n < size) out[n++] = '-';
    while (nd > 0 && n < size) out[n++] = digits[--nd];
    if (n < size) out[n++] = '\n';
    return n;
}

// A background child whose failure line tells the errno of its failed start, which only the
// child knows. Otherwise as spawn_background: stdin on /dev/null, registered for reaping.
void spawn_background_errno_line(const char* program, char* const argv[]) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid > 0) {
        register_background_child(pid);
        return;
    }
    if (pid < 0) {
        fprintf(stderr, "fork for %s: %s\n", program, strerror(errno));
        return;
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    child_reset_signals();
    plat_execvp(program, argv);
    char line[48];
    size_t n = format_errno_line(line, sizeof line, errno);
    write_full(STDOUT_FILENO, line, n);
    _exit(127);
}

void start_background(const char* program, char* const argv[], const char* failure_line) {
    if (spawn_background(program, argv, failure_line) < 0)
        fprintf(stderr, "fork for %s: %s\n", program, strerror(errno));
}

}  // namespace

int run_amix(const char* control, const char* value) {
    char* argv[] = {word(kAmix), word(control), word(value), nullptr};
    pid_t pid = spawn_program(kAmix, argv, nullptr);
    if (pid < 0) {
        fprintf(stderr, "fork for %s: %s\n", kAmix, strerror(errno));
        return -1;
    }
    // That child only: a capture or playback child that ends meanwhile is not this step.
    int status = 0;
    if (wait_program(pid, &status) < 0) return -1;
    return status;
}

void start_fm_capture(const char* failure_line) {
    char* argv[] = {word(kArec), word("-D"), word("hw:0,6"), word("-P"), nullptr};
    start_background(kArec, argv, failure_line);
}

void start_fm_playback(const char* failure_line) {
    char* argv[] = {word(kAplay), word("-D"), word("hw:0,5"), word("-P"), nullptr};
    start_background(kAplay, argv, failure_line);
}

int cmd_fmpath1(int argc, char** argv) {
    printf("=== %s(%d, {%s})\n", "fmpath1_main", argc, argv[0]);
    printf("getpgid =%d\n", static_cast<int>(getpgid(0)));
    fflush(stdout);
    for (const AmixStep& step : kFmpath1Steps) {
        int status = run_amix(step.control, step.value);
        if (status != 0) {
            printf(step.failure_line, status);
            fflush(stdout);
        } else {
            say(step.success_line);
        }
    }
    start_fm_capture("arec fail\n");
    say("fmpath1_main finish");
    return 0;
}

int cmd_fmpath2(int argc, char** argv) {
    printf("=== %s(%d, {%s})\n", "fmpath2_main", argc, argv[0]);
    printf("getpgid =%d\n", static_cast<int>(getpgid(0)));
    fflush(stdout);
    start_fm_playback("aplay fail\n");
    say("fmpath2_main finish");
    return 0;
}

int fmpath(void) {
    printf("=== %s ===\n", "fmpath_main");
    fflush(stdout);
    for (const LabeledAmixStep& step : kFmpathSteps) {
        say(step.label);
        if (run_amix(step.control, step.value) != 0) {
            // Our own errno, as the station's scripts have always been shown it.
            printf("[FAILED], errno=%d\n", errno);
            fflush(stdout);
        }
    }
    say("arec -D hw:0,6 -P");
    char* arec[] = {word(kArec), word("-D"), word("hw:0,6"), word("-P"), nullptr};
    spawn_background_errno_line(kArec, arec);
    say("aplay -D hw:0,5 -P");
    char* aplay[] = {word(kAplay), word("-D"), word("hw:0,5"), word("-P"), nullptr};
    spawn_background_errno_line(kAplay, aplay);
    say("fmpath_main finish");
    return 0;
}

int cmd_fmpath(int, char**) { return fmpath(); }

int cmd_fmaudio(int, char**) {
    char* argv[] = {word(kAsound), word("-fmrouter"), word("-id"), word("2"), word("-infinite"), nullptr};
    start_background(kAsound, argv, "asound fail\n");
    say("Start FM done");
    return 0;
}
