/*
 * Records the state of the device at each start in three small files under /devlog. The size of
 * /system is taken first, because a failure there ends the process before a status file has been
 * touched. The history stream then stays open across the build description check, so a changed
 * description lands on its own line just before the usage line of the same start. A history that
 * cannot be opened only loses those lines; the other two files are still maintained.
 */
#include "logd/status_files.h"

#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "logd/config.h"
#include "logd/local_time.h"
#include "logd/free_space.h"
#include "logd/generations.h"
#include "logd/log_files.h"
#include "logd/sinks.h"
#include "platform/platform.h"

namespace {

constexpr const char* kHistory = "/devlog/sys_blk_usage";
constexpr const char* kRomVersion = "/devlog/.rom_ver";
constexpr const char* kKeywordFile = "/devlog/.sys_keyword";
constexpr size_t kDescriptionSize = 96;
constexpr size_t kKeywordLineSize = 4096;

void strip_line_end(char* line) {
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
}

// Consumes one line of f, so two calls in a row test the first and the second line. This is a
// prefix test: text after expected is accepted, while a missing line fails.
bool line_begins(FILE* f, const char* expected) {
    char line[kKeywordLineSize];
    if (fgets(line, sizeof line, f) == nullptr) return false;
    strip_line_end(line);
    return strncmp(line, expected, strlen(expected)) == 0;
}

bool keyword_file_valid(void) {
    FILE* f = fopen_retry(kKeywordFile, "r");
    if (f == nullptr) return false;
    bool valid = line_begins(f, kKeywordLine1) && line_begins(f, kKeywordLine2);
    fclose_retry(f);
    return valid;
}

// The history, opened for this start's lines. A history grown past the limit moves to its
// one generation; if it cannot be moved it is appended to rather than truncated, as it is
// then the only one there is.
FILE* open_history(void) {
    struct stat st;
    // The limit itself still passes: a history of 65536 bytes is appended to, one of 65537 is
    // moved.
    if (plat_stat(kHistory, &st) == 0 && st.st_size > kHistoryLimit) {
        char generation[kLogPathSize];
        snprintf(generation, sizeof generation, "%s.%d", kHistory, 1);
        if (plat_rename(kHistory, generation) == 0) {
            chmod_log_file(generation, 0644);
            return fopen_retry(kHistory, "w", 0644);
        }
    }
    return fopen_retry(kHistory, "aw", 0644);
}

}  // namespace

void write_status_files(void) {
    struct statfs fs;
    if (statfs_retry("/system", &fs) < 0) {
        perror("statfs");
        exit(0);
    }
    // In 64 bits: a /system of 2 GiB or more shows its real size.
    uint64_t total = static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_bsize);
    uint64_t free = static_cast<uint64_t>(fs.f_bfree) * static_cast<uint64_t>(fs.f_bsize);
    // Unsigned values: a free count above the total would wrap to a huge number, so it gives 0.
    // With 1000 blocks of 4096 bytes and 250 free, used is 4096000 - 1024000 = 3072000.
    uint64_t used = total > free ? total - free : 0;

    FILE* history = open_history();

    if (plat_access(kRomVersion, F_OK) != 0) {
        if (FILE* f = fopen_retry(kRomVersion, "w+", 0600)) fclose_retry(f);
    }
    // Stays empty when the file was just created or cannot be read, so a non-empty description
    // then counts as changed.
    char previous[kDescriptionSize] = "";
    if (FILE* f = fopen_retry(kRomVersion, "r")) {
        if (fgets(previous, sizeof previous, f) == nullptr) previous[0] = '\0';
        fclose_retry(f);
    }
    char description[kPropValueMax];
    get_property("ro.build.description", description, "");
    if (strcmp(description, previous) != 0) {
        if (history != nullptr) fprintf(history, "%s\n", description);
        if (FILE* f = fopen_retry(kRomVersion, "w+", 0600)) {
            // Written without a line end, because the next start compares the text from fgets
            // directly with the property.
            fputs(description, f);
            fclose_retry(f);
        }
    }

    char lock[kPropValueMax];
    int lock_len = get_property("ro.lb", lock, "");

    char stamp[64];
    time_t now = time(nullptr);
    struct tm tm;
    local_time(now, &tm);
    strftime(stamp, sizeof stamp, "%m-%d %T ", &tm);

    if (history != nullptr) {
        fputs(stamp, history);
        fprintf(history,
                "SYS_Blk_Usg(All, Used, Free): (%" PRIu64 ", %" PRIu64 ", %" PRIu64 ") Bytes; ",
                total, used, free);
        fprintf(history,
                strcmp(lock, "1") == 0 ? "BootLoader Status: Unlocked(Prop.=%s, Length=%d)\n"
                                       : "BootLoader Status: Locked(Prop.=%s, Length=%d)\n",
                lock, lock_len);
        fclose_retry(history);
    }
    // The mode given at creation is cut by the umask and ignored for a file that already exists,
    // so both modes are set again here.
    chmod_log_file(kRomVersion, 0600);
    chmod_log_file(kHistory, 0644);

    if (keyword_file_valid()) {
        chmod_log_file(kKeywordFile, 0644);
        return;
    }
    int fd = open_regular(kKeywordFile, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0644);
    if (fd >= 0) {
        char text[128];
        int n = snprintf(text, sizeof text, "%s\n%s\n", kKeywordLine1, kKeywordLine2);
        write_retry(fd, text, static_cast<size_t>(n));
        close_retry(fd);
    }
    chmod_log_file(kKeywordFile, 0644);
}
