#include "fmbt/fm_router.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/io.h"
#include "common/unique_fd.h"
#include "fmbt/fm_audio.h"
#include "platform/platform.h"
#include "common/tty.h"

namespace {

constexpr size_t kPathMax = 64;
constexpr size_t kUartPathMax = 50;
constexpr size_t kTransferSize = 260;
constexpr size_t kTypeReadMax = 16;
constexpr char kBluetooth[] = "bluetooth";  // compared without its NUL: 9 bytes
constexpr unsigned long kWatchUs = 100000;
constexpr unsigned long kPowerOffSettleUs = 100000;
// A UART whose peer is gone reads end of file or fails at once, again and again: the reader
// looks again only this often, so it does not spin.
constexpr int kUartBackoffMs = 100;
// How long a stopping thread gets to end by itself before its write is interrupted.
constexpr long kKickIntervalMs = 100;
// The UART driver's private request, issued once the line is configured.
constexpr unsigned long kUartPrivateRequest = 0x8003;

// One bridge per process.
int uart_fd = -1;
char bt_power_path[kPathMax];
std::atomic<int> fmrouter_stop{0};
sem_t stop_lock;
sem_t reader_done;
sem_t writer_done;
// Readable once the stop flag is raised, so both threads wake from their waits at once. Never
// read: it stays readable until the bridge is down.
int wake_read = -1;
int wake_write = -1;

static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is raised from a signal handler");

void raise_stop(void) {
    fmrouter_stop.store(1);
    if (wake_write >= 0) {
        char one = 1;
        ssize_t ignored = write(wake_write, &one, 1);  // a full pipe is readable already
        (void)ignored;
    }
}

// SIGUSR1 ends the bridge without a byte of the pipe being taken for a command.
void on_stop_signal(int) {
    int saved = errno;
    raise_stop();
    errno = saved;
}

// A signal handler interrupts sem_wait, whatever its flags say: the wait is retried, or a
// SIGUSR1 would let a thread past a lock it does not hold.
void sem_wait_whole(sem_t* sem) {
    retry_eintr([&] { return sem_wait(sem); });
}

int stop_requested(void) {
    sem_wait_whole(&stop_lock);
    int stop = fmrouter_stop.load();
    sem_post(&stop_lock);
    return stop;
}

// Waits until fd is readable or the bridge is stopping. 1: readable (or at its end: the read
// tells), 0: stopping or interrupted, look at the flag again. A wait that fails for good
// stops the bridge: the thread would otherwise spin on it.
int wait_readable(int fd, const char* who) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    int r = wait_ready(p, 2, -1, who);
    if (r < 0) raise_stop();
    if (r <= 0) return 0;
    if (p[1].revents != 0) return 0;
    return (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
}

// Every byte of a chunk goes out, also when the far side takes it in pieces or is non-blocking
// and full; a write that the far side holds up (a chip holding CTS, a full line) is given up
// once the bridge is stopping, when the command kicks the thread out of it.
void forward(int fd, const char* buf, size_t len) { write_waiting(fd, buf, len, wake_read); }

// Console to UART.
void* readCommand(void*) {
    char buf[kTransferSize];
    memset(buf, 0, sizeof buf);
    console_write("Started readCommand thread...\n");
    set_raw_mode(STDIN_FILENO, PendingInput::kKeep);
    for (;;) {
        if (stop_requested()) {
            sem_post(&reader_done);
            return nullptr;
        }
        if (wait_readable(STDIN_FILENO, "fmrouter readCommand") == 0) continue;
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            forward(uart_fd, buf, static_cast<size_t>(n));
            memset(buf, 0, sizeof buf);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            // The station hung up: the bridge ends and the console loop gets its console back.
            raise_stop();
        }
    }
}

