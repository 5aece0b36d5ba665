/*
 * Plays the Wi-Fi driver for requests that arrive over a local socket. A background thread takes
 * one connection at a time, reads one request from it, lets handle() answer from a single global
 * state and sends the buffer back. Starting fills that state before the thread exists; stopping
 * wakes the thread through a pipe and joins it before closing the descriptors. Meanwhile the
 * request switch and the setters at the end share the band and the counters under one mutex.
 * handle() logs a request before judging it, so the ones it refuses are recorded too.
 */
#include "sim/wl_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "sim/device_io.h"
#include "sim/events.h"
#include "sim/wl_protocol.h"

namespace {

// The driver's command numbers, as the EMAPI server sends them.
enum : uint32_t {
    kGetMagic = 0,
    kGetVersion = 1,
    kUp = 2,
    kDown = 3,
    kSetChannel = 30,
    kFreqAccuracy = 92,
    kCarrierSuppress = 93,
    kSetScanSuppress = 116,
    kGetBand = 141,
    kSetBand = 142,
    kOut = 163,
    kGetVar = 262,
    kSetVar = 263,
};

// Named variables that hold one 32-bit little-endian int.
constexpr const char* kIntVariables[] = {
    "mpc",     "qtxpower", "nrate",   "mimo_bw_cap",  "mimo_txbw", "chanspec", "2g_rate",
    "5g_rate", "a_rate",   "bg_rate", "phy_forcecal", "txchain",   "rxchain",
};
constexpr int kIntVariableCount = static_cast<int>(sizeof kIntVariables / sizeof kIntVariables[0]);

// The fields a start sets up once (root, version_text, config, started) do not change while the
// thread runs, so they may be read without the lock.
struct Driver {
    // Guards what the setters can change from another thread during a request: band, counters and
    // counters_version.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    char root[PATH_MAX] = {};
    char version_text[512] = {};
    SimWlConfig config;
    int listen_fd = -1;
    // The thread polls end 0 and sim_wl_stop writes to end 1; -1 marks a closed end.
    int stop_pipe[2] = {-1, -1};
    pthread_t thread{};
    bool running = false;
    // The radio's state as the requests left it.
    int32_t band = 2;
    int32_t channel = 0;
    bool up = false;
    // ints[i] is the value of kIntVariables[i], so a name added to that list gets its slot here by
    // itself.
    uint32_t ints[kIntVariableCount] = {};
    // Word 0 is not answered from here: each read builds it from the version and the record size.
    uint32_t counters[kSimWlCounterWords] = {};
    unsigned counters_version = 7;
    timespec started{};
};

Driver g_driver;

// Each byte is widened before its shift, so a high top byte cannot overflow a signed int. Bytes 02
// 01 00 00 give 258 on a host of either byte order.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int int_variable_index(const char* name) {
    for (int i = 0; i < kIntVariableCount; i++)
        if (strcmp(name, kIntVariables[i]) == 0) return i;
    return -1;
}

// A request made to fail: sim/fail/wl (every request), sim/fail/wl.CMD (one command number)
// or sim/fail/wl.VARIABLE (one named variable). The file may hold the errno.
int forced_error(const char* root, uint32_t cmd, const char* variable) {
    // The widest switch is looked up first, so its errno wins when several are present. A number
    // of zero or less becomes EPERM, because returning 0 would mean that no failure was asked for.
    long err;
    char name[96];
    if (sim_control_number(root, "fail/wl", EPERM, &err))
        return err > 0 ? static_cast<int>(err) : EPERM;
    snprintf(name, sizeof name, "fail/wl.%u", cmd);
    if (sim_control_number(root, name, EPERM, &err)) return err > 0 ? static_cast<int>(err) : EPERM;
    // The variable's name comes from the request and becomes part of a file name, so one with a
    // slash, or a bare dot name, is not looked up.
    if (variable != nullptr && variable[0] != '\0' && strchr(variable, '/') == nullptr &&
        strcmp(variable, ".") != 0 && strcmp(variable, "..") != 0) {
        snprintf(name, sizeof name, "fail/wl.%s", variable);
        if (sim_control_number(root, name, EPERM, &err))
            return err > 0 ? static_cast<int>(err) : EPERM;
    }
    return 0;
}

void format_mac(char* out, size_t size, const uint8_t* mac) {
    snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
}

