#include "logd/free_space.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <optional>

#include "logd/config.h"
#include "logd/generations.h"
#include "logd/log_files.h"
#include "logd/sinks.h"
#include "platform/platform.h"

namespace {

// Free bytes of the file system that holds path, for the superuser; -1 when it cannot be
// measured.
int free_bytes(const char* path, uint64_t* out) {
    struct statfs st;
    if (statfs_retry(path, &st) < 0) return -1;
    *out = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
    return 0;
}

// What a failed measurement does to a side: the sink is given up and the reason printed.
bool measure_or_give_up(const char* dir, LogSink* sink, bool* enough) {
    uint64_t free = 0;
    if (free_bytes(dir, &free) < 0) {
        give_up_sink(sink);
        perror("statfs");
        return false;
    }
    *enough = free >= kFreeSpaceFloor;
    return true;
}

// Removes the generations of one series in dir from the highest that is at most count, down
// to 1, measuring before each removal. Only generations that exist are visited, so a huge
// count costs nothing. True when the floor was reached; *failed when measuring failed.
bool prune_series(const char* dir, const char* series_path, const char* series, int count,
                  bool* failed) {
    long long bound = static_cast<long long>(count) + 1;
    std::optional<ShiftHold> hold;  // nothing is pruned from under a shift
    for (;;) {
        bool enough = false;
        if (!measure_or_give_up(kDevlogDir, &g_kernel_sink, &enough)) {
            *failed = true;
            return false;
        }
        if (enough) return true;
        if (!hold) hold.emplace(dir);
        long long n = count > 0 ? largest_generation_below(dir, series, bound) : 0;
        if (n <= 0) return false;
        char victim[kLogPathSize];
        if (format_generation(victim, series_path, n)) plat_remove(victim);
        bound = n;
    }
}

bool prune_kernel_series(bool* failed) {
    return prune_series(g_config.log_dir, g_config.kernel_log_path, kKernelSeries,
                        g_config.kernel_rotate_count, failed);
}

void ensure_free_space_devlog(void) {
    bool failed = false;
    if (prune_kernel_series(&failed) || failed) return;
    // Files set aside for compression hold space that only becomes prunable once they are
    // generations: wait for them before the system logs go or the sink is given up.
    if (settle_background_compressions() && (prune_kernel_series(&failed) || failed)) return;
    char system_path[kLogPathSize];
    if (format_path(system_path, "%s/%s", g_config.log_dir, kSystemSeries) &&
        (prune_series(g_config.log_dir, system_path, kSystemSeries, g_config.system_rotate_count,
                      &failed) ||
         failed))
        return;
    // prune_series measured after its last removal: reaching here means space is still short.
    give_up_sink(&g_kernel_sink);
}

struct FatalScan {
    long long kernel = 0;  // largest kernel_log_fatal generation
    long long system = 0;  // largest system_log_fatal generation
};

int scan_fatal_dir(FatalScan* scan) {
    DIR* dir = plat_opendir(kFatalDir);
    if (dir == nullptr) return -1;
    *scan = FatalScan{};
    while (dirent* e = readdir(dir)) {
        if (is_directory_entry(dir, e)) continue;
        if (long long k = generation_number(e->d_name, kKernelFatalSeries); k > 0) {
            if (k > scan->kernel) scan->kernel = k;
        } else if (long long s = generation_number(e->d_name, kSystemFatalSeries); s > 0) {
            if (s > scan->system) scan->system = s;
        }
    }
    closedir(dir);
    return 0;
}

time_t mtime_of(const char* path) {
    struct stat st;
    return plat_lstat(path, &st) == 0 ? st.st_mtime : 0;
}

void ensure_free_space_fatal(void) {
    for (;;) {
        bool enough = false;
        if (!measure_or_give_up(kFatalDir, &g_fatal_sink, &enough) || enough) return;
        const char* victim = nullptr;
        char kernel[kLogPathSize], system[kLogPathSize];
        {
            ShiftHold hold(kFatalDir);  // nothing is pruned from under a shift
            FatalScan scan;
            if (scan_fatal_dir(&scan) < 0) {
                give_up_sink(&g_fatal_sink);
                return;
            }
            bool have_kernel = scan.kernel > 0 && format_path(kernel, "%s/%s.%lld", kFatalDir,
                                                              kKernelFatalSeries, scan.kernel);
            bool have_system = scan.system > 0 && format_path(system, "%s/%s.%lld", kFatalDir,
                                                              kSystemFatalSeries, scan.system);
            if (have_kernel && have_system)
                victim = mtime_of(kernel) > mtime_of(system) ? system : kernel;
            else if (have_kernel)
                victim = kernel;
            else if (have_system)
                victim = system;
            // A removal that fails would pick the same file again: give up rather than spin.
            if (victim != nullptr) {
                if (plat_remove(victim) < 0) {
                    give_up_sink(&g_fatal_sink);
                    return;
                }
                continue;
            }
        }
        if (settle_background_compressions()) continue;
        give_up_sink(&g_fatal_sink);
        return;
    }
}

}  // namespace

void ensure_free_space(const char* path) {
    if (path == nullptr) return;
    if (starts_with(path, kDevlogDir))
        ensure_free_space_devlog();
    else if (starts_with(path, kFatalDir))
        ensure_free_space_fatal();
}

