/*
 * Sets mixer controls and launches the tools that carry FM audio. Mixer steps run one at a time,
 * each waited for through run_amix, while capture, playback and asound go through start_background
 * and keep running after the command returns. A failed step is reported and the sequence goes on,
 * so the commands return 0 whatever happened; the printed lines are the only sign of failure.
 */
#include "fmbt/fm_audio.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/spawn.h"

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

// The caller learns nothing of a failure: a failed fork is told here on stderr, a failed exec by
// the child itself, which prints failure_line on standard output.
void start_background(const char* program, char* const argv[], const char* failure_line) {
    SpawnOptions options = kBackgroundChild;
    options.failure_line = failure_line;
    if (spawn_program(program, argv, options) < 0)
        fprintf(stderr, "fork for %s: %s\n", program, strerror(errno));
}

}  // namespace

// The result is the raw wait status, not an exit code: a tool that exits with 1 gives 256, and one
// that could not be executed (child exit 127) gives 32512. A failed wait gives -1, as a failed
// fork does.
int run_amix(const char* control, const char* value) {
    char* argv[] = {word(kAmix), word(control), word(value), nullptr};
    pid_t pid = spawn_program(kAmix, argv);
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
            // The table's text is the format itself, so each failure_line must hold exactly one %d
            // and no other conversion.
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
        // The label goes out before the tool runs, so anything amix prints follows its own label.
        say(step.label);
        if (run_amix(step.control, step.value) != 0) {
            // Our own errno, as the station's scripts have always been shown it.
            printf("[FAILED], errno=%d\n", errno);
            fflush(stdout);
        }
    }
    say("arec -D hw:0,6 -P");
    char* arec[] = {word(kArec), word("-D"), word("hw:0,6"), word("-P"), nullptr};
    // Its failure line tells the errno of its failed start, which only the child knows.
    start_background(kArec, arec, "[FAILED], errno=%d\n");
    say("aplay -D hw:0,5 -P");
    char* aplay[] = {word(kAplay), word("-D"), word("hw:0,5"), word("-P"), nullptr};
    start_background(kAplay, aplay, "[FAILED], errno=%d\n");
    say("fmpath_main finish");
    return 0;
}

int cmd_fmpath(int, char**) { return fmpath(); }

int cmd_fmaudio(int, char**) {
    char* argv[] = {word(kAsound), word("-fmrouter"), word("-id"), word("2"), word("-infinite"), nullptr};
    start_background(kAsound, argv, "asound fail\n");
    // Tells only that the start was tried: the child runs on its own, so "asound fail" may come
    // before or after this line.
    say("Start FM done");
    return 0;
}
