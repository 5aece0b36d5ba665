// The signals that stop the daemon (SIGTERM from init when it stops the service or the
// handset shuts down, SIGINT and SIGHUP): they end it as their default action would, but not
// before the kernel log's lines that wait in memory are stored.
#pragma once

#include <sys/types.h>

// Catches SIGTERM, SIGINT and SIGHUP where their action is still the default (one that was
// ignored stays ignored). logger is the system logger child that a stop also sends SIGTERM,
// -1 when there is none.
void stop_signals_install(pid_t logger);
// While lines wait in memory a stop is only noted, for the capture to store them first;
// otherwise it ends the daemon at once.
void stop_signals_hold(bool held);
// Becomes readable once a stop was noted; -1 when the signals are not caught.
int stop_signals_fd(void);
// The stopping signal noted, 0 when none (a stray wake-up of stop_signals_fd is taken too).
int stop_signal_taken(void);
// Ends the daemon by sig as its default action does, the system logger sent SIGTERM first.
[[noreturn]] void stop_signals_finish(int sig);
// In a forked child that runs no program: the default actions again, the descriptors closed.
void stop_signals_reset_in_child(void);
