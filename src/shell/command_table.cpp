// Rows stay in the order of the product's command list; a row is enabled when its command is
// built, so every word in the table really works.
#include "shell/command_table.h"

#include <string.h>

#include "modem/diag58.h"
#include "modem/opendiag.h"
#include "modem/openmodem.h"
#include "modem/opennmea.h"
#include "modem/readiness.h"
#include "shell/log_batch.h"

const CommandEntry kCommandTable[] = {
    // {"audiotest", cmd_audiotest},  (syscmd/, not built yet)
    {"diag58", cmd_diag58},
    // {"powertest", cmd_powertest},  (syscmd/, not built yet)
    {"opendiag", cmd_opendiag},
    {"openmodem", cmd_openmodem},
    {"opennmea", cmd_opennmea},
    // {"exec", cmd_exec},  (syscmd/, not built yet)
    // {"jump", cmd_jump},  (syscmd/, not built yet)
    // {"sysattr", cmd_sysattr},  (syscmd/, not built yet)
    {"waitfor", cmd_waitfor},
    // {"reboot", cmd_reboot},  (syscmd/, not built yet)
    // {"wifitest", cmd_wifitest},  (wifi/, not built yet)
    // {"btfmtest", cmd_btfmtest},  (fmbt/, not built yet)
    // {"fmpath1", cmd_fmpath1},  (fmbt/, not built yet)
    // {"fmpath2", cmd_fmpath2},  (fmbt/, not built yet)
    // {"testfm", cmd_testfm},  (fmbt/, not built yet)
    // {"testwcn3660", cmd_testwcn3660},  (fmbt/, not built yet)
    {"getmdm9kserial", cmd_getmdm9kserial},
    // {"fmrouter", cmd_fmrouter},  (fmbt/, not built yet)
    // {"fmpath", cmd_fmpath},  (fmbt/, not built yet)
    // {"fmaudio", cmd_fmaudio},  (fmbt/, not built yet)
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
