// Starting child programs, and the process-wide rules about children and signals.
#pragma once

#include <sys/types.h>

// Run once at the start of a service, before anything opens a descriptor:
// - any of descriptors 0, 1 and 2 that is closed is opened on /dev/null, so the first
//   device we open can never land on one of them and be lost to a later dup2;
// - SIGPIPE is ignored: a write to a dead peer is an error to report, not death;
// - SIGCHLD is at its default, never ignored, so that waits by pid see their child.
void process_policies_init(void);

// What a forked child does before it runs its program: SIGPIPE back to its default and an
// empty signal mask (a command may have blocked signals for its own threads). Safe to call
// between fork and exec. For code that forks by itself instead of using spawn_program.
void child_reset_signals(void);

// Forks; the child executes program (a handset path, or a name looked up in the handset's PATH)
// with argv. When it cannot be started, the child writes failure_line (if not null) to
// standard output and ends with status 127. Returns the child's pid to the parent, or -1 with
// errno when fork fails. Standard output is flushed first so the child does not inherit
// buffered text and nothing comes out twice or out of order.
pid_t spawn_program(const char* program, char* const argv[], const char* failure_line);

// As spawn_program, for a child that is left running while the command returns (a capture or
// playback tool, a daemon): its standard input is /dev/null, so it cannot take a station's
// lines, and it is registered so that reap_background_children() collects it by pid.
pid_t spawn_background(const char* program, char* const argv[], const char* failure_line);
// Registers a child forked by other means as one left running in the background.
void register_background_child(pid_t pid);
// Collects the registered children that have ended, without waiting. Never waits for "any
// child": programs started by exec or jump inherit our disposition and must see their own.
void reap_background_children(void);
// True while a registered child has not been collected yet.
bool background_children_left(void);

// Waits for that child and gives its raw wait status; retries EINTR. 0, or -1 with errno.
int wait_program(pid_t pid, int* status);
