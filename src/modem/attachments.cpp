#include "modem/attachments.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "common/io.h"
#include "common/tty.h"
#include "common/unique_fd.h"
#include "platform/platform.h"

namespace {

constexpr const char* kMdm9kStatus = "/proc/mdm9k_status";
constexpr int kMdm9kTries = 20;
constexpr unsigned kDeviceRetrySeconds = 5;

constexpr auto& kAttachments = kModemAttachments;

const ModemAttachment* attachment(ModemType type) {
    for (const ModemAttachment& row : kAttachments)
        if (row.type == type) return &row;
    return nullptr;
}

}  // namespace

const ModemAttachment* pick_attachment(int argc, char** argv) {
    if (argc < 2) return &kAttachments[0];
    if (argv[1] == nullptr) return nullptr;
    // Starts at 1, so the default row is reached only by giving no argument; its own word yields
    // nullptr like an unknown one.
    for (size_t i = 1; i < sizeof kAttachments / sizeof kAttachments[0]; i++)
        if (strcmp(argv[1], kAttachments[i].word) == 0) return &kAttachments[i];
    return nullptr;
}

int wait_for_device(const char* label, const char* path, int tries) {
    if (label == nullptr || path == nullptr) {
        printf("[%s] ERR: dev name can not be NULL.", "wait_for_device");
        fflush(stdout);
        return -1;
    }
    int failures = 0;
    UniqueFd fd(open_terminal(path, O_RDONLY));
    while (!fd.ok()) {
        failures++;
        // tries counts opens, and 0 means no limit. With 12, the twelfth failure returns before
        // sleeping, after 11 pauses of 5 seconds, so about 55 seconds in all.
        if (tries != 0 && failures >= tries) return -1;
        if (failures == 1) printf("Wait for %s: ", label);
        plat_sleep(kDeviceRetrySeconds);
        fd.reset(open_terminal(path, O_RDONLY));
        printf(".");
        fflush(stdout);
    }
    if (failures > 0) printf("\n");
    return 0;
}

int wait_mdm9k_ready(int tries) {
    while (tries > 0) {
        // Opened anew on each pass, so the read starts at the beginning of the status. One failed
        // open ends the wait, whereas an empty or failed read only costs a try.
        UniqueFd fd(open_terminal(kMdm9kStatus, O_RDONLY));
        if (!fd.ok()) {
            printf("Can not to open %s(%s). Skip mdm9k check.\n", kMdm9kStatus, strerror(errno));
            fflush(stdout);
            return -1;
        }
        char buf[32] = {};
        ssize_t n = safe_read(fd.get(), buf, sizeof buf - 1);
        fd.reset();
        if (n > 0 && memchr(buf, '1', static_cast<size_t>(n)) != nullptr) return 0;
        plat_sleep(1);
        tries--;
    }
    printf("Check mdm9k_status timeout.\n");
    fflush(stdout);
    return -1;
}

int has_mdm9k(void) {
    UniqueFd fd(open_terminal(kMdm9kStatus, O_RDONLY));
    return fd.ok() ? 1 : 0;
}

int open_modem_port(const char* path, int flags) {
    int fd = open_with_retry(path, flags);
    if (fd < 0) {
        // printf and fflush may overwrite errno, so the reason of the failed open is kept for the
        // caller.
        int err = errno;
        printf("open %s fail\n", path);
        fflush(stdout);
        errno = err;
    }
    return fd;
}

int wait_for_modem(ModemType type, int tries) {
    const ModemAttachment* row = attachment(type);
    if (row == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (row->check_mdm9k && wait_mdm9k_ready(kMdm9kTries) < 0) return -1;
    return wait_for_device(row->word, row->ready_node, tries);
}
