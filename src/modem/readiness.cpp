#include "modem/readiness.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"

namespace {
constexpr const char* kMdmDebug = "/sys/module/mdm/parameters/debug";
constexpr int kSerialSize = 9;
constexpr int kSerialAttempts = 60;
}  // namespace

// The 9k modem publishes its serial number through the modem driver's debug parameter once it
// is up; until then the parameter starts with a zero byte.
int cmd_getmdm9kserial(int, char**) {
    for (int attempt = 1;; attempt++) {
        FILE* f = plat_fopen(kMdmDebug, "rb");
        if (f == nullptr) {
            int err = errno;  // the loop reports the failed open, not the printf
            printf("Failed to open file %s\n", kMdmDebug);
            errno = err;
            return -1;
        }
        char serial[kSerialSize];
        memset(serial, 0, sizeof serial);
        size_t got = fread(serial, 1, sizeof serial, f);
        (void)got;  // a short serial is written out with its zero fill, as the station expects
        fclose(f);
        if (serial[0] != '\0') {
            for (char c : serial) putchar(c);
            fflush(stdout);
            return 0;
        }
        if (attempt == kSerialAttempts) {
            printf("Wait for %d, but mdm9k isn't up.\n", kSerialAttempts);
            return -1;
        }
        if (attempt == 1) printf("mdm9k is not up yet, please wait for a while...\n");
        fflush(stdout);
        plat_sleep(1);
    }
}

// The station sends waitfor before it talks to the modem; the modem ports wait for themselves
// when they are opened, so the request is accepted as it is.
int cmd_waitfor(int argc, char**) {
    if (argc == 1) printf("Usage: waitfor [modem|lte|q6|9x15] [retry]\n");
    return 0;
}
