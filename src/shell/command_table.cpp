// Rows stay in the order of the product's command list; a row is added when its command is
// built, so every word in the table really works.
#include "shell/command_table.h"

#include <stdio.h>
#include <string.h>

#include "modem/readiness.h"

const CommandEntry kCommandTable[] = {
    {"waitfor", cmd_waitfor},
    {"getmdm9kserial", cmd_getmdm9kserial},
    {nullptr, nullptr},
};

const CommandEntry* find_command(const char* word, bool log_rows) {
    for (const CommandEntry* row = kCommandTable; row->name != nullptr; row++) {
        if (log_rows)
            fprintf(stderr, "find for [%s] %s %p\n", word, row->name,
                    reinterpret_cast<void*>(row->handler));
        if (strcmp(word, row->name) == 0) return row;
    }
    return nullptr;
}
