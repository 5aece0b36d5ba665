#include "logd/startup.h"

#include <ctype.h>
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/spawn.h"
#include "logd/kernel_capture.h"
#include "logd/local_time.h"
#include "logd/status_files.h"
#include "logd/free_space.h"
#include "logd/generations.h"
#include "logd/log_files.h"
#include "logd/sinks.h"
#include "logd/stop_signals.h"
#include "logd/system_logger.h"
#include "platform/platform.h"

namespace {

// The closing parenthesis is left out, so the mark matches any process name that begins with these
// letters.
constexpr const char* kInstanceMark = " (recordkeepd";
constexpr size_t kStatLineSize = 511;
constexpr gid_t kSystemGroup = 1000;

// atoi's reading of the leading digits, without its overflow: large values saturate.
long long leading_number(const char* text) {
    long long n = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + (*p - '0');
        // Stopping here keeps the next multiplication in range, as n never exceeds INT_MAX when a
        // round begins. "4294967296" returns 2147483648, one above INT_MAX, which as_int turns
        // into INT_MAX.
        if (n > INT_MAX) return static_cast<long long>(INT_MAX) + 1;
    }
    return n;
}

int as_int(long long n) {
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

bool starts_with_digit(const char* text) {
    return text[0] >= '0' && text[0] <= '9';
}

// Returns -1 so that a setter can report the option and fail in one statement.
int invalid(char option) {
    fprintf(stderr, "Invalid parameter to -%c\n", option);
    return -1;
}

int set_dir(char* out, const char* arg, int max_length, char option) {
    size_t len = strlen(arg);
    // out must hold max_length + 1 bytes, because the copy takes the NUL along. A path that is too
    // long is refused rather than cut, since a cut one would name another directory.
    if (len > static_cast<size_t>(max_length)) {
        fprintf(stderr, "Path too long for -%c (at most %d characters)\n", option, max_length);
        return -1;
    }
    memcpy(out, arg, len + 1);
    return 0;
}

int set_rotate_bytes(int* out, const char* arg, char option) {
    // An empty argument or a sign is refused here, but text after the digits is ignored: "64k"
    // reads as 64 and is stored as 65536 bytes.
    if (!starts_with_digit(arg)) return invalid(option);
    long long kbytes = leading_number(arg);
    // The limit is tested on the wide value before it is narrowed to int, so a huge number cannot
    // wrap round into the accepted range.
    if (kbytes > kMaxRotateKbytes) {
        fprintf(stderr, "Parameter to -%c too large (at most %d kbytes)\n", option,
                kMaxRotateKbytes);
        return -1;
    }
    *out = static_cast<int>(kbytes) * 1024;
    return 0;
}

int set_number(int* out, const char* arg, char option) {
    if (!starts_with_digit(arg)) return invalid(option);
    *out = as_int(leading_number(arg));
    return 0;
}

void apply_directory_rights(bool fatal_enabled) {
    char tags[kPropValueMax], ebd[kPropValueMax];
    get_property("ro.build.tags", tags, "");
    get_property("ro.getebd", ebd, "");
    // Root alone has access unless a property says otherwise. A build tag containing "test" wins
    // over ro.getebd, which is looked at only without it and only by its first character.
    mode_t mode = 0700;
    gid_t group = 0;
    if (strstr(tags, "test") != nullptr) {
        mode = 0777;
    } else if (ebd[0] == '1') {
        mode = 0750;
        group = kSystemGroup;
    }
    plat_chmod(kDevlogDir, mode);
    plat_chown(kDevlogDir, 0, group);
    if (fatal_enabled) {
        plat_chmod(kFatalDir, mode);
        plat_chown(kFatalDir, 0, group);
    }
}

bool digits_only(const char* name) {
    if (name[0] == '\0') return false;
    for (const char* p = name; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// A process that has ended but was not yet collected by its parent (a zombie, state Z or X
// after the name) is no running daemon: counting it would keep the daemon from starting after
// any child of the old one that died before it ran its program and was never reaped.
bool has_ended(const char* stat_line) {
    // The name in a stat line may itself contain a parenthesis, so the last one ends it. In "123
    // (recordkeepd) Z 1" the state is two characters after it. A line without that shape counts as
    // still running.
    const char* close = strrchr(stat_line, ')');
    if (close == nullptr || close[1] != ' ') return false;
    return close[2] == 'Z' || close[2] == 'X';
}

// The same directory, by name (trailing slashes aside) or by identity.
bool same_directory(const char* a, const char* b) {
    // "/data/log//" is compared as "/data/log", while "/" keeps its only slash. This test needs no
    // directory on disk, so equal names match even when neither exists.
    size_t la = strlen(a), lb = strlen(b);
    while (la > 1 && a[la - 1] == '/') la--;
    while (lb > 1 && b[lb - 1] == '/') lb--;
    if (la == lb && memcmp(a, b, la) == 0) return true;
    struct stat sa, sb;
    // Device and inode together identify a directory, which catches a second route to it under
    // another name. If either lookup fails, the two count as different.
    return plat_stat(a, &sa) == 0 && plat_stat(b, &sb) == 0 && S_ISDIR(sa.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool exists_in(const char* dir, const char* name) {
    char path[kLogPathSize];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return plat_access(path, F_OK) == 0;
}

}  // namespace

void print_usage(const char* program) {
    fprintf(stderr, "Usage: %s [options]\n", program);
    // The arguments must stay in the order of the placeholders. The sizes and counts are literals
    // here, so a changed default needs this call changed too.
    fprintf(stderr,
            "options include:\n"
            "  -f <logpath>    Zel Embedded Log path. Default to %s\n"
            "  -F <sysbinpath> System Binaries path. Default to %s\n"
            "  -r [<kbytes>]   Rotate system logs every kbytes. (Default is %d).\n"
            "  -R [<kbytes>]   Rotate kernel logs every kbytes. (Default is %d).\n"
            "  -n <count>      Sets max number of system rotated logs to <count>, default is %d\n"
            "  -N <count>      Sets max number of kernel rotated logs to <count>, default is %d\n"
            "  -c              clear (flush) the existed logs before running\n"
            "  -s              Enable system message logging\n"
            "  -k              Enable kernel message logging\n"
            "  -p <priority>   Sets the system priority we will print. Default is -p W\n"
            "  -P <priority>   Sets the kernel priority we will print. Default is -P 6\n",
            kDevlogDir, kDefaultSysbinDir, 1024, 1024, 55, 55);
    fprintf(stderr,
            "System Priorities are a series of: \n"
            "  V    Verbose\n"
            "  D    Debug\n"
            "  I    Info\n"
            "  W    Warn\n"
            "  E    Error\n"
            "  F    Fatal\n");
}

int parse_options(int argc, char** argv, DaemonConfig* config, StartFlags* flags) {
    // Our own messages only; getopt's would come first and differ from them.
    opterr = 0;
    optind = 0;  // a full restart of the scan, also when it ran before in this process
    for (;;) {
        int c = getopt(argc, argv, kOptionString);
        // Words left over after the options are not looked at and cause no error.
        if (c == -1) return 0;
        int rc = 0;
        switch (c) {
            case 's':
                flags->system = true;
                break;
            case 'k':
                flags->kernel = true;
                break;
            case 'c':
                flags->clear = true;
                break;
            case 'f':
                rc = set_dir(config->log_dir, optarg, kMaxLogDirLength, 'f');
                break;
            case 'F':
                rc = set_dir(config->sysbin_dir, optarg, kMaxSysbinDirLength, 'F');
                break;
            case 'r':
                rc = set_rotate_bytes(&config->system_rotate_bytes, optarg, 'r');
                break;
            case 'R':
                rc = set_rotate_bytes(&config->kernel_rotate_bytes, optarg, 'R');
                break;
            case 'n':
                rc = set_number(&config->system_rotate_count, optarg, 'n');
                break;
            case 'N':
                rc = set_number(&config->kernel_rotate_count, optarg, 'N');
                break;
            case 'p':
                // This case leaves rc at 0, so an argument to -p never ends the parsing, unlike
                // the numeric options.
                config->system_priority = priority_from_letter(optarg);
                break;
            case 'P':
                rc = set_number(&config->kernel_priority, optarg, 'P');
                break;
            default:
                fprintf(stderr, "Unrecognized Option\n");
                rc = -1;
                break;
        }
        // Options before the bad one have already been written to config, so after -1 the caller
        // must not go on with it.
        if (rc < 0) return -1;
    }
}

bool stat_line_is_running_instance(const char* stat_line) {
    return strstr(stat_line, kInstanceMark) != nullptr && !has_ended(stat_line);
}

pid_t find_other_instance(void) {
    pid_t self = getpid();
    DIR* proc = plat_opendir("/proc");
    if (proc == nullptr) return -1;
    while (dirent* e = readdir(proc)) {
        if (e->d_type != DT_DIR || !digits_only(e->d_name)) continue;
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid == self) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        FILE* f = fopen_retry(path, "rb");
        if (f == nullptr) continue;
        char line[kStatLineSize] = "";
        if (fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
        fclose_retry(f);
        // Another simulated handset's daemon on the same workstation is not ours.
        if (stat_line_is_running_instance(line) && plat_process_of_this_handset(static_cast<int>(pid))) {
            closedir(proc);
            return pid;
        }
    }
    closedir(proc);
    return 0;
}

int recordkeepd_main(int argc, char** argv) {
    umask(0);
    const char* program = argc > 0 ? argv[0] : "recordkeepd";
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        print_usage(program);
        return 0;
    }
    if (plat_access(kDevlogDir, F_OK) != 0) {
        // Nothing to do without it (the daemon never makes it), but a bring-up engineer who
        // finds no logs should learn why from the service's output.
        fprintf(stderr, "recordkeepd: %s does not exist: no logs are collected\n", kDevlogDir);
        return 0;
    }

    memset(&g_config, 0, sizeof g_config);
    g_config.fatal_enabled = plat_access(kFatalDir, F_OK) == 0;
    if (g_config.fatal_enabled) {
        snprintf(g_config.fatal_log_path, sizeof g_config.fatal_log_path, "%s/%s", kFatalDir,
                 "kernel_log_fatal");
        if (exists_in(kFatalDir, "kernel_log") || exists_in(kFatalDir, "system_log"))
            clean_log_dir(kFatalDir, kCleanLogSeries);
    }
    sinks_init();

    apply_directory_rights(g_config.fatal_enabled);
    if (find_other_instance() != 0) return 0;

    config_set_defaults(&g_config, g_config.fatal_enabled);
    StartFlags flags;
    if (parse_options(argc, argv, &g_config, &flags) < 0) {
        print_usage(program);
        return 255;
    }
    // Both series in one directory would mix: each prunes, cleans and rotates the other's files.
    if (same_directory(g_config.log_dir, kFatalDir)) {
        fprintf(stderr, "Invalid parameter to -f: %s is the fatal log directory %s\n",
                g_config.log_dir, kFatalDir);
        print_usage(program);
        return 255;
    }
    if (!flags.system && !flags.kernel) return 0;

    char logger[kLogPathSize];
    if (flags.system && (system_logger_program(g_config, logger, sizeof logger) < 0 ||
                         plat_access(logger, X_OK) != 0))
        return 255;

    if (flags.clear) {
        clean_log_dir(kDevlogDir, kCleanAllFiles);
        clean_log_dir(kFatalDir, kCleanAllFiles);
    }
    snprintf(g_config.kernel_log_path, sizeof g_config.kernel_log_path, "%s/%s", g_config.log_dir,
             "kernel_log");
    ensure_free_space(g_config.kernel_log_path);
    local_time_reload();
    write_status_files();

    if (flags.system && flags.kernel) {
        static SystemLoggerArgs args;
        pid_t child =
            build_system_logger_args(g_config, &args) == 0 ? spawn_program(args.program, args.argv) : -1;
        if (child < 0) return 1;
        stop_signals_install(child);
        run_kernel_capture();
        if (int sig = stop_signal_taken()) stop_signals_finish(sig);
        kill(child, SIGTERM);
        return 0;
    }
    if (flags.system) exec_system_logger();
    stop_signals_install(-1);
    run_kernel_capture();
    if (int sig = stop_signal_taken()) stop_signals_finish(sig);
    return 0;
}
