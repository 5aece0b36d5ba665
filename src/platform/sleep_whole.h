// What both backends of the seam share for their sleeps; not for use outside src/platform/.
#pragma once

#include <errno.h>
#include <time.h>

#include "platform/platform.h"

// Sleeps the whole time, across signals: a SIGCHLD or SIGALRM must not cut a retry pause
// short. A caller that wants a signal to end its wait uses plat_nanosleep.
inline int sleep_whole(timespec req) {
    timespec rem;
    while (nanosleep(&req, &rem) < 0) {
        if (errno != EINTR) return -1;
        req = rem;
    }
    return 0;
}
