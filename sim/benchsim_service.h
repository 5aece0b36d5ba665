// benchsim's side of the console service and of the handset's life: starting and stopping
// benchd as init would, sending it SIGTERM, and noticing in sim/events.log that the handset
// was asked to restart or power off.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "sim/benchsim.h"

// benchd -i with a -t per console, in a session of its own, with the handset's environment.
int sim_benchd_start(Handset* h);
// SIGTERM to its process group, SIGKILL after a grace period; also what it left behind.
void sim_benchd_stop(Handset* h);
// A signal to benchd alone: SIGTERM as a station ends a Wi-Fi test, SIGUSR1 as it ends the
// FM bridge. 0, or -1 when benchd is not up.
int sim_benchd_signal(Handset* h, int sig);

// What the handset was last asked to do, read from sim/events.log.
enum class HandsetRequest { kNone, kRestart, kPowerOff };

struct EventsWatch {
    off_t offset = 0;        // how far events.log has been read
    char request[128] = {};  // the event line of the last restart or power-off asked for
};

// Reads the lines appended to events.log since the last call. Returns the last restart or
// power-off that the platform carried out (a refused one, with sim/fail/reboot present, does
// not count), or kNone.
HandsetRequest sim_events_scan(const Handset* h, EventsWatch* watch);

// Where the simulated kernel log piece keeps what it wrote to /proc/kmsg in this run. At a
// restart it becomes /proc/last_kmsg, as the platform keeps the previous run's kernel log.
constexpr const char* kKernelLogRecord = "/sim/kmsg.log";
// Moves the run's kernel log to /proc/last_kmsg (or removes a stale one when this run kept
// none). 1 when a log was kept, 0 when there was none, -1 on failure.
int sim_keep_last_kmsg(const Handset* h);
