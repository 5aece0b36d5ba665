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
    {"waitfor", cmd_waitfor},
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

const CommandEntry* find_command(const char* word, LogBatch* log) {
    const CommandEntry* row = kCommandTable;
    for (; row->name != nullptr; row++) {
        if (log != nullptr) {  // "find for [%s] %s %p\n"
            log_put(log, "find for [");
            log_put(log, word);
            log_put(log, "] ");
            log_put(log, row->name);
            log_put(log, " ");
            log_put_address(log, reinterpret_cast<void*>(row->handler));
            log_put(log, "\n");
        }
        if (strcmp(word, row->name) == 0) break;
    }
    return row->name != nullptr ? row : nullptr;
}
