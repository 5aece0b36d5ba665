/*
 * Turns the configuration into the command line of the system logger and replaces the process with
 * it. Both paths are checked for fit before the vector is built, so a failed build never reaches
 * the exec. The vector points into the buffers of args and at config.sysbin_dir, so args must not
 * be copied and both must stay in place until the exec.
 */
#include "logd/system_logger.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/spawn.h"
#include "platform/platform.h"

int system_logger_program(const DaemonConfig& config, char* out, size_t size) {
    const char* name = strcmp(config.sysbin_dir, "/sbin") == 0 ? "logcat2_recvy" : "logcat2";
    int n = snprintf(out, size, "%s/%s", config.sysbin_dir, name);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

int build_system_logger_args(const DaemonConfig& config, SystemLoggerArgs* args) {
    if (system_logger_program(config, args->program, sizeof args->program) < 0) return -1;
    int n = snprintf(args->output, sizeof args->output, "%s/%s", config.log_dir, "system_log");
    if (n < 0 || static_cast<size_t>(n) >= sizeof args->output) return -1;
    // Whole kilobytes, with the remainder dropped: 1048576 bytes become "1024" and 1536 become
    // "1".
    snprintf(args->rotate_kbytes, sizeof args->rotate_kbytes, "%d",
             config.system_rotate_bytes / 1024);
    snprintf(args->count, sizeof args->count, "%d", config.system_rotate_count);
    snprintf(args->filter, sizeof args->filter, "*:%s", priority_letter(config.system_priority));

    // execv does not change the words it is given; the fixed ones are literals.
    auto word = [](const char* text) { return const_cast<char*>(text); };
    // clang-format off
    char* const vector[kSystemLoggerArgs + 1] = {
        args->program,
        word("-v"), word("threadtime"),
        word("-b"), word("main"),
        word("-b"), word("system"),
        word("-b"), word("radio"),
        word("-f"), args->output,
        word("-F"), word(config.sysbin_dir),
        word("-r"), args->rotate_kbytes,
        word("-n"), args->count,
        args->filter,
        nullptr};
    // clang-format on
    memcpy(args->argv, vector, sizeof vector);
    return 0;
}

void exec_system_logger(void) {
    static SystemLoggerArgs args;
    if (build_system_logger_args(g_config, &args) == 0) {
        // Ignored signals and the signal mask survive an exec, so the reset has to come first.
        child_reset_signals();
        plat_execv(args.program, args.argv);
    }
    // Reached when a path did not fit or the exec returned; _exit runs no exit handlers and
    // flushes no stdio buffers.
    _exit(127);
}
