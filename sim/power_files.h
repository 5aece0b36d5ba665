// The power files of a simulated handset: /sys/power/state and /sys/power/wake_unlock as a
// kernel with early suspend has them. Each is a unix socket at its path, so that every open
// of it is a fresh view as with sysfs: an open sees the current text (the state, "on" or
// "mem" and a line feed; nothing for wake_unlock) and each write is one value, recorded in
// events.log as "write PATH VALUE" (bytes outside printable ASCII as \xNN). Writing "on" or
// "mem" to the state changes what the next open reads; other texts change nothing.
#pragma once

#include <pthread.h>

struct PowerFiles {
    char root[4096];
    char state[64];
    int state_fd = -1;
    int unlock_fd = -1;
    int stop_pipe[2] = {-1, -1};
    pthread_t thread{};
    bool running = false;
};

// Serves both files on a thread of the calling process; state is the text the state file
// reads at first (for example "on\n"). 0 or -1 with errno.
int power_files_start(PowerFiles* pf, const char* root, const char* state);
void power_files_stop(PowerFiles* pf);
