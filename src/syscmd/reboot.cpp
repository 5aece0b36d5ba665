#include "syscmd/reboot.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

void usage(void) {
    puts("usage: reboot [parameter]");
    puts("ex. Poweroff: \"reboot poweroff\" or \"reboot -p\"");
    puts("ex. Reboot to pavix mode: \"reboot oem-42\"");
    puts("ex. Reboot to fastboot mode: \"reboot bootloader\"");
}

}  // namespace

int cmd_reboot(int argc, char** argv) {
    if (argc >= 3) {
        usage();
        return 0;
    }
    // Whatever the station wrote must be on the flash before the handset goes down.
    sync();
    int rc;
    if (argc == 2) {
        const char* word = argv[1];
        if (strcmp(word, "help") == 0 || strcmp(word, "-h") == 0) {
            usage();
            return 0;
        }
        if (strcmp(word, "poweroff") == 0 || strcmp(word, "-p") == 0)
            rc = plat_reboot(kRebootPowerOff, nullptr);
        else
            // Any other word is the restart command for the kernel and the boot loader
            // ("bootloader", "oem-42", ...); the boot loader decides what it means.
            rc = plat_reboot(kRebootRestart2, word);
    } else {
        rc = plat_reboot(kRebootRestart, nullptr);
    }
    int err = errno;
    if (rc < 0) {
        perror("reboot");
        errno = err;  // the loop's error line names the refusal, not whatever perror left
        return -1;
    }
    printf("Reboot failed! (%s)\n", strerror(err));
    return 0;
}
