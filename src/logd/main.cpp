// recordkeepd: the log collection daemon.
#include "common/spawn.h"
#include "logd/startup.h"
#include "platform/platform.h"

// Sets up process policies, then the platform, before the daemon starts; a platform failure exits
// with 2.
int main(int argc, char** argv) {
    process_policies_init();
    if (platform_init(argc > 0 ? argv[0] : "recordkeepd") < 0) return 2;
    return recordkeepd_main(argc, argv);
}
