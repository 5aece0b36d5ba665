// Numbered records in the kernel's own log, for the machine's log cases and figures.
// A record written to /dev/kmsg carries the user facility, so /proc/kmsg hands it out as
// "<14>..." and a reader that takes kernel records only (facility 0, "<6>...") would never
// see it. The kernel logs every write to /proc/sys/vm/drop_caches at level 6 with the
// writer's command name, which a process may set: each write here, under the name
// PREFIX%06d, is one numbered kernel record.
//   kmsgburst COUNT [PREFIX] [FIRST]
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: kmsgburst COUNT [PREFIX] [FIRST]\n");
        return 2;
    }
    long count = strtol(argv[1], nullptr, 10);
    const char* prefix = argc > 2 ? argv[2] : "kl";
    long first = argc > 3 ? strtol(argv[3], nullptr, 10) : 0;
    if (count < 0 || strlen(prefix) > 8) {
        fprintf(stderr, "kmsgburst: COUNT >= 0, PREFIX of 8 characters at most\n");
        return 2;
    }
    UniqueFd fd(retry_eintr([] { return open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC); }));
    if (!fd.ok()) {
        fprintf(stderr, "kmsgburst: /proc/sys/vm/drop_caches: %s\n", strerror(errno));
        return 1;
    }
    for (long i = first; i < first + count; i++) {
        char name[16];
        snprintf(name, sizeof name, "%s%06ld", prefix, i);
        prctl(PR_SET_NAME, name, 0, 0, 0);
        // 1: the page cache only, the cheapest; the value is logged, not the effect.
        if (pwrite(fd.get(), "1", 1, 0) != 1) {
            fprintf(stderr, "kmsgburst: write: %s\n", strerror(errno));
            return 1;
        }
    }
    return 0;
}
