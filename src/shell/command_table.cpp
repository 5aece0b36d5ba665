// Rows stay in the order of the product's command list; a row is added when its command is
// built, so every word in the table really works.
#include "shell/command_table.h"

#include <string.h>

#include "modem/readiness.h"
#include "shell/log_batch.h"

const CommandEntry kCommandTable[] = {
    {"waitfor", cmd_waitfor},
    {"getmdm9kserial", cmd_getmdm9kserial},
    {nullptr, nullptr},
};

const CommandEntry* find_command(const char* word, bool log_rows) {
    LogBatch log;
    const CommandEntry* row = kCommandTable;
    for (; row->name != nullptr; row++) {
        if (log_rows)
            log_add(&log, "find for [%s] %s %p\n", word, row->name,
                    reinterpret_cast<void*>(row->handler));
        if (strcmp(word, row->name) == 0) break;
    }
    log_flush(&log);
    return row->name != nullptr ? row : nullptr;
}
