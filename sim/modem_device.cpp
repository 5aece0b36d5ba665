#include "sim/modem_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/device_io.h"
#include "sim/pty_device.h"
#include "sim/root.h"
#include "src/modem/attachments.h"

// The descriptors and echo are set before the thread starts and stay unchanged until it is joined,
// so the thread reads them without mu. The fields from answers down are shared with the callers
// and need mu.
struct SimModem {
    int master = -1;
    int slave = -1;  // held, so the master never reads as hung up while no program has the port
    int wake = -1;
    bool echo = false;
    std::thread thread;
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::string> answers;
    std::string outgoing;  // unasked bytes to send
    bool silent = false;
    bool hung_up = false;
    std::string received;
    // Bytes since the last carriage return. It outlives a read, so "A" in one read and "T\r" in
    // the next still make the line "AT".
    std::string line;
    // Counts carriage returns, so empty and unanswered lines count too.
    int lines = 0;
};

namespace {

// Writes what it can within a second; a handset that stopped reading loses the rest, as a
// modem's own buffer would.
void put(int fd, const std::string& bytes) {
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        // Looked at only after a write that made no progress; the 10 ms poll below keeps this
        // check coming round while the terminal is full.
        if (std::chrono::steady_clock::now() >= deadline) return;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

std::string default_answer(const std::string& line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) return "";
    // The length is tested first, so a lone "A" is never indexed past its end and gets ERROR,
    // while "  at+x" gets OK.
    if (line.size() - at >= 2 && (line[at] == 'A' || line[at] == 'a') &&
        (line[at + 1] == 'T' || line[at + 1] == 't'))
        return "\r\nOK\r\n";
    return "\r\nERROR\r\n";
}

// The bytes to send back for bytes received: the echo, then an answer per completed line.
std::string take(SimModem* m, const char* data, size_t length) {
    std::string out;
    // The whole chunk is echoed ahead of any answer: "AT\rAT\r" in one read gives both lines back,
    // then two OKs.
    if (m->echo) out.assign(data, length);
    for (size_t i = 0; i < length; i++) {
        char c = data[i];
        if (c == '\n' || c == '\0') continue;
        if (c != '\r') {
            m->line += c;
            continue;
        }
        std::string answer;
        // The queue goes before silent, which mutes only the default answer. An empty queued
        // answer still uses up its turn.
        if (!m->answers.empty()) {
            answer = m->answers.front();
            m->answers.pop_front();
        } else if (!m->silent) {
            answer = default_answer(m->line);
        }
        out += answer;
        m->line.clear();
        m->lines++;
    }
    return out;
}

void serve(SimModem* m) {
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{m->wake, POLLIN, 0}, {m->master, POLLIN, 0}};
        int nfds = m->master >= 0 ? 2 : 1;
        if (poll(fds, nfds, -1) < 0) continue;
        // Wakes are handled before port data, so a steady stream of input cannot hold off a
        // hang-up.
        if (fds[0].revents != 0) {
            uint64_t v;
            // Reading resets the eventfd counter, without which poll would return at once for
            // ever. Several wakes may merge into one, which loses nothing as outgoing gathers all
            // the bytes.
            ssize_t ignored = read(m->wake, &v, sizeof v);
            (void)ignored;
            std::lock_guard<std::mutex> lock(m->mu);
            if (m->hung_up) return;
            if (!m->outgoing.empty() && m->master >= 0) {
                // Sent with mu held, so other calls on this modem may wait up to a second if the
                // program isn't reading.
                put(m->master, m->outgoing);
                m->outgoing.clear();
            }
            continue;
        }
        if (nfds < 2 || fds[1].revents == 0) continue;
        ssize_t n = read(m->master, buf, sizeof buf);
        if (n <= 0) {
            // No program holds the port just now (it closed its end): wait a little.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        std::string out;
        {
            std::lock_guard<std::mutex> lock(m->mu);
            m->received.append(buf, static_cast<size_t>(n));
            out = take(m, buf, static_cast<size_t>(n));
        }
        // Waiters are told before the answer is written, so a successful wait doesn't mean that
        // the program can read the answer yet.
        m->changed.notify_all();
        if (!out.empty()) put(m->master, out);
    }
}

