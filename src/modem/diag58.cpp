#include "modem/diag58.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "common/io.h"
#include "common/properties.h"
#include "common/tty.h"
#include "common/unique_fd.h"
#include "modem/attachments.h"
#include "platform/platform.h"

namespace {

constexpr const char* kPort = "/dev/ttyUSB1";
constexpr const char* kPortBridge = "port-bridge";
constexpr const char* kEndMarker = "byebye";
// The command and its NUL: the modem has always been sent all 11 bytes.
constexpr char kAtCommand[] = "at@pavix?\r";
constexpr size_t kAtCommandSize = sizeof kAtCommand;
static_assert(kAtCommandSize == 11);
constexpr int kModemTries = 12;
constexpr size_t kResponseMax = 255;
constexpr size_t kConsoleMax = 256;
constexpr int kRetryMs = 5000;

bool holds(const char* data, size_t length, const char* text) {
    return memmem(data, length, text, strlen(text)) != nullptr;
}

const char* class_line(Diag58Class c) {
    switch (c) {
        case Diag58Class::kVendor: return "ZEL-defined Response";
        case Diag58Class::kNumericOk: return "OK 0";
        case Diag58Class::kOk: return "OK 1";
        case Diag58Class::kNumericError: return "ERROR 0";
        case Diag58Class::kError: return "ERROR 1";
        case Diag58Class::kOther: break;
    }
    return "";
}

enum class Console { kNothing, kRestart, kFailed };

// A failed console read is ignored, but the console is then left alone for a second (handset
// time) before it is looked at again, so a line whose reads keep failing cannot spin the
// processor. It is not given up: a hang-up can read as an error for a moment before it reads
// as end of file, and that end of file must still restart the handset.
constexpr long long kConsoleRestUs = 1000000;

struct ConsoleWatch {
    long long resting_until_us = 0;

    // The time-out for a poll that would wait `wait_ms` (negative: without limit), cut short
    // so a resting console is looked at again when its rest ends. Sets `*watched` to whether
    // the console is among the descriptors polled now.
    int timeout_ms(int wait_ms, bool* watched) const {
        const long long left_us = resting_until_us - plat_monotonic_us();
        *watched = left_us <= 0;
        if (*watched) return wait_ms;
        const int rest_ms = plat_poll_timeout_ms(static_cast<int>((left_us + 999) / 1000));
        return wait_ms < 0 || rest_ms < wait_ms ? rest_ms : wait_ms;
    }

    void failed() { resting_until_us = plat_monotonic_us() + kConsoleRestUs; }
};

// One console line: end of file or "byebye" restarts the handset, anything else is ignored.
Console console_line(int* position) {
    char buf[kConsoleMax];
    ssize_t n = safe_read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return Console::kRestart;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Console::kNothing : Console::kFailed;
    if (match_end_marker(kEndMarker, buf, static_cast<size_t>(n), position) == 0)
        return Console::kRestart;
    return Console::kNothing;
}

// The pause before the next try. The console is served meanwhile, so "byebye" restarts the
// handset at once even while the modem is being waited for.
enum class Pause { kGoOn, kRestart, kWaitFailed };
Pause pause_before_retry(ConsoleWatch* watch, int* position) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int total = plat_poll_timeout_ms(kRetryMs);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= total) return Pause::kGoOn;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        bool watched = false;
        const int timeout = watch->timeout_ms(static_cast<int>(total - spent), &watched);
        int ready = wait_ready(&p, watched ? 1 : 0, timeout, "diag58");
        if (ready < 0) return Pause::kWaitFailed;
        if (ready == 0 || !watched) continue;
        Console c = console_line(position);
        if (c == Console::kRestart) return Pause::kRestart;
        if (c == Console::kFailed) watch->failed();
    }
}

// A wait that fails for good ends the dialogue as the other failures do: the port given back
// to its service, the loop's error line naming the cause.
int wait_failed(int port) {
    int err = errno;
    close(port);
    property_set("ctl.start", kPortBridge);
    errno = err;
    return -1;
}

void send_at(int port) { write_full(port, kAtCommand, kAtCommandSize); }