// The value of a set variable, decoded for events.log.
void decode_variable(char* out, size_t size, const char* name, const uint8_t* value, size_t n) {
    // A value too short for its form leaves the text empty. Every form starts with a blank,
    // because the event line joins it straight to the name.
    out[0] = '\0';
    if (strcmp(name, "pkteng") == 0 && n >= 29) {
        // The address follows four 32-bit words and one more byte, so it takes bytes 17 to 22.
        char dest[24];
        format_mac(dest, sizeof dest, value + 17);
        snprintf(out, size, " mode=%u delay=%u nframes=%u length=%u dest=%s", le32(value),
                 le32(value + 4), le32(value + 8), le32(value + 12), dest);
    } else if (strcmp(name, "country") == 0 && n >= 12) {
        // The precision stops each text at four bytes, as a full field has no terminator.
        snprintf(out, size, " %.4s %d %.4s", reinterpret_cast<const char*>(value),
                 static_cast<int32_t>(le32(value + 4)), reinterpret_cast<const char*>(value + 8));
    } else if (strcmp(name, "cur_etheraddr") == 0 && n >= 6) {
        out[0] = ' ';
        format_mac(out + 1, size - 1, value);
    } else if (n >= 4) {
        snprintf(out, size, " %u", le32(value));
    }
}

// One request: buf holds len bytes, in and out. Returns the errno of the answer, or 0.
int handle(Driver* d, const SimWlRequest& req, uint8_t* buf) {
    const uint32_t len = req.len;
    const bool set = req.set != 0;
    char variable[64] = {};
    char decoded[160] = {};
    if ((req.cmd == kGetVar || req.cmd == kSetVar) && len > 0) {
        // The name ends at its NUL or, without one, at the end of the buffer, and then there is no
        // value to decode. For "mpc" with a 4-byte value, len is 8, name_len is 3 and the value
        // starts at buf + 4.
        size_t name_len = strnlen(reinterpret_cast<char*>(buf), len);
        snprintf(variable, sizeof variable, "%.*s", static_cast<int>(name_len),
                 reinterpret_cast<char*>(buf));
        if (set && name_len < len)
            decode_variable(decoded, sizeof decoded, variable, buf + name_len + 1,
                            len - name_len - 1);
    } else if (set && len >= 4) {
        snprintf(decoded, sizeof decoded, " %d", static_cast<int32_t>(le32(buf)));
    }
    // Setting channel 6 logs "wl set 30 4 6"; setting mpc to 0 logs "wl set 263 8 mpc 0".
    sim_eventf(d->root, "wl %s %u %u%s%s%s", set ? "set" : "get", req.cmd, len,
               variable[0] ? " " : "", variable, decoded);

    if (strncmp(req.ifname, "wlan0", sizeof req.ifname) != 0) return ENODEV;
    // Checked before the switch, so a forced failure leaves the radio's state and the caller's
    // buffer untouched.
    if (int err = forced_error(d->root, req.cmd, variable)) return err;

    // From here on a case must set err and break, not return, or the mutex would stay locked.
    pthread_mutex_lock(&d->lock);
    int err = 0;
    switch (req.cmd) {
        case kGetMagic:
            if (len < 4)
                err = EINVAL;
            else
                put_le32(buf, d->config.magic);
            break;
        case kGetVersion:
            if (len < 4)
                err = EINVAL;
            else
                put_le32(buf, static_cast<uint32_t>(d->config.version));
            break;
        case kUp:
            d->up = true;
            break;
        case kDown:
            d->up = false;
            break;
        case kOut:
            d->up = false;
            break;
        case kSetChannel:
        case kSetBand:
        case kFreqAccuracy:
        case kCarrierSuppress:
        case kSetScanSuppress:
            if (len < 4) {
                err = EINVAL;
                break;
            }
            // Only the channel and the band are remembered; the other commands of this group just
            // need their four bytes.
            if (req.cmd == kSetChannel) d->channel = static_cast<int32_t>(le32(buf));
            if (req.cmd == kSetBand) d->band = static_cast<int32_t>(le32(buf));
            break;
        case kGetBand:
            if (len < 4)
                err = EINVAL;
            else
                put_le32(buf, static_cast<uint32_t>(d->band));
            break;
        case kSetVar: {
            // Counts the terminator, so the value of "mpc" starts at offset 4 and needs a request
            // of at least 8 bytes.
            const size_t name_len = strlen(variable) + 1;
            int i = int_variable_index(variable);
            if (i >= 0 && name_len + 4 <= len)
                d->ints[i] = le32(buf + name_len);
            else if (i < 0 && strcmp(variable, "pkteng") != 0 && strcmp(variable, "country") != 0 &&
                     strcmp(variable, "cur_etheraddr") != 0)
                err = EINVAL;  // the driver knows no such variable
            break;
        }
        case kGetVar: {
            int i = int_variable_index(variable);
            if (strcmp(variable, "ver") == 0) {
                // Clearing first and copying at most len - 1 bytes keeps the text terminated: a
                // request of 8 bytes gets 7 characters and a NUL.
                memset(buf, 0, len);
                memcpy(buf, d->version_text, strnlen(d->version_text, len > 0 ? len - 1 : 0));
            } else if (strcmp(variable, "counters") == 0) {
                uint32_t words[kSimWlCounterWords];
                // Growth is added to this copy only. Adding it to the stored words would count the
                // time since the start again at each read.
                memcpy(words, d->counters, sizeof words);
                if (d->config.live_counters) {
                    // Every counter moves at a pace of its own, like a radio's do.
                    timespec now;
                    clock_gettime(CLOCK_MONOTONIC, &now);
                    // Tenths of a second since the start. From 1.9 s to 3.2 s this is 20 - 7 = 13;
                    // the negative nanosecond part corrects the whole seconds.
                    uint32_t ticks =
                        static_cast<uint32_t>((now.tv_sec - d->started.tv_sec) * 10 +
                                              (now.tv_nsec - d->started.tv_nsec) / 100000000);
                    // The step per tick lies between 1 and 101, so no counter stands still: word 1
                    // grows by 38, word 3 by 11.
                    for (int k = 1; k < kSimWlCounterWords; k++)
                        words[k] += ticks * static_cast<uint32_t>((k * 37) % 101 + 1);
                }
                const uint32_t total = 4 * kSimWlCounterWords;
                // Version in the low half, record length in bytes in the high half: version 7 and
                // 1536 bytes give 0x06000007.
                words[0] = (d->counters_version & 0xFFFF) | (total & 0xFFFF) << 16;
                memset(buf, 0, len);
                // Only whole words that fit are written: a 10-byte request gets words 0 and 1, and
                // its last two bytes stay zero.
                for (int k = 0; k < kSimWlCounterWords && 4u * k + 4 <= len; k++)
                    put_le32(buf + 4 * k, words[k]);
            } else if (i >= 0 && len >= 4) {
                // The answer overwrites the name at the start of the buffer.
                put_le32(buf, d->ints[i]);
            } else {
                err = EINVAL;
            }
            break;
        }
        default:
            err = EINVAL;
    }
    pthread_mutex_unlock(&d->lock);
    return err;
}

