// recordkeepd's side of the simulated handset: the log directories, the kernel log source
// (/proc/kmsg as a FIFO), the previous boot's log files, the system logger, and the daemon
// run beside benchd with a live kernel log fed to it.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Lays out what recordkeepd expects in a root: /devlog (and /fataldevlog when fatal), the
// FIFO /proc/kmsg, the fake system logger as /system/bin/logcat2 and /sbin/logcat2_recvy, and
// the workstation's gzip also as /sbin/gzip_recvy. 0 or -1 with errno.
int sim_logd_prepare(const char* root, bool fatal);

// Opens the kernel log source for writing without waiting for a reader (the FIFO is opened
// read-write, so it never reads end of file while this descriptor is held). -1 on failure.
int sim_kmsg_writer(const char* root);

// Writes the previous boot's kernel log: to /proc/last_kmsg, or to
// /sys/fs/pstore/console-ramoops when ramoops is true.
int sim_write_last_kmsg(const char* root, const char* data, size_t length, bool ramoops);

// benchsim's piece: prepares the root, starts the recordkeepd next to the running program as
// "recordkeepd -s -k" with BENCHSIM_ROOT and the time scale, and feeds its /proc/kmsg with a
// live kernel log from a thread. 0 or -1.
int sim_logd_start(const char* root, const char* scale);
// Stops the feed and the daemon with what it started.
void sim_logd_stop(void);
// The daemon's pid while it runs, else -1.
pid_t sim_logd_pid(void);
// True once when the daemon has ended by itself: its wait status in *status and the last line
// it wrote on its standard error in last_line (empty when it wrote none). What it started is
// still stopped by sim_logd_stop.
bool sim_logd_ended(int* status, char* last_line, size_t size);