// UART to console.
void* sendResponse(void*) {
    char buf[kTransferSize];
    memset(buf, 0, sizeof buf);
    console_write("Started sendResponse thread...\r\n");
    set_raw_mode(STDOUT_FILENO, PendingInput::kKeep);
    for (;;) {
        if (stop_requested()) {
            sem_post(&writer_done);
            return nullptr;
        }
        if (wait_readable(uart_fd, "fmrouter sendResponse") == 0) continue;
        ssize_t n = read(uart_fd, buf, sizeof buf);
        if (n > 0) {
            forward(STDOUT_FILENO, buf, static_cast<size_t>(n));
            memset(buf, 0, sizeof buf);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            pollfd p{wake_read, POLLIN, 0};
            poll(&p, 1, kUartBackoffMs);
        }
    }
}

// The rfkill entry of type "bluetooth" (any type text that begins with it), or an empty path.
void find_bt_power_path(void) {
    for (int i = 0;; i++) {
        char type_path[kPathMax];
        snprintf(type_path, sizeof type_path, "/sys/class/rfkill/rfkill%d/type", i);
        UniqueFd fd(safe_open(type_path, O_RDONLY));
        if (!fd.ok()) {
            fprintf(stderr, "open(%s) failed\n", type_path);
            return;
        }
        char type[kTypeReadMax];
        ssize_t n = safe_read(fd.get(), type, sizeof type);
        fd.reset();
        // Too short to hold the type, a failed read included.
        if (n < static_cast<ssize_t>(sizeof kBluetooth - 1)) continue;
        if (memcmp(type, kBluetooth, sizeof kBluetooth - 1) != 0) continue;
        int len = snprintf(bt_power_path, sizeof bt_power_path, "/sys/class/rfkill/rfkill%d/state", i);
        if (len < 0 || static_cast<size_t>(len) >= sizeof bt_power_path ||
            plat_access(bt_power_path, F_OK) != 0)
            bt_power_path[0] = '\0';
        return;
    }
}

// Waits for a forwarding thread's end. A thread blocked in a write that the far side holds up
// does not see the flag: it is interrupted (SIGUSR1 only raises the flag again) until it ends.
void wait_thread_end(sem_t* done, pthread_t thread) {
    for (;;) {
        timespec at;
        clock_gettime(CLOCK_REALTIME, &at);
        at.tv_nsec += kKickIntervalMs * 1000000L;
        if (at.tv_nsec >= 1000000000L) {
            at.tv_sec++;
            at.tv_nsec -= 1000000000L;
        }
        if (sem_timedwait(done, &at) == 0) return;
        if (errno == ETIMEDOUT) pthread_kill(thread, SIGUSR1);
    }
}

// The bridge proper, once the UART is up. Returns when it has been stopped and taken down.
int run_bridge(void) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) < 0) {
        fprintf(stderr, "fmrouter: no wake-up pipe: %s\n", strerror(errno));
        return -1;
    }
    wake_read = pipe_fds[0];
    wake_write = pipe_fds[1];
    fmrouter_stop.store(0);
    sem_init(&stop_lock, 0, 1);
    sem_init(&reader_done, 0, 0);
    sem_init(&writer_done, 0, 0);

    struct sigaction stop_action{}, saved_action{};
    stop_action.sa_handler = on_stop_signal;
    sigemptyset(&stop_action.sa_mask);
    sigaction(SIGUSR1, &stop_action, &saved_action);

    // Raw before the threads announce themselves: what the station sends once it sees them
    // reaches the chip untouched; what it sent before is no part of the bridge. The threads'
    // own switches then stay raw and keep what is pending. At the end the console loop reads
    // lines again, and bytes the station sent for the chip that the bridge did not take are
    // discarded: echoed and run as command lines, they could do anything (a reboot behind a
    // run of binary, a command run again and again).
    RawConsole console;

    pthread_t reader, writer;
    bool have_reader = pthread_create(&reader, nullptr, readCommand, nullptr) == 0;
    bool have_writer = pthread_create(&writer, nullptr, sendResponse, nullptr) == 0;
    // Half a pipe is no bridge: take down what started.
    if (!have_reader || !have_writer) raise_stop();

    while (fmrouter_stop.load() == 0) plat_usleep(kWatchUs);
    raise_stop();  // wakes both threads, also when a signal raised the flag

    if (have_reader) wait_thread_end(&reader_done, reader);
    if (have_writer) wait_thread_end(&writer_done, writer);
    // Both have ended; joining only gives their stacks back.
    if (have_reader) pthread_join(reader, nullptr);
    if (have_writer) pthread_join(writer, nullptr);
    sigaction(SIGUSR1, &saved_action, nullptr);
    sem_destroy(&stop_lock);
    sem_destroy(&reader_done);
    sem_destroy(&writer_done);
    close(wake_read);
    close(wake_write);
    wake_read = wake_write = -1;

    close(uart_fd);
    uart_fd = -1;
    console_write("Power off BT\n");
    set_bluetooth_power(0);
    plat_usleep(kPowerOffSettleUs);
    return 0;
}

}  // namespace

