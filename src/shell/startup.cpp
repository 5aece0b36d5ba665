#include "shell/startup.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"
#include "platform/platform.h"
#include "shell/command_loop.h"
#include "shell/command_table.h"
#include "shell/console.h"
#include "common/tty.h"

namespace {

constexpr const char* kServiceName = "benchd";
constexpr const char* kCmdline = "/proc/cmdline";
constexpr char kBootModeKey[] = "androidboot.mode=benchcore:";
constexpr size_t kCmdlineMax = 1024;

// Standard error becomes the log, truncated. Done on descriptor 2 itself, so that when the
// file cannot be opened the descriptor still stands (on the bit bucket) and no console opened
// later can land on 2 and receive log lines. Every write goes to the end of the file: a
// one-shot run truncates the log that the console service is writing, and the service's next
// lines must follow what the file holds then, not leave a hole of NUL bytes at its old offset.
void reopen_log(const char* path) {
    fflush(stderr);
    int fd = safe_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0666);
    if (fd < 0) fd = retry_eintr([] { return open("/dev/null", O_WRONLY); });
    if (fd >= 0 && fd != STDERR_FILENO) {
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    clearerr(stderr);
}

// Whatever start-up printed goes out before the handler writes or starts anything.
int run_handler(CommandHandler handler, int argc, char** argv) {
    fflush(stdout);
    return handler(argc, argv);
}

[[noreturn]] void exit_unknown_command(void) {
    fclose(stderr);
    exit(0);
}

}  // namespace

void console_set_device(ConsoleEntry* console, const char* path) {
    snprintf(console->device, sizeof console->device, "%s", path);
}

BootMode parse_boot_mode(const char* cmdline, size_t length) {
    const size_t key_len = sizeof kBootModeKey - 1;
    const char* key = static_cast<const char*>(memmem(cmdline, length, kBootModeKey, key_len));
    if (key == nullptr) return BootMode::kNone;
    // Only the first six characters of the value count: any value that begins with diag58.
    const char* value = key + key_len;
    // memmem matched the whole key inside length, so value is at most one past the last byte and
    // the subtraction cannot wrap.
    const size_t left = static_cast<size_t>(cmdline + length - value);
    if (left >= 6 && memcmp(value, "diag58", 6) == 0) return BootMode::kDiag58;
    return BootMode::kOther;
}

int run_boot_mode(CommandHandler diag58) {
    UniqueFd fd(safe_open(kCmdline, O_RDONLY));
    if (!fd.ok()) return -1;  // as if the key were absent
    char text[kCmdlineMax];
    ssize_t n = read_full(fd.get(), text, sizeof text);
    fd.reset();
    // A failed or empty read passes length 0, in which no key can be found, so it ends as kNone.
    switch (parse_boot_mode(text, n > 0 ? static_cast<size_t>(n) : 0)) {
        case BootMode::kNone:
            return -1;
        case BootMode::kOther:
            fprintf(stderr, "No default mode matches\n");
            return -1;
        case BootMode::kDiag58:
            break;
    }
    if (diag58 == nullptr) return -1;
    char word[] = "diag58";
    char* argv[] = {word, nullptr};
    return run_handler(diag58, 1, argv);
}

int run_default_mode(void) {
    const CommandEntry* row = find_command("diag58", nullptr);
    return run_boot_mode(row != nullptr ? row->handler : nullptr);
}

int benchcore_main(int argc, char** argv) {
    const char* slash = strrchr(argv[0], '/');
    const char* name = slash != nullptr ? slash + 1 : argv[0];

    printf("Hello World (%s)\n", argv[0]);
    for (int i = 0; i < argc; i++) printf("%d: %s\n", i, argv[i]);
    reopen_log(kServiceLog);

    if (strcmp(name, kServiceName) != 0) {
        const CommandEntry* row = find_command(name, nullptr);
        if (row == nullptr) exit_unknown_command();
        return run_handler(row->handler, argc, argv);
    }

    ConsoleEntry consoles[kMaxConsoles];
    int count = 0;
    bool interactive = false;
    const char* log_path = nullptr;
    int i = 1;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "-i") == 0) {
            interactive = true;
        } else if (strcmp(argv[i], "-t") == 0) {
            if (i + 1 >= argc) {
                i = argc;
                break;
            }
            const char* path = argv[++i];
            int fd = open_terminal(path, O_RDWR);
            if (fd < 0) {
                fprintf(stderr, "open %s fail\n", path);
                continue;
            }
            fprintf(stderr, "open %s as %d\n", path, fd);
            // A fifth and later device stays open but is not served.
            if (count < kMaxConsoles) {
                set_console_mode(fd, PendingInput::kDiscard);
                consoles[count].fd = fd;
                console_set_device(&consoles[count], path);
                count++;
            }
        } else if (strcmp(argv[i], "-l") == 0) {
            if (i + 1 >= argc) {
                i = argc;
                break;
            }
            log_path = argv[++i];
        } else {
            break;
        }
    }
    fflush(stdout);
    if (count == 0) {
        consoles[0].fd = STDIN_FILENO;
        console_set_device(&consoles[0], "/dev/tty");
        count = 1;
    }
    if (log_path != nullptr) reopen_log(log_path);

    if (interactive) {
        fprintf(stderr, "Dup %d to stdout\n", consoles[0].fd);
        dup2(consoles[0].fd, STDIN_FILENO);
        dup2(consoles[0].fd, STDOUT_FILENO);
        run_default_mode();
        command_loop(count, consoles);
    }

    if (i >= argc) return 0;
    const CommandEntry* row = find_command(argv[i], nullptr);
    if (row == nullptr) exit_unknown_command();
    return run_handler(row->handler, argc - i, argv + i);
}
