// The interactive heart of the console service.
#pragma once

#include "shell/console.h"

inline constexpr char kBanner[] = "Starting ZEL benchcore\n\n";
inline constexpr char kPrompt[] = "benchcore> ";
inline constexpr int kLineSize = 256;  // bytes taken from a console per read
inline constexpr int kWordSlots = 16;  // 15 words and the null slot

// Greets the consoles, then serves command lines from all of them for the life of the process.
[[noreturn]] void command_loop(int count, ConsoleEntry* consoles);

struct LogBatch;

// Runs one split command line through the table: the handler's result line, or the
// not-found line. The look-up's lines join log, which is written before the handler runs.
// The one-shot and direct modes print no result line.
void dispatch_line(int argc, char** argv, LogBatch* log);
