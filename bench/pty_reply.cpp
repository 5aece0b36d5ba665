// The reference of the console benchmarks: the least a console service can do. It takes a
// pseudo-terminal slave in the service's own line mode, greets once, and answers every line
// with one write of a fixed reply, so whatever the service spends beyond this is its own.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "common/io.h"
#include "common/unique_fd.h"
#include "shell/command_loop.h"
#include "common/tty.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: pty_reply SLAVE GREETING REPLY\n");
        return 2;
    }
    // The slave is a real path of the workstation: the reference lives outside the handset.
    UniqueFd fd(retry_eintr([&] { return open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC); }));
    if (!fd.ok()) {
        fprintf(stderr, "pty_reply: open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (set_console_mode(fd.get(), PendingInput::kDiscard) < 0) {
        fprintf(stderr, "pty_reply: line mode: %s\n", strerror(errno));
        return 1;
    }
    const size_t greeting_len = strlen(argv[2]);
    const size_t reply_len = strlen(argv[3]);
    if (write_full(fd.get(), argv[2], greeting_len) < 0) return 1;
    // Reads of the same size as the service's: in line mode each one takes one line.
    char line[kLineSize];
    for (;;) {
        ssize_t n = safe_read(fd.get(), line, sizeof line);
        if (n == 0) return 0;  // the bench hung up
        if (n < 0) return 1;
        if (write_full(fd.get(), argv[3], reply_len) < 0) return 1;
    }
}
