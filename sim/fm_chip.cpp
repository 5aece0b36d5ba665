/*
 * Fakes a radio's surroundings in a handset root: rfkill entries, a device node, a kernel module
 * file, and a chip that answers on a pseudo-terminal. The file helpers work independently of the
 * chip, whose state is a single static Chip, so one runs at a time. Its thread passes each byte
 * read to a small state machine that echoes it or assembles a command and answers. Stopping wakes
 * the thread through a pipe and joins it; a failed start cleans up the same way.
 */
#include "sim/fm_chip.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/pty_device.h"
#include "sim/root.h"

namespace {

constexpr const char* kWcnssNode = "/dev/wcnss_wlan";
constexpr const char* kModulePath = "/system/lib/modules/radio-iris-transport.ko";
constexpr size_t kModuleSize = 4096;

int real_path(const char* root, const char* path, char* out, size_t size) {
    int n = snprintf(out, size, "%s%s", root, path);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// The emulator's state: the master it answers on, the slave it holds open so the line never
// hangs up while the shell has not opened it yet, and the thread.
struct Chip {
    int master = -1;
    int slave = -1;
    int stop_pipe[2] = {-1, -1};
    SimChipMode mode = SimChipMode::kHci;
    pthread_t thread{};
    // True only once the thread exists, which tells the stop function whether there is one to
    // join.
    bool running = false;
    // An HCI command being assembled.
    unsigned char packet[3 + 255];
    // 0 while waiting for a packet type byte; otherwise one more than the number of bytes stored
    // in packet.
    size_t have = 0;
};

Chip g_chip;

// Continues after partial writes and, when the line is full, waits in steps of up to 100 ms
// without an overall limit. Any other error drops the rest.
void send_all(int fd, const unsigned char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

void take_byte(Chip* c, unsigned char b) {
    if (c->mode == SimChipMode::kEcho) {
        send_all(c->master, &b, 1);
        return;
    }
    if (c->have == 0) {
        if (b != 0x01) {  // not a command packet: echoed
            send_all(c->master, &b, 1);
            return;
        }
        c->have = 1;  // the packet type itself is not kept
        return;
    }
    // The type byte is counted in have but not stored, hence the minus one. The length byte caps a
    // command at 3 + 255 bytes, exactly the size of packet.
    c->packet[c->have - 1] = b;
    c->have++;
    // packet[0..1] opcode, packet[2] parameter length.
    if (c->have - 1 < 3 || c->have - 1 < 3u + c->packet[2]) return;
    // An HCI Command Complete event with the command's opcode and status 0. For input 01 03 0c 00
    // the stored bytes are 03 0c 00, have reaches 4, and 3 bytes satisfy 3 + 0, so the answer is
    // 04 0e 04 01 03 0c 00.
    const unsigned char complete[] = {0x04, 0x0e, 0x04, 0x01, c->packet[0], c->packet[1], 0x00};
    send_all(c->master, complete, sizeof complete);
    c->have = 0;
}

void* run(void* arg) {
    Chip* c = static_cast<Chip*>(arg);
    unsigned char buf[1024];
    for (;;) {
        pollfd p[2] = {{c->master, POLLIN, 0}, {c->stop_pipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked before the master, so a stop wins over input still waiting.
        if (p[1].revents != 0) break;
        ssize_t n = read(c->master, buf, sizeof buf);
        if (n <= 0) continue;  // the slave is held open: no hang-up to spin on
        for (ssize_t i = 0; i < n; i++) take_byte(c, buf[i]);
    }
    return nullptr;
}

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

int sim_rfkill_entry(const char* root, int index, const char* type, size_t type_len, bool with_state) {
    char path[96];
    snprintf(path, sizeof path, "/sys/class/rfkill/rfkill%d/type", index);
    if (sim_write_file(root, path, type, type_len) < 0) return -1;
    if (!with_state) return 0;
    snprintf(path, sizeof path, "/sys/class/rfkill/rfkill%d/state", index);
    return sim_write_file(root, path, "0", 1);
}

int sim_wcnss_node(const char* root, bool present) {
    if (present) return sim_write_file(root, kWcnssNode, "", 0);
    char real[PATH_MAX];
    if (real_path(root, kWcnssNode, real, sizeof real) < 0) return -1;
    // A node that is already absent counts as removed.
    return unlink(real) == 0 || errno == ENOENT ? 0 : -1;
}

size_t sim_fm_module_size(void) { return kModuleSize; }

int sim_fm_module_file(const char* root, SimModuleFile kind) {
    char real[PATH_MAX];
    if (real_path(root, kModulePath, real, sizeof real) < 0) return -1;
    struct stat st;
    // Clears whatever an earlier call left, including the directory of kUnreadable, which unlink
    // cannot remove. lstat makes a symbolic link itself go, not its target.
    if (lstat(real, &st) == 0 && (S_ISDIR(st.st_mode) ? rmdir(real) : unlink(real)) < 0) return -1;
    switch (kind) {
        case SimModuleFile::kWhole: {
            static char image[kModuleSize];
            memcpy(image, "\177ELF", 4);
            // A fixed pattern, so each call writes the same image: byte 4 is 28, byte 40 is 280 -
            // 256 = 24.
            for (size_t i = 4; i < sizeof image; i++) image[i] = static_cast<char>(i * 7);
            return sim_write_file(root, kModulePath, image, sizeof image);
        }
        case SimModuleFile::kUnreadable:
            // A directory takes the file's place: opening it for reading can succeed, but read
            // fails with EISDIR, even for root, whom permission bits would not stop.
            if (sim_write_file(root, kModulePath, "", 0) < 0 || unlink(real) < 0) return -1;
            return mkdir(real, 0755);
        case SimModuleFile::kEmpty:
            return sim_write_file(root, kModulePath, "", 0);
        case SimModuleFile::kMissing:
            return 0;
    }
    errno = EINVAL;
    return -1;
}

int sim_fm_chip_start(const char* root, const char* node, SimChipMode mode) {
    if (g_chip.running) {
        errno = EBUSY;
        return -1;
    }
    char slave[128];
    g_chip.master = sim_pty_device(root, node, slave, sizeof slave);
    if (g_chip.master < 0) return -1;
    g_chip.slave = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    g_chip.mode = mode;
    g_chip.have = 0;
    if (g_chip.slave < 0 || pipe2(g_chip.stop_pipe, O_CLOEXEC) < 0) {
        // The closes during cleanup may overwrite errno, so the cause of the failure is kept for
        // the caller.
        int saved = errno;
        sim_fm_chip_stop();
        errno = saved;
        return -1;
    }
    int rc = pthread_create(&g_chip.thread, nullptr, run, &g_chip);
    if (rc != 0) {
        sim_fm_chip_stop();
        // pthread_create returns its error code instead of setting errno.
        errno = rc;
        return -1;
    }
    g_chip.running = true;
    return 0;
}

// Also works on a half-started chip: without a thread it skips the join, and descriptors still at
// -1 are passed over. The join comes first because the thread polls the descriptors closed after
// it.
void sim_fm_chip_stop(void) {
    if (g_chip.running) {
        ssize_t ignored = write(g_chip.stop_pipe[1], "x", 1);
        (void)ignored;
        pthread_join(g_chip.thread, nullptr);
        g_chip.running = false;
    }
    close_fd(&g_chip.stop_pipe[0]);
    close_fd(&g_chip.stop_pipe[1]);
    close_fd(&g_chip.slave);
    close_fd(&g_chip.master);
}
