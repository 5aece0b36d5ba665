// benchcore: the factory test shell, one executable under many names.
#include "common/spawn.h"
#include "fmbt/fm_router.h"
#include "platform/platform.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    process_policies_init();
    fmrouter_stop_signal_init();
    if (platform_init(argc > 0 ? argv[0] : "benchcore") < 0) return 2;
    if (argc < 1) return 0;
    return benchcore_main(argc, argv);
}
