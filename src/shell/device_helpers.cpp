/*
 * Waits for modem device nodes, switches terminals between line and raw mode, and finds a marker
 * at the start of a line in input that comes in pieces. A modem wait goes from the type's table
 * row, through the status check if the row asks for it, to repeated opens of the row's node. Both
 * mode setters start from the terminal's current settings and share one helper that applies them.
 * The marker search carries its progress between calls in the caller's position.
 */
#include "shell/device_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"
#include "platform/platform.h"

namespace {

constexpr const char* kMdm9kStatus = "/proc/mdm9k_status";
constexpr int kMdm9kTries = 20;
constexpr unsigned kDeviceRetrySeconds = 5;
constexpr unsigned kOpenRetrySeconds = 2;
constexpr int kOpenAttempts = 5;

struct ModemRow {
    ModemType type;
    const char* word;  // the argument word, also the label printed while waiting
    const char* node;  // control node that shows the attachment is up
    bool check_mdm9k;
};

// Searched by word and by type, so each must stay unique: the first match wins.
constexpr ModemRow kModemRows[] = {
    {ModemType::kModem, "modem", "/dev/smd0", false},
    {ModemType::kLte, "lte", "/dev/sdioctl0", false},
    {ModemType::k9x15, "9x15", "/dev/ttyUSB1", true},
    {ModemType::kQsc, "qsc", "/dev/smuxctl11", false},
};

const ModemRow* modem_row(ModemType type) {
    for (const ModemRow& row : kModemRows)
        if (row.type == type) return &row;
    return nullptr;
}

int open_device(const char* path, int flags) {
    return open_terminal(path, flags);
}

int apply_mode(int fd, const termios& t, PendingInput pending) {
    // TCSANOW, not TCSADRAIN or TCSAFLUSH: a station that stopped reading must not stall the
    // switch. Input is discarded after the change, not before it as TCSAFLUSH does, so no byte
    // can slip in between and be taken in the old mode.
    if (tcsetattr(fd, TCSANOW, &t) < 0) return -1;
    // The flush result is not reported; 0 means that the mode was accepted.
    if (pending == PendingInput::kDiscard) tcflush(fd, TCIFLUSH);
    return 0;
}

}  // namespace

// For a null or unknown word *type is left untouched, so callers must check the result first.
int modem_type_from_word(const char* word, ModemType* type) {
    if (word == nullptr) return -1;
    for (const ModemRow& row : kModemRows) {
        if (strcmp(word, row.word) == 0) {
            *type = row.type;
            return 0;
        }
    }
    return -1;
}

const char* modem_type_word(ModemType type) {
    const ModemRow* row = modem_row(type);
    return row != nullptr ? row->word : "";
}

int wait_for_device(const char* label, const char* path, int tries) {
    if (label == nullptr || path == nullptr) {
        printf("[%s] ERR: dev name can not be NULL.", "wait_for_device");
        fflush(stdout);
        return -1;
    }
    // Counts failed opens, the first included: with tries 3 there are three opens and two pauses,
    // about 10 seconds in all. The opened descriptor serves only as proof and is closed on return.
    int failures = 0;
    UniqueFd fd(open_device(path, O_RDONLY));
    while (!fd.ok()) {
        failures++;
        if (tries != 0 && failures >= tries) return -1;
        if (failures == 1) printf("Wait for %s: ", label);
        plat_sleep(kDeviceRetrySeconds);
        fd.reset(open_device(path, O_RDONLY));
        printf(".");
        fflush(stdout);
    }
    if (failures > 0) printf("\n");
    return 0;
}

// A status file that cannot be opened ends the wait at once; only a file without a "1" uses up
// tries.
int wait_mdm9k_ready(int tries) {
    while (tries > 0) {
        UniqueFd fd(open_device(kMdm9kStatus, O_RDONLY));
        if (!fd.ok()) {
            printf("Can not to open %s(%s). Skip mdm9k check.\n", kMdm9kStatus, strerror(errno));
            fflush(stdout);
            return -1;
        }
        char buf[32] = {};
        ssize_t n = safe_read(fd.get(), buf, sizeof buf - 1);
        // Closed before the pause, so each round opens the file anew and reads it from the start.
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
    UniqueFd fd(open_device(kMdm9kStatus, O_RDONLY));
    return fd.ok() ? 1 : 0;
}

int wait_for_modem(ModemType type, int tries) {
    const ModemRow* row = modem_row(type);
    if (row == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (row->check_mdm9k && wait_mdm9k_ready(kMdm9kTries) < 0) return -1;
    return wait_for_device(row->word, row->node, tries);
}

int set_console_mode(int fd, PendingInput pending) {
    fflush(stdout);
    termios t;
    // Fetched first so that fields not assigned below, such as the control characters, keep their
    // values.
    if (tcgetattr(fd, &t) < 0) return -1;
    t.c_iflag = ICRNL;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    return apply_mode(fd, t, pending);
}

int set_raw_mode(int fd, PendingInput pending) {
    fflush(stdout);
    termios t;
    if (tcgetattr(fd, &t) < 0) return -1;
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_cflag = B115200 | CS8 | CREAD;
    t.c_lflag = 0;
    // A blocking read returns as soon as one byte is there, with no timeout.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return apply_mode(fd, t, pending);
}

void print_session_ok(void) {
    fflush(stdout);
    termios t;
    // ONLCR acts only while OPOST is on, so both must be set before the terminal can be left to
    // add the carriage return.
    const bool processed = tcgetattr(STDOUT_FILENO, &t) < 0 ||
                           ((t.c_oflag & OPOST) != 0 && (t.c_oflag & ONLCR) != 0);
    fputs(processed ? "[OK]\n" : "[OK]\r\n", stdout);
    fflush(stdout);
}

int open_with_retry(const char* path, int flags) {
    int fd = open_device(path, flags);
    // The first open counts as attempt 1, so there are at most five opens and four pauses. Nothing
    // runs after the last open, which leaves its errno for the caller.
    for (int attempts = 1; fd < 0 && attempts < kOpenAttempts; attempts++) {
        plat_sleep(kOpenRetrySeconds);
        printf("Retry opening %s\n", path);
        fflush(stdout);
        fd = open_device(path, flags);
    }
    return fd;
}

int match_end_marker(const char* marker, const char* data, size_t length, int* position) {
    const int marker_len = static_cast<int>(strlen(marker));
    bool other_seen = false;
    for (size_t i = 0; i < length; i++) {
        const char c = data[i];
        // A position at or past the marker's end (left by an earlier result of 1) compares
        // with nothing, so a NUL byte never walks past the marker.
        if (*position >= 0 && *position < marker_len && marker[*position] == c) {
            // With marker "end", the pieces "en" and "d" give -1 with position 2, then 0;
            // "ab\nend" in one piece gives 1. Bytes after the marker are not looked at.
            if (++*position == marker_len) return other_seen ? 1 : 0;
        } else if (c == '\r' || c == '\n') {
            *position = 0;
        } else {
            *position = -1;
            // Position -1 blocks matching until the next CR or LF, so "xend" does not count.
            other_seen = true;
        }
    }
    return -1;
}
