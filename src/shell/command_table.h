// The command table: one row per console command word, searched from the top.
#pragma once

using CommandHandler = int (*)(int argc, char** argv);

struct CommandEntry {
    const char* name;
    CommandHandler handler;
    // The handler writes nothing to the log, starts nothing and returns at once: the console
    // loop may then answer the line before it writes the line's log lines, as it does for a
    // line that runs no command, so the station does not wait for the log file.
    bool answer_before_log = false;
};

// Ends with a row whose name is null.
extern const CommandEntry kCommandTable[];

struct LogBatch;

// The first row whose name equals word, or null. With a batch, every row compared is added to
// it as the console loop reports its search.
const CommandEntry* find_command(const char* word, LogBatch* log);
