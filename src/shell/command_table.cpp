// The 21 command words, in the order of the product's command list: the search runs from the
// top and the first row whose name matches wins. Each row's handler lives in the subsystem
// folder its include names.
#include "shell/command_table.h"

#include <string.h>

#include "fmbt/fm_audio.h"
#include "fmbt/fm_bringup.h"
#include "fmbt/fm_router.h"
#include "modem/diag58.h"
#include "modem/opendiag.h"
#include "modem/openmodem.h"
#include "modem/opennmea.h"
#include "modem/readiness.h"
#include "common/log_batch.h"
#include "syscmd/audiotest.h"
#include "syscmd/powertest.h"
#include "syscmd/process.h"
#include "syscmd/reboot.h"
#include "syscmd/sysattr.h"
#include "wifi/wifitest.h"

const CommandEntry kCommandTable[] = {
    {"audiotest", cmd_audiotest},
    {"diag58", cmd_diag58},
    {"powertest", cmd_powertest},
    {"opendiag", cmd_opendiag},
    {"openmodem", cmd_openmodem},
    {"opennmea", cmd_opennmea},
    {"exec", cmd_exec},
    {"jump", cmd_jump},
    {"sysattr", cmd_sysattr},
    {"waitfor", cmd_waitfor, true},
    {"reboot", cmd_reboot},
    {"wifitest", cmd_wifitest},
    {"btfmtest", cmd_btfmtest},
    {"fmpath1", cmd_fmpath1},
    {"fmpath2", cmd_fmpath2},
    {"testfm", cmd_testfm},
    {"testwcn3660", cmd_testwcn3660},
    {"getmdm9kserial", cmd_getmdm9kserial},
    {"fmrouter", cmd_fmrouter},
    {"fmpath", cmd_fmpath},
    {"fmaudio", cmd_fmaudio},
    {nullptr, nullptr},
};

namespace {

constexpr size_t kRows = sizeof kCommandTable / sizeof kCommandTable[0] - 1;
constexpr char kFindFor[] = "find for [";

// The row's half of each look-up line ("NAME ADDRESS\n" of "find for [%s] %s %p\n"), put
// together once per process: the loop logs a line for every row it compares, ten or more for
// each command line, and on a slow handset putting them together anew each time costs the
// station a good part of its wait.
struct RowTexts {
    LogBatch text;  // never written out: the rows fit many times over
    size_t end[kRows];
};

const RowTexts& row_texts(void) {
    static RowTexts rows;
    static bool ready = false;
    if (!ready) {
        for (size_t i = 0; i < kRows; i++) {
            log_put(&rows.text, kCommandTable[i].name);
            log_put(&rows.text, " ");
            log_put_address(&rows.text, reinterpret_cast<void*>(kCommandTable[i].handler));
            log_put(&rows.text, "\n");
            rows.end[i] = rows.text.len;
        }
        ready = true;
    }
    return rows;
}

}  // namespace

const CommandEntry* find_command(const char* word, LogBatch* log) {
    if (log == nullptr) {
        for (size_t i = 0; i < kRows; i++)
            if (strcmp(word, kCommandTable[i].name) == 0) return &kCommandTable[i];
        return nullptr;
    }
    const RowTexts& rows = row_texts();
    // The lines go to the batch in one piece where they fit a buffer of their own (a word of
    // a console line always does), else line by line.
    char lines[2048];
    size_t used = 0;
    const size_t word_len = strlen(word);
    const size_t prefix_len = sizeof kFindFor - 1 + word_len + 2;  // "find for [WORD] "
    const CommandEntry* found = nullptr;
    for (size_t i = 0; i < kRows && found == nullptr; i++) {
        const size_t start = i == 0 ? 0 : rows.end[i - 1];
        const size_t row_len = rows.end[i] - start;
        if (used + prefix_len + row_len > sizeof lines) {
            log_put_bytes(log, lines, used);
            used = 0;
        }
        if (prefix_len + row_len <= sizeof lines) {
            memcpy(lines + used, kFindFor, sizeof kFindFor - 1);
            memcpy(lines + used + sizeof kFindFor - 1, word, word_len);
            memcpy(lines + used + prefix_len - 2, "] ", 2);
            memcpy(lines + used + prefix_len, rows.text.text + start, row_len);
            used += prefix_len + row_len;
        } else {
            log_put(log, kFindFor);
            log_put_bytes(log, word, word_len);
            log_put(log, "] ");
            log_put_bytes(log, rows.text.text + start, row_len);
        }
        if (strcmp(word, kCommandTable[i].name) == 0) found = &kCommandTable[i];
    }
    log_put_bytes(log, lines, used);
    return found;
}