int restart(int port) {
    fflush(stdout);
    // As the reboot command does: logs on their way to storage are kept.
    sync();
    int r = plat_reboot(kRebootRestart, nullptr);
    int err = errno;
    printf("reboot ret = %d\n", r);
    fflush(stdout);
    if (r < 0) {
        errno = err;
        perror("reboot");
    }
    if (port >= 0) close(port);
    errno = err;
    return r;
}

}  // namespace

Diag58Class diag58_classify(const char* resp, size_t length) {
    if (length > 0 && (resp[0] == '+' || resp[0] == '$')) return Diag58Class::kVendor;
    if (holds(resp, length, "0\r")) return Diag58Class::kNumericOk;
    if (holds(resp, length, "OK\r\n")) return Diag58Class::kOk;
    if (holds(resp, length, "4\r")) return Diag58Class::kNumericError;
    if (holds(resp, length, "ERROR\r\n")) return Diag58Class::kError;
    return Diag58Class::kOther;
}

int cmd_diag58(int, char**) {
    const bool mdm9k = has_mdm9k() == 1;
    property_set("ctl.stop", kPortBridge);
    printf("Enter diag58 mode\nWaiting modem ready\n");
    if (mdm9k && wait_for_modem(ModemType::k9x15, kModemTries) < 0) {
        int err = errno;
        printf("Wait 9k modem timeout!\n");
        fflush(stdout);
        property_set("ctl.start", kPortBridge);
        errno = err;
        return -1;
    }
    fprintf(stderr, "Modem ready\n");
    int port = -1;
    if (mdm9k) {
        port = open_modem_port(kPort, O_RDWR | O_NOCTTY);
        if (port < 0) {
            int err = errno;
            property_set("ctl.start", kPortBridge);
            errno = err;
            return -1;
        }
        // Only what arrives after the request answers it: an "OK" left over from an earlier
        // session must not restart the handset.
        set_raw_mode(port, PendingInput::kDiscard);
    }
    printf("[OK]\n");
    fflush(stdout);
    if (!mdm9k) return restart(port);

    if (write_full(port, kAtCommand, kAtCommandSize) < 0) printf("write 9k error = %s\n", strerror(errno));
    fflush(stdout);

    int position = 0;
    ConsoleWatch watch;
    for (;;) {
        pollfd fds[2] = {{port, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        bool console_watched = false;
        const int timeout = watch.timeout_ms(-1, &console_watched);
        const int ready = wait_ready(fds, console_watched ? 2 : 1, timeout, "diag58");
        if (ready < 0) return wait_failed(port);
        if (ready == 0) continue;  // interrupted, or the console's rest ended

        if (fds[0].revents != 0) {
            char resp[kResponseMax + 1];
            ssize_t n = safe_read(port, resp, kResponseMax);
            // Nothing read (end of file or an error) is an empty answer, never a length.
            const size_t length = n > 0 ? static_cast<size_t>(n) : 0;
            resp[length] = '\0';
            printf("resp len = %d, ", static_cast<int>(n));
            for (size_t i = 0; i < length; i++) printf("%02x ", static_cast<unsigned char>(resp[i]));
            printf("->  %s\n", resp);
            Diag58Class c = diag58_classify(resp, length);
            if (c == Diag58Class::kNumericOk || c == Diag58Class::kOk) {
                printf("%s\n", class_line(c));
                return restart(port);
            }
            if (c == Diag58Class::kOther)
                printf("Other case [%s]\n", resp);
            else
                printf("%s\n", class_line(c));
            fflush(stdout);
            const Pause pause = pause_before_retry(&watch, &position);
            if (pause == Pause::kRestart) return restart(port);
            if (pause == Pause::kWaitFailed) return wait_failed(port);
            send_at(port);
            printf("\nRetry\n");
            fflush(stdout);
            // The pause may have read the console line this poll saw: look again rather
            // than wait in a read for a line that may never come while the modem answers.
            continue;
        }

        if (console_watched && fds[1].revents != 0) {
            Console c = console_line(&position);
            if (c == Console::kRestart) return restart(port);
            if (c == Console::kFailed) watch.failed();
        }
    }
}
