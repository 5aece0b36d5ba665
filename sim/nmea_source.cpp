/*
 * Plays a positioning receiver on a pseudo-terminal: one thread per source writes a burst of
 * sentences each period and, between bursts, gathers what programs write to the port. Opening sets
 * up the terminal and the descriptors before it starts the thread, which finds them ready. While
 * the thread runs, the received text is the one field that changes, and the mutex guards it.
 * Closing wakes the thread through an eventfd, joins it, and only then closes the descriptors and
 * frees the object.
 */
#include "sim/nmea_source.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "sim/pty_device.h"

struct SimNmea {
    int master = -1;
    int slave = -1;  // held, so the master never reads as hung up while no program has the port
    int wake = -1;
    int period_ms = 1000;
    std::thread thread;
    std::mutex mu;
    std::string received;
};

namespace {

SimNmea* g_benchsim_nmea = nullptr;

// The burst count serves as seconds after 12:00:00, whatever the period: tick 3661 gives
// 130101.00, and the hour wraps at 24.
std::string burst(unsigned tick) {
    unsigned s = tick % 60, m = (tick / 60) % 60, h = (12 + tick / 3600) % 24;
    char utc[16];
    snprintf(utc, sizeof utc, "%02u%02u%02u.00", h, m, s);
    // A receiver at rest near a fixed point, its last digits of latitude moving a little.
    char lat[16];
    snprintf(lat, sizeof lat, "4807.%03u", 38 + tick % 7);
    std::string out;
    out += sim_nmea_sentence(std::string("GPGGA,") + utc + "," + lat +
                             ",N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
    out += sim_nmea_sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1");
    out += sim_nmea_sentence(std::string("GPRMC,") + utc + ",A," + lat +
                             ",N,01131.000,E,022.4,084.4,230394,003.1,W");
    return out;
}

void serve(SimNmea* n) {
    char buf[4096];
    unsigned tick = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= next) {
            std::string b = burst(tick++);
            // All or nothing: half a sentence would be a corrupt one.
            ssize_t w = write(n->master, b.data(), b.size());
            (void)w;
            // Counted from this burst and not from the last deadline, so a delay moves later
            // bursts instead of causing several at once.
            next = now + std::chrono::milliseconds(n->period_ms);
        }
        // The cast drops fractions: with 0.4 ms left the wait is 0, and the loop polls without
        // sleeping until the burst is due.
        int wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
        pollfd fds[2] = {{n->wake, POLLIN, 0}, {n->master, POLLIN, 0}};
        if (poll(fds, 2, wait < 0 ? 0 : wait) <= 0) continue;
        // Tested ahead of the master, so a stop wins over input that is still unread.
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) {
            ssize_t r = read(n->master, buf, sizeof buf);
            if (r > 0) {
                std::lock_guard<std::mutex> lock(n->mu);
                n->received.append(buf, static_cast<size_t>(r));
            }
        }
    }
}

}  // namespace

std::string sim_nmea_sentence(const std::string& body) {
    unsigned char sum = 0;
    // XOR of the body's bytes, without "$" and "*": "AB" gives 41 ^ 42 = 03 in hex, so the
    // sentence is "$AB*03".
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

SimNmea* sim_nmea_open(const char* root, const char* path, int period_ms) {
    char slave[256];
    int master = sim_pty_device(root, path, slave, sizeof slave);
    if (master < 0) return nullptr;
    SimNmea* n = new SimNmea;
    n->master = master;
    n->period_ms = period_ms > 0 ? period_ms : 1000;
    n->slave = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    n->wake = eventfd(0, EFD_CLOEXEC);
    if (n->slave < 0 || n->wake < 0) {
        int saved = errno;
        if (n->slave >= 0) close(n->slave);
        if (n->wake >= 0) close(n->wake);
        close(master);
        delete n;
        errno = saved;
        return nullptr;
    }
    // In the default mode the terminal would echo each burst back to the master, where it would be
    // taken for text sent by a program.
    termios t;
    if (tcgetattr(n->slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(n->slave, TCSANOW, &t);
    }
    n->thread = std::thread(serve, n);
    return n;
}

std::string sim_nmea_received(SimNmea* n) {
    std::lock_guard<std::mutex> lock(n->mu);
    return n->received;
}

void sim_nmea_close(SimNmea* n) {
    if (n == nullptr) return;
    uint64_t one = 1;
    ssize_t ignored = write(n->wake, &one, sizeof one);
    (void)ignored;
    // The thread uses the descriptors and the object until it returns, so nothing is released
    // before the join.
    n->thread.join();
    close(n->master);
    close(n->slave);
    close(n->wake);
    delete n;
}

int sim_nmea_start(const char* root) {
    g_benchsim_nmea = sim_nmea_open(root, "/dev/smd27", 1000);
    return g_benchsim_nmea != nullptr ? 0 : -1;
}

void sim_nmea_stop(void) {
    sim_nmea_close(g_benchsim_nmea);
    g_benchsim_nmea = nullptr;
}
