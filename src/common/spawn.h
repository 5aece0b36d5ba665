// Starting child programs, and the process-wide rules about children and signals.
#pragma once

#include <sys/types.h>

// Run once at the start of a service, before anything opens a descriptor:
// - any of descriptors 0, 1 and 2 that is closed is opened on /dev/null, so the first
//   device we open can never land on one of them and be lost to a later dup2;
// - SIGPIPE is ignored: a write to a dead peer is an error to report, not death;
// - SIGCHLD is at its default, never ignored, so that waits by pid see their child.
void process_policies_init(void);

// What a child does before it runs its program: SIGPIPE back to its default and an empty
// signal mask (a command may have blocked signals for its own threads). Safe between fork and
// exec and in a signal handler. For a process that executes a program in place of itself.
void child_reset_signals(void);

// How a child is started, as posix_spawn's attributes say it. Every child also starts with
// its signals as a freshly started program has them: signals are held in the caller across
// the fork, the child puts every handler of ours and an ignored SIGPIPE back to the default
// and then unblocks everything, so no handler of ours ever runs in it.
enum class ChildInput { kInherit, kNull };
enum class ChildOutput { kInherit, kDescriptor };
enum class ChildGroup { kInherit, kNewGroup };

struct SpawnOptions {
    // kNull: a child that must not take the station's lines from the console.
    ChildInput input = ChildInput::kInherit;
    // Standard output: inherited, or onto output_fd.
    ChildOutput output = ChildOutput::kInherit;
    int output_fd = -1;
    // Standard error goes where standard output goes.
    bool errors_with_output = false;
    ChildGroup group = ChildGroup::kInherit;
    // Left running while the command returns: registered, so that reap_background_children()
    // collects it by pid.
    bool background = false;
    // program is a path of this machine already (plat_shell_path), not a handset path.
    bool local_path = false;
    // Written by the child on its standard output before it executes the program.
    const char* child_line = nullptr;
    // Written by the child when the program cannot be started, before it ends with status
    // 127; a "%d" in it stands for the errno of the failed start.
    const char* failure_line = nullptr;
    // A descriptor of ours (opened close-on-exec) that the program keeps open, -1 for none.
    int keep_fd = -1;
    // The child is killed when the process that started it ends, so it never outlives it
    // unnoticed (a helper working on files its starter owns).
    bool ends_with_parent = false;
};

// A child left running while the command returns (a capture or playback tool, a daemon): it
// must not take the station's lines, and it is collected by pid.
inline constexpr SpawnOptions kBackgroundChild = {.input = ChildInput::kNull, .background = true};

// Forks; the child executes program (a handset path, or a name looked up in the handset's
// PATH) with argv as options say. Returns the child's pid to the parent, or -1 with errno when
// fork fails (reporting that is the caller's). Every stdio stream is flushed first, so the
// child does not inherit buffered text and nothing comes out twice or out of order.
pid_t spawn_program(const char* program, char* const argv[], const SpawnOptions& options = {});

// Collects the registered children that have ended, without waiting. Never waits for "any
// child": programs started by exec or jump inherit our disposition and must see their own.
void reap_background_children(void);
// True while a registered child has not been collected yet.
bool background_children_left(void);

// Waits for that child and gives its raw wait status; retries EINTR. 0, or -1 with errno.
int wait_program(pid_t pid, int* status);