void serve(Driver* d, int fd) {
    // One static buffer is enough because run() finishes a connection before it accepts the next;
    // serving in parallel would need one buffer each.
    static uint8_t message[sizeof(SimWlRequest) + kSimWlMaxLen];
    pollfd p{fd, POLLIN, 0};
    // A client that connects and sends nothing holds up the others, and a stop, for two seconds at
    // most.
    if (poll(&p, 1, 2000) <= 0) return;
    ssize_t n = recv(fd, message, sizeof message, 0);
    if (n < static_cast<ssize_t>(sizeof(SimWlRequest))) return;
    SimWlRequest req;
    memcpy(&req, message, sizeof req);
    uint8_t* buf = message + sizeof req;
    const size_t carried = static_cast<size_t>(n) - sizeof req;
    SimWlReply rep{};
    // The length must fit the buffer and be covered by bytes that really came, or handle() would
    // read leftovers of an earlier request. A refusal here answers with the header alone.
    if (req.len > kSimWlMaxLen || carried < req.len) {
        rep.error = EINVAL;
    } else {
        rep.error = handle(d, req, buf);
        rep.len = req.len;
    }
    iovec out[2] = {{&rep, sizeof rep}, {buf, rep.len}};
    msghdr msg{};
    msg.msg_iov = out;
    msg.msg_iovlen = rep.len > 0 ? 2 : 1;
    // If the client has gone, the send fails instead of raising SIGPIPE, which could end the whole
    // process.
    sendmsg(fd, &msg, MSG_NOSIGNAL);
}

