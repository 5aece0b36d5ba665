// Starting child programs.
#pragma once

#include <sys/types.h>

// Forks; the child executes program (a handset path, or a name looked up in the handset's PATH)
// with argv. When it cannot be started, the child writes failure_line (if not null) to
// standard output and ends with status 127. Returns the child's pid to the parent, or -1 when
// fork fails. Standard output is flushed first so the child does not inherit buffered text.
pid_t spawn_program(const char* program, char* const argv[], const char* failure_line);