void console_write(const char* text) { write_full(STDOUT_FILENO, text, strlen(text)); }

int set_bluetooth_power(int on) {
    if (bt_power_path[0] == '\0') {
        find_bt_power_path();
        console_write("bluetooth_power_on path: ");
        console_write(bt_power_path);
        console_write("\n");
    }
    UniqueFd fd(bt_power_path[0] != '\0' ? safe_open(bt_power_path, O_WRONLY) : -1);
    if (!fd.ok()) {
        console_write("Can't open for write\n");
        return -1;
    }
    const char byte = on ? '1' : '0';
    if (safe_write(fd.get(), &byte, 1) != 1) {
        console_write("Can't write bt power file\n");
        return -1;
    }
    return 0;
}

int init_uart0(const char* path) {
    console_write("init_uart0: ");
    console_write(path);
    console_write("\n");
    UniqueFd fd(open_terminal(path, O_RDWR));
    if (!fd.ok()) {
        console_write("--- Can't open serial port ---\n");
        return -1;
    }
    UartStep failed;
    if (set_uart_mode(fd.get(), &failed) < 0) {
        console_write(failed == UartStep::kGet   ? "Can't get port settings\n"
                      : failed == UartStep::kSet ? "Can't set port settings\n"
                                                 : "Can't set initial baud rate\n");
        return -1;
    }
    uart_fd = fd.release();
    return uart_fd;
}

static void on_stray_stop_signal(int) {}

void fmrouter_stop_signal_init(void) {
    struct sigaction action{};
    action.sa_handler = on_stray_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
}

int cmd_fmrouter(int argc, char** argv) {
    // Our lines bypass stdio: what stdio still holds goes out first.
    fflush(stdout);
    console_write("Entering fmrouter_main...\n");
    if (argc > 1 && atoi(argv[1]) == 1) {
        console_write("Skip FM audio commands\n");
    } else {
        console_write("Enable FM audio\n");
        fmpath();
        // Its lines come before ours, which bypass stdio.
        fflush(stdout);
    }
    if (set_bluetooth_power(1) < 0) {
        console_write("Can't power on bluetooth\n");
        return 1;
    }
    const char* device;
    if (plat_access("/dev/ttyHS0", F_OK) == 0) {
        console_write("--- Using high speed uart driver ---\n");
        device = "ttyHS0";
    } else {
        console_write("--- Using low speed uart driver (115200 bps) ---\n");
        device = plat_access("/dev/ttyS1", F_OK) == 0 ? "ttyS1" : "ttyMSM0";
    }
    char path[kUartPathMax];
    snprintf(path, sizeof path, "/dev/%s", device);
    if (init_uart0(path) < 0) {
        fputs("Can't initialize device", stderr);
        fflush(stderr);
        return 1;
    }
    // What the driver makes of it is its own business; a line that is no such UART (a
    // pseudo-terminal in the simulation) refuses it, which changes nothing here.
    ioctl(uart_fd, kUartPrivateRequest, 0);
    if (run_bridge() < 0) {
        close(uart_fd);
        uart_fd = -1;
        return 1;
    }
    return 0;
}
