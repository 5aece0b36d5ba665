/*
 * Emulates diag nodes, each with one thread that polls an eventfd, a listener and the current
 * client. Callers queue scripted answers and unasked packets under the mutex; the thread alone
 * accepts, receives and sends. A received packet is recorded, takes the oldest scripted answer or
 * the default one, and wakes waiters through the condition variable. Closing must stop and join
 * the thread before its descriptors go.
 */
#include "sim/diag_device.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/device_io.h"

struct SimDiag {
    int listener = -1;
    int client = -1;  // the program connected last; one at a time, as the driver serves one reader
    int wake = -1;
    std::thread thread;
    // Guards the queues, the flags and changes of client. The serving thread may read client
    // without it, being the only one that changes it while it runs.
    std::mutex mu;
    std::condition_variable changed;
    // One entry per coming request. An empty entry still uses up a request and leaves it
    // unanswered.
    std::deque<std::vector<SimDiagPacket>> answers;
    std::deque<std::string> outgoing;
    std::vector<std::string> requests;
    bool stop = false;
    bool drop_client = false;
};

namespace {

constexpr uint32_t kTypeRequest = 64;
constexpr size_t kPacketMax = 65536;

// The type goes in front low byte first: 64 becomes 40 00 00 00 in hex.
std::string packet(uint32_t type, const std::string& body) {
    std::string p(4, '\0');
    for (int i = 0; i < 4; i++) p[i] = static_cast<char>(type >> (8 * i));
    return p + body;
}

uint32_t type_of(const std::string& p) {
    if (p.size() < 4) return 0;
    uint32_t t = 0;
    // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended over
    // the higher bytes.
    for (int i = 0; i < 4; i++) t |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return t;
}

// With no client the packet is dropped. MSG_NOSIGNAL turns a vanished peer into an EPIPE error
// instead of a SIGPIPE that could end the process.
void send_packet(int fd, const std::string& p) {
    if (fd < 0) return;
    ssize_t n;
    do {
        n = send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
}

void serve(SimDiag* d) {
    std::vector<char> buf(kPacketMax);
    for (;;) {
        pollfd fds[3] = {{d->wake, POLLIN, 0}, {d->listener, POLLIN, 0}, {d->client, POLLIN, 0}};
        int nfds = d->client >= 0 ? 3 : 2;
        if (poll(fds, nfds, -1) < 0) continue;
        if (fds[0].revents != 0) {
            uint64_t v;
            // Reading sets the counter back to zero, so several wakes may merge into one pass;
            // that pass takes the whole outgoing queue.
            ssize_t ignored = read(d->wake, &v, sizeof v);
            (void)ignored;
            std::deque<std::string> out;
            {
                std::lock_guard<std::mutex> lock(d->mu);
                if (d->stop) return;
                if (d->drop_client && d->client >= 0) {
                    close(d->client);
                    d->client = -1;
                }
                d->drop_client = false;
                // Taken out under the lock but sent after it is released, so a slow client does
                // not block callers that need the mutex.
                out.swap(d->outgoing);
            }
            for (const std::string& p : out) send_packet(d->client, p);
            d->changed.notify_all();
            // Polls afresh, since client may have been closed above and the other results would
            // then be stale.
            continue;
        }
        if (fds[1].revents != 0) {
            int fd = accept4(d->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(d->mu);
                // A newcomer replaces the connected program, whose end is closed.
                if (d->client >= 0) close(d->client);
                d->client = fd;
            }
            d->changed.notify_all();
            continue;
        }
        if (nfds < 3 || fds[2].revents == 0) continue;
        ssize_t n = recv(d->client, buf.data(), buf.size(), 0);
        // On this socket type recv gives 0 both for an empty packet and for a closed peer; the
        // hang-up flags from poll tell them apart.
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
            if (n == 0 && !(fds[2].revents & (POLLHUP | POLLERR))) continue;  // an empty packet
            std::lock_guard<std::mutex> lock(d->mu);
            close(d->client);
            d->client = -1;
            continue;
        }
        if (n < 0) continue;
        std::string req(buf.data(), static_cast<size_t>(n));
        std::vector<SimDiagPacket> reply;
        bool scripted = false;
        {
            std::lock_guard<std::mutex> lock(d->mu);
            d->requests.push_back(req);
            if (!d->answers.empty()) {
                reply = d->answers.front();
                d->answers.pop_front();
                // Set even when the scripted list is empty, so that "no answer" also suppresses
                // the default echo below.
                scripted = true;
            }
        }
        d->changed.notify_all();
        if (!scripted && type_of(req) == kTypeRequest && req.size() >= 4)
            reply.push_back({kTypeRequest, req.substr(4)});
        for (const SimDiagPacket& p : reply) send_packet(d->client, packet(p.type, p.body));
    }
}

std::vector<SimDiag*> g_benchsim_diags;

}  // namespace

SimDiag* sim_diag_open(const char* root, const char* path) {
    // The parent directory of a device path always exists in a root (dev/).
    int fd = sim_listen_unix(root, path, 4);
    if (fd < 0) return nullptr;
    SimDiag* d = new SimDiag;
    d->listener = fd;
    d->wake = eventfd(0, EFD_CLOEXEC);
    d->thread = std::thread(serve, d);
    return d;
}

// Needs no wake: the thread looks at this queue only when a request arrives.
void sim_diag_answer(SimDiag* d, const std::vector<SimDiagPacket>& packets) {
    std::lock_guard<std::mutex> lock(d->mu);
    d->answers.push_back(packets);
}

void sim_diag_send_raw(SimDiag* d, const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(d->mu);
        d->outgoing.push_back(bytes);
    }
    sim_wake(d->wake);
}

void sim_diag_send(SimDiag* d, uint32_t type, const std::string& body) {
    sim_diag_send_raw(d, packet(type, body));
}

std::vector<std::string> sim_diag_requests(SimDiag* d) {
    std::lock_guard<std::mutex> lock(d->mu);
    return d->requests;
}

// Counts from the opening of the device, not from the last call, so it returns at once when enough
// requests are already recorded.
bool sim_diag_wait_requests(SimDiag* d, size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(d->mu);
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return d->requests.size() >= count; });
}

bool sim_diag_wait_connected(SimDiag* d, int timeout_ms) {
    std::unique_lock<std::mutex> lock(d->mu);
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return d->client >= 0; });
}

void sim_diag_hang_up(SimDiag* d) {
    {
        std::lock_guard<std::mutex> lock(d->mu);
        d->drop_client = true;
    }
    sim_wake(d->wake);
}

void sim_diag_close(SimDiag* d) {
    if (d == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(d->mu);
        d->stop = true;
    }
    sim_wake(d->wake);
    // The thread uses client, listener and wake until it returns, so they are closed only after
    // the join.
    d->thread.join();
    if (d->client >= 0) close(d->client);
    close(d->listener);
    close(d->wake);
    delete d;
}

int sim_diags_start(const char* root) {
    for (const char* path : {"/dev/diag", "/dev/diag_mdm", "/dev/diag_qsc"}) {
        SimDiag* d = sim_diag_open(root, path);
        if (d == nullptr) {
            // Closes the devices opened before the failing one, so a failed start leaves none
            // running.
            sim_diags_stop();
            return -1;
        }
        g_benchsim_diags.push_back(d);
    }
    return 0;
}

void sim_diags_stop(void) {
    for (SimDiag* d : g_benchsim_diags) sim_diag_close(d);
    g_benchsim_diags.clear();
}