void* run(void* arg) {
    Driver* d = static_cast<Driver*>(arg);
    for (;;) {
        pollfd p[2] = {{d->listen_fd, POLLIN, 0}, {d->stop_pipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The stop is looked at before the listener, so waiting connections cannot delay it.
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(d->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(d, fd);
        close(fd);
    }
    return nullptr;
}

}  // namespace

int sim_wl_start(const char* root, const SimWlConfig* config) {
    Driver* d = &g_driver;
    if (d->running) {
        errno = EBUSY;
        return -1;
    }
    snprintf(d->root, sizeof d->root, "%s", root);
    d->config = config != nullptr ? *config : SimWlConfig{};
    // Copied, so answering "ver" does not depend on the caller's string staying alive; longer text
    // is cut at 511 characters.
    snprintf(d->version_text, sizeof d->version_text, "%s",
             d->config.version_text != nullptr ? d->config.version_text : "");
    d->band = d->config.band;
    d->channel = 0;
    d->up = false;
    memset(d->ints, 0, sizeof d->ints);
    memset(d->counters, 0, sizeof d->counters);
    d->counters_version = d->config.counters_version;
    clock_gettime(CLOCK_MONOTONIC, &d->started);

    char socket_path[64];
    snprintf(socket_path, sizeof socket_path, "/%s", kSimWlSocket);
    d->listen_fd = sim_listen_unix(root, socket_path, 16);
    if (d->listen_fd < 0) return -1;
    if (pipe2(d->stop_pipe, O_CLOEXEC) < 0) {
        // close may change errno, and the caller needs the reason pipe2 failed.
        int saved = errno;
        close(d->listen_fd);
        d->listen_fd = -1;
        errno = saved;
        return -1;
    }
    int rc = pthread_create(&d->thread, nullptr, run, d);
    // pthread_create returns its error instead of setting errno. The descriptors and the socket
    // file are undone here, as sim_wl_stop does nothing while running is false.
    if (rc != 0) {
        close(d->listen_fd);
        close(d->stop_pipe[0]);
        close(d->stop_pipe[1]);
        d->listen_fd = d->stop_pipe[0] = d->stop_pipe[1] = -1;
        char path[PATH_MAX];
        if (snprintf(path, sizeof path, "%s%s", root, socket_path) < static_cast<int>(sizeof path))
            unlink(path);
        errno = rc;
        return -1;
    }
    d->running = true;
    return 0;
}

void sim_wl_stop(void) {
    Driver* d = &g_driver;
    if (!d->running) return;
    // The value does not matter: any byte makes the pipe readable and ends the thread's endless
    // poll.
    char b = 1;
    ssize_t ignored = write(d->stop_pipe[1], &b, 1);
    (void)ignored;
    // Waits for a request in progress to finish. The descriptors may be closed only afterwards,
    // since the thread still uses them until it returns.
    pthread_join(d->thread, nullptr);
    close(d->listen_fd);
    close(d->stop_pipe[0]);
    close(d->stop_pipe[1]);
    d->listen_fd = d->stop_pipe[0] = d->stop_pipe[1] = -1;
    // Gone from the root with the driver: a later request finds no driver (ENODEV).
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", d->root, kSimWlSocket) < static_cast<int>(sizeof path))
        unlink(path);
    d->running = false;
}

void sim_wl_set_counter(int word, uint32_t value) {
    // Word 0 is refused because a read overwrites it; the last valid word is 383.
    if (word < 1 || word >= kSimWlCounterWords) return;
    pthread_mutex_lock(&g_driver.lock);
    g_driver.counters[word] = value;
    pthread_mutex_unlock(&g_driver.lock);
}

void sim_wl_set_counters_version(unsigned version) {
    pthread_mutex_lock(&g_driver.lock);
    // Only the low 16 bits reach the counters record.
    g_driver.counters_version = version;
    pthread_mutex_unlock(&g_driver.lock);
}

void sim_wl_set_band(int32_t band) {
    pthread_mutex_lock(&g_driver.lock);
    // The same field a set-band request writes, so the later of the two wins.
    g_driver.band = band;
    pthread_mutex_unlock(&g_driver.lock);
}
