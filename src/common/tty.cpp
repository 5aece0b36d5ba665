#include "common/tty.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/io.h"
#include "platform/platform.h"

namespace {

constexpr unsigned kOpenRetrySeconds = 2;
constexpr int kOpenAttempts = 5;

int apply_mode(int fd, const termios& t, PendingInput pending) {
    // TCSANOW, not TCSADRAIN or TCSAFLUSH: a station that stopped reading must not stall the
    // switch. Input is discarded after the change, not before it as TCSAFLUSH does, so no byte
    // can slip in between and be taken in the old mode.
    if (tcsetattr(fd, TCSANOW, &t) < 0) return -1;
    if (pending == PendingInput::kDiscard) tcflush(fd, TCIFLUSH);
    return 0;
}

}  // namespace

int set_console_mode(int fd, PendingInput pending) {
    fflush(stdout);
    termios t;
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
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return apply_mode(fd, t, pending);
}

RawConsole::RawConsole() {
    set_raw_mode(STDIN_FILENO, PendingInput::kDiscard);
    set_raw_mode(STDOUT_FILENO, PendingInput::kKeep);
}

RawConsole::~RawConsole() {
    int saved = errno;  // the session's result keeps its cause
    set_console_mode(STDIN_FILENO, PendingInput::kDiscard);
    errno = saved;
}

int set_uart_mode(int fd, UartStep* failed) {
    *failed = UartStep::kNone;
    tcflush(fd, TCIOFLUSH);
    termios t;
    if (tcgetattr(fd, &t) < 0) {
        *failed = UartStep::kGet;
        return -1;
    }
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CLOCAL | CRTSCTS;
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        *failed = UartStep::kSet;
        return -1;
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CBAUDEX);
    t.c_cflag |= B115200;
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        *failed = UartStep::kSpeed;
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return 0;
}

int open_with_retry(const char* path, int flags) {
    int fd = open_terminal(path, flags);
    for (int attempts = 1; fd < 0 && attempts < kOpenAttempts; attempts++) {
        plat_sleep(kOpenRetrySeconds);
        printf("Retry opening %s\n", path);
        fflush(stdout);
        fd = open_terminal(path, flags);
    }
    return fd;
}

int match_end_marker(const char* marker, const char* data, size_t length, int* position) {
    const int marker_len = static_cast<int>(strlen(marker));
    bool other_seen = false;
    for (size_t i = 0; i < length; i++) {
        if (*position < 0) {
            // Inside a line that cannot hold the marker: only the next line break matters, so
            // a relay's stream is not looked at byte by byte.
            const void* cr = memchr(data + i, '\r', length - i);
            const void* lf = memchr(data + i, '\n', cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - (data + i)) : length - i);
            const char* brk = static_cast<const char*>(lf != nullptr ? lf : cr);
            if (brk == nullptr) return -1;
            const size_t at = static_cast<size_t>(brk - data);
            if (at > i) other_seen = true;
            i = at;
        }
        const char c = data[i];
        // A position at or past the marker's end (left by an earlier result of 1) compares
        // with nothing, so a NUL byte never walks past the marker.
        if (*position >= 0 && *position < marker_len && marker[*position] == c) {
            if (++*position == marker_len) return other_seen ? 1 : 0;
        } else if (c == '\r' || c == '\n') {
            *position = 0;
        } else {
            *position = -1;
            other_seen = true;
        }
    }
    return -1;
}
