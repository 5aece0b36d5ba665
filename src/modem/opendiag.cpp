#include "modem/opendiag.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/io.h"
#include "common/tty.h"
#include "common/unique_fd.h"
#include "modem/attachments.h"
#include "modem/diag_request.h"
#include "modem/relay.h"
#include "platform/platform.h"
#include "common/log_batch.h"

namespace {

constexpr const char* kEndMarker = "closediag";
constexpr size_t kReaderBuffer = 65536;
constexpr unsigned kReaderWakeSeconds = 2;
constexpr unsigned long kDiagIoctlLoggingMode = 7;
constexpr unsigned long kDiagMemoryDeviceMode = 2;
constexpr size_t kHexLimit = 32;

std::atomic<bool> diag_reader_stop{false};

// What the command and its reader share besides the device and the stop flag.
struct ReaderContext {
    int fd;
    sem_t ready;  // posted by the reader once SIGALRM has its handler: the signal is safe
    sem_t go;     // posted once the console is raw and "[OK]" is out, or to end the reader
    struct sigaction old_alarm;
    bool alarm_installed;
};

void on_alarm(int) {}

uint32_t packet_type(const unsigned char* p, size_t length) {
    unsigned char word[kDiagTypeSize] = {};
    memcpy(word, p, length < kDiagTypeSize ? length : kDiagTypeSize);
    return static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
           static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
}

// The device's packets to the console. The reader waits in ppoll, the only place where it
// takes SIGALRM: the process's alarm, and the command's own signal at the end, then end the
// wait at once whatever the device does with a blocked read, and no signal can slip in
// between the look at the stop flag and the wait. The wait is also bounded by the same two
// seconds, so the stop flag is seen even if no signal comes.
void* diag_reader(void* arg) {
    ReaderContext* ctx = static_cast<ReaderContext*>(arg);
    struct sigaction sa{};
    sa.sa_handler = on_alarm;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ctx->alarm_installed = sigaction(SIGALRM, &sa, &ctx->old_alarm) == 0;

    sigset_t alarm_set, waiting;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_set, &waiting);
    sigdelset(&waiting, SIGALRM);
    sem_post(&ctx->ready);

    // Nothing reaches the console before the command has put it into raw mode and said "[OK]".
    while (sem_wait(&ctx->go) < 0 && errno == EINTR) {
    }

    unsigned char buf[kReaderBuffer];
    while (!diag_reader_stop.load()) {
        plat_alarm(kReaderWakeSeconds);
        int ms = plat_poll_timeout_ms(static_cast<int>(kReaderWakeSeconds * 1000));
        timespec bound{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
        pollfd p{ctx->fd, POLLIN, 0};
        int ready = ppoll(&p, 1, &bound, &waiting);
        if (ready <= 0) {
            if (ready == 0 || errno == EINTR) continue;  // look at the stop flag, wait again
            fprintf(stderr, "read fail in thread n=%d\n", ready);
            break;
        }
        ssize_t n = read(ctx->fd, buf, sizeof buf);
        if (n < 0) {
            if (read_again_later(errno)) continue;
            fprintf(stderr, "read fail in thread n=%d\n", static_cast<int>(n));
            break;
        }
        if (n == 0) {
            // An empty packet is skipped; end of file with the device hung up would come
            // back at once for ever, so it ends the reader as a failed read does.
            if (p.revents & (POLLHUP | POLLERR)) {
                fprintf(stderr, "read fail in thread n=%d\n", 0);
                break;
            }
            continue;
        }
        const size_t length = static_cast<size_t>(n);
        const uint32_t type = packet_type(buf, length);
        ssize_t written = 0;
        if (length >= kDiagTypeSize && type == kDiagTypeRequest)
            written = write_waiting(STDOUT_FILENO, buf + kDiagTypeSize, length - kDiagTypeSize);
        fprintf(stderr, "read %d bytes from diag, type = %d, write %d bytes\n", static_cast<int>(n),
                static_cast<int>(type), static_cast<int>(written));
    }
    return nullptr;
}

// After the reader is joined: no alarm stays armed, one that fired late is taken here rather
// than by whoever runs next, and SIGALRM gets its earlier action back.
void settle_alarm(ReaderContext* ctx) {
    plat_alarm(0);
    sigset_t alarm_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    timespec none{0, 0};
    while (sigtimedwait(&alarm_set, nullptr, &none) == SIGALRM) {
    }
    if (ctx->alarm_installed) sigaction(SIGALRM, &ctx->old_alarm, nullptr);
}

void stop_reader(pthread_t reader, bool started, ReaderContext* ctx) {
    diag_reader_stop.store(true);
    if (!started) return;
    sem_post(&ctx->go);
    // Ends the reader's wait at once rather than at the next alarm.
    if (ctx->alarm_installed) pthread_kill(reader, SIGALRM);
    pthread_join(reader, nullptr);
    settle_alarm(ctx);
}

// Console input to the device, one complete request per write. Returns 0 at an end
// condition, -1 with errno when the wait failed.
int relay(int dev, const char* dev_path) {
    bool stuck = false;  // a device that stopped reading: see far_end_write
    DiagRequest req;
    diag_request_init(&req);
    int position = 0;
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = wait_ready(&p, 1, -1, "opendiag");
        if (ready < 0) return -1;
        if (ready == 0) continue;

        size_t room;
        unsigned char* tail = diag_request_tail(&req, &room);
        ssize_t n = safe_read(STDIN_FILENO, tail, room);
        LogBatch log;
        log_add(&log, "read len = %d\n", static_cast<int>(n));
        if (n <= 0) {
            log_flush(&log);
            if (n < 0 && read_again_later(errno)) continue;
            return 0;  // end of file, or the console is gone: back to the loop
        }
        const size_t length = static_cast<size_t>(n);
        if (match_end_marker(kEndMarker, reinterpret_cast<const char*>(tail), length, &position) ==
            0) {
            log_flush(&log);
            return 0;
        }
        char dump[kHexLimit * 4 + 16];
        format_hex_dump(dump, sizeof dump, tail, length, kHexLimit);
        DiagStep step = diag_request_add(&req, length);
        log_add(&log, "read %d/%d bytes from input\n", static_cast<int>(n),
                static_cast<int>(req.count));
        log_add(&log, "%s", dump);
        if (step == DiagStep::kQuit) {
            log_flush(&log);
            return 0;
        }
        if (step == DiagStep::kCollected) {
            // The lines about the request are in the log before it goes out: whatever happens
            // to the service once the device has it (a SIGTERM), they are not lost.
            log_flush(&log);
            // Every complete request goes to the device at once, one write each, however many
            // one read brought: none waits behind another or is lost when more keeps coming.
            const unsigned char* data;
            size_t size;
            while (diag_request_next(&req, &data, &size)) {
                ssize_t w = far_end_write("opendiag", dev, dev_path, &stuck, data, size);
                if (w != static_cast<ssize_t>(size))
                    log_add(&log, "Bad r=%d %s\n", static_cast<int>(w), strerror(errno));
            }
            step = diag_request_finish(&req);
        }
        switch (step) {
            case DiagStep::kPending:
                log_add(&log, "Request not complete, [%d] = %x\n", static_cast<int>(req.count - 1),
                        req.buf[kDiagTypeSize + req.count - 1]);
                break;
            case DiagStep::kOverflow:
                // The rest of it is skipped up to its frame end rather than sent as a request
                // of its own or left to the command loop as command lines.
                log_add(&log, "Request longer than %d bytes dropped\n",
                        static_cast<int>(kDiagRequestMax));
                break;
            case DiagStep::kSkipped:
                log_add(&log, "Skipped %d bytes of a dropped request\n", static_cast<int>(n));
                break;
            default:
                break;
        }
        log_flush(&log);
    }
}

}  // namespace

