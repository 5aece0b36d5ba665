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
    snprintf(args->rotate_kbytes, sizeof args->rotate_kbytes, "%d", config.system_rotate_bytes / 1024);
    snprintf(args->count, sizeof args->count, "%d", config.system_rotate_count);
    snprintf(args->filter, sizeof args->filter, "*:%s", priority_letter(config.system_priority));

    static char v[] = "-v", threadtime[] = "threadtime", b[] = "-b", main_buf[] = "main",
                system_buf[] = "system", radio_buf[] = "radio", f[] = "-f", F[] = "-F", r[] = "-r",
                n_opt[] = "-n";
    char* const vector[kSystemLoggerArgs + 1] = {
        args->program,      v,  threadtime,      b,  main_buf,    b,     system_buf,
        b,                  radio_buf, f,        args->output, F,   const_cast<char*>(config.sysbin_dir),
        r,                  args->rotate_kbytes, n_opt, args->count, args->filter, nullptr};
    memcpy(args->argv, vector, sizeof vector);
    return 0;
}

void exec_system_logger(void) {
    static SystemLoggerArgs args;
    if (build_system_logger_args(g_config, &args) == 0) {
        child_reset_signals();
        plat_execv(args.program, args.argv);
    }
    _exit(127);
}