std::vector<SimModem*> g_benchsim_modems;

}  // namespace

SimModem* sim_modem_open(const char* root, const char* path, bool echo) {
    char slave[256];
    int master = sim_pty_device(root, path, slave, sizeof slave);
    if (master < 0) return nullptr;
    SimModem* m = new SimModem;
    m->master = master;
    m->echo = echo;
    m->slave = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    m->wake = eventfd(0, EFD_CLOEXEC);
    if (m->slave < 0 || m->wake < 0) {
        // Kept because the close calls below may overwrite errno.
        int saved = errno;
        if (m->slave >= 0) close(m->slave);
        if (m->wake >= 0) close(m->wake);
        close(master);
        delete m;
        errno = saved;
        return nullptr;
    }
    // Raw from the start, so nothing the modem sends is echoed back to it before the program
    // that opens the port sets its own mode.
    termios t;
    if (tcgetattr(m->slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(m->slave, TCSANOW, &t);
    }
    // Started last, once every field it reads is in place.
    m->thread = std::thread(serve, m);
    return m;
}

void sim_modem_answer(SimModem* m, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m->mu);
    m->answers.push_back(bytes);
}

void sim_modem_silent(SimModem* m, bool silent) {
    std::lock_guard<std::mutex> lock(m->mu);
    m->silent = silent;
}

void sim_modem_send(SimModem* m, const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(m->mu);
        m->outgoing += bytes;
    }
    sim_wake(m->wake);
}

std::string sim_modem_received(SimModem* m) {
    std::lock_guard<std::mutex> lock(m->mu);
    return m->received;
}

bool sim_modem_wait_received(SimModem* m, const std::string& text, int timeout_ms) {
    std::unique_lock<std::mutex> lock(m->mu);
    // Searches everything since the port was opened, so text that came before the call satisfies
    // it at once; a second wait for the same "AT\r" doesn't wait for a new one.
    return m->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return m->received.find(text) != std::string::npos; });
}

int sim_modem_lines(SimModem* m) {
    std::lock_guard<std::mutex> lock(m->mu);
    return m->lines;
}

void sim_modem_hang_up(SimModem* m) {
    {
        std::lock_guard<std::mutex> lock(m->mu);
        // A second call returns here, as a thread can be joined only once; this lets
        // sim_modem_close follow an explicit hang-up.
        if (m->hung_up) return;
        m->hung_up = true;
    }
    sim_wake(m->wake);
    // Must come before the closes, since the thread polls and reads master. The wake descriptor
    // stays open until sim_modem_close, so a late sim_modem_send still has a valid one.
    m->thread.join();
    close(m->master);
    close(m->slave);
    m->master = m->slave = -1;
}

void sim_modem_close(SimModem* m) {
    if (m == nullptr) return;
    sim_modem_hang_up(m);
    close(m->wake);
    delete m;
}

int sim_mdm9k_files(const char* root, const char* status, const char* serial) {
    if (status != nullptr && sim_write_file(root, "/proc/mdm9k_status", status, strlen(status)) < 0)
        return -1;
    if (serial != nullptr &&
        sim_write_file(root, "/sys/module/mdm/parameters/debug", serial, strlen(serial)) < 0)
        return -1;
    return 0;
}

int sim_modems_start(const char* root) {
    for (const ModemAttachment& a : kModemAttachments) {
        SimModem* m = sim_modem_open(root, a.at_port, true);
        if (m == nullptr) {
            sim_modems_stop();
            return -1;
        }
        g_benchsim_modems.push_back(m);
        // An attachment whose control node is not its port (LTE) shows it is up there.
        if (strcmp(a.ready_node, a.at_port) != 0 && sim_write_file(root, a.ready_node, "", 0) < 0) {
            sim_modems_stop();
            return -1;
        }
    }
    return sim_mdm9k_files(root, "1\n", "SIM000001");
}

void sim_modems_stop(void) {
    for (SimModem* m : g_benchsim_modems) sim_modem_close(m);
    // Drops the freed pointers, so stopping twice does no harm.
    g_benchsim_modems.clear();
}