void log_hex_dump(const unsigned char* data, size_t length, size_t limit) {
    // One line of 32 at a time, so a limit above the relay's own is dumped whole as well.
    size_t shown = length;
    if (limit < SIZE_MAX - 1 && shown > limit + 2) shown = limit + 2;
    char text[kHexLimit * 4 + 16];
    size_t off = 0;
    do {
        size_t n = shown - off < kHexLimit ? shown - off : kHexLimit;
        size_t len = format_hex_dump(text, sizeof text, data + off, n, kHexLimit);
        write_full(STDERR_FILENO, text, len);
        off += n;
    } while (off < shown);
}

int cmd_opendiag(int argc, char** argv) {
    const ModemAttachment* dev_row = pick_attachment(argc, argv);
    if (dev_row == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (dev_row->diag_tries > 0 && wait_for_modem(dev_row->type, dev_row->diag_tries) < 0) {
        int err = errno;
        fputs(dev_row->diag_timeout_line, stderr);
        fflush(stderr);
        errno = err;
        return -1;
    }
    fprintf(stderr, "dev = %s\n", dev_row->diag_path);
    UniqueFd dev(open_modem_port(dev_row->diag_path, O_RDWR));
    if (!dev.ok()) return -1;
    int r = plat_diag_ioctl(dev.get(), kDiagIoctlLoggingMode, kDiagMemoryDeviceMode);
    fprintf(stderr, "ioctl return %d\n", r);
    // A device that stops reading must not hold the relay in a write (far_end_write waits for
    // it, but not for ever); the reader reads only what its wait says is there.
    int fl = fcntl(dev.get(), F_GETFL);
    if (fl >= 0) fcntl(dev.get(), F_SETFL, fl | O_NONBLOCK);

    ReaderContext ctx{};
    ctx.fd = dev.get();
    sem_init(&ctx.ready, 0, 0);
    sem_init(&ctx.go, 0, 0);
    diag_reader_stop.store(false);
    // Created before this thread blocks SIGALRM, so the reader is where the alarm goes.
    pthread_t reader{};
    bool started = pthread_create(&reader, nullptr, diag_reader, &ctx) == 0;
    if (!started) fprintf(stderr, "pthread_create fail\n");
    // Until the reader has its handler, a SIGALRM (the alarm, or ours at the end) would end
    // the whole service.
    while (started && sem_wait(&ctx.ready) < 0 && errno == EINTR) {
    }

    sigset_t alarm_set, old_mask;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    int e = pthread_sigmask(SIG_BLOCK, &alarm_set, &old_mask);
    if (e != 0) {
        fprintf(stderr, "sigmask fail %d, %s\n", e, strerror(e));
        stop_reader(reader, started, &ctx);
        sem_destroy(&ctx.ready);
        sem_destroy(&ctx.go);
        errno = e;
        return -1;
    }

    int result;
    {
        // Raw before "[OK]": requests sent behind it reach the device untouched; what came
        // before it is no part of the session. The guard gives the console its line mode back
        // once the reader is joined, discarding what is pending, which was meant for the
        // device and is never a command line.
        RawConsole console;
        set_raw_mode(dev.get(), PendingInput::kKeep);  // no terminal: left as it is
        fflush(stdout);
        printf("[OK]\n");
        fflush(stdout);
        if (started) sem_post(&ctx.go);

        result = relay(dev.get(), dev_row->diag_path);

        int err = errno;
        stop_reader(reader, started, &ctx);
        sem_destroy(&ctx.ready);
        sem_destroy(&ctx.go);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        errno = err;
    }
    fflush(stdout);
    return result;
}
