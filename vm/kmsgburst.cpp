// Numbered records in the kernel's log, written from user space through /dev/kmsg as init and
// the daemons write theirs: "PREFIX%06d (kmsgburst)" at level 6 (or LEVEL), which /proc/kmsg
// hands out with the user facility as "<14>[...] ...", for the machine's log cases and figures.
// The kernel limits how many records one open of /dev/kmsg may write in a burst: the limit
// is turned off first, and where it cannot be, each record gets an open of its own.
// With PACED (any fifth word), a record waits while more than half the ring is still unread by
// the log's reader (/proc/kmsg), at most 10 s each: the burst then never overwrites what the
// reader has not read, however the host schedules the machine, and a record missing from what
// the reader stored is the reader's loss, not the ring's.
//   kmsgburst COUNT [PREFIX] [FIRST] [LEVEL] [PACED]
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <time.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 6) {
        fprintf(stderr, "usage: kmsgburst COUNT [PREFIX] [FIRST] [LEVEL] [PACED]\n");
        return 2;
    }
    long count = strtol(argv[1], nullptr, 10);
    const char* prefix = argc > 2 ? argv[2] : "kl";
    long first = argc > 3 ? strtol(argv[3], nullptr, 10) : 0;
    long level = argc > 4 ? strtol(argv[4], nullptr, 10) : 6;
    bool paced = argc > 5;
    constexpr int kSizeUnread = 9, kSizeBuffer = 10;  // klogctl's actions
    const int half_ring = paced ? klogctl(kSizeBuffer, nullptr, 0) / 2 : 0;
    if (count < 0 || strlen(prefix) > 8 || level < 0 || level > 7) {
        fprintf(stderr, "kmsgburst: COUNT >= 0, PREFIX of 8 characters at most, LEVEL 0 to 7\n");
        return 2;
    }
    // Without the kernel's limit on a burst through one open (a write of "on" to its switch,
    // where it has one), one open takes every record, as fast as the kernel takes them.
    UniqueFd limit(retry_eintr(
        [] { return open("/proc/sys/kernel/printk_devkmsg", O_WRONLY | O_CLOEXEC); }));
    bool unlimited = limit.ok() && retry_eintr([&] { return write(limit.get(), "on\n", 3); }) == 3;
    UniqueFd fd;
    for (long i = first; i < first + count; i++) {
        if (!fd.ok() || !unlimited)
            fd.reset(retry_eintr([] { return open("/dev/kmsg", O_WRONLY | O_CLOEXEC); }));
        if (!fd.ok()) {
            fprintf(stderr, "kmsgburst: /dev/kmsg: %s\n", strerror(errno));
            return 1;
        }
        for (int waited_ms = 0; paced && waited_ms < 10000 &&
                                klogctl(kSizeUnread, nullptr, 0) > half_ring;
             waited_ms++) {
            timespec ms{0, 1000000};
            nanosleep(&ms, nullptr);
        }
        char record[48];
        int n = snprintf(record, sizeof record, "<%ld>%s%06ld (kmsgburst)\n", level, prefix, i);
        // One write is one record.
        if (retry_eintr([&] { return write(fd.get(), record, static_cast<size_t>(n)); }) != n) {
            fprintf(stderr, "kmsgburst: write: %s\n", strerror(errno));
            return 1;
        }
    }
    return 0;
}
