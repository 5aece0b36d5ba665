#include "syscmd/audiotest.h"

#include <errno.h>
#include <stdio.h>

#include "common/spawn.h"

namespace {

constexpr const char* kLoopbackTool = "/system/bin/asound";
constexpr const char* kQmuxd = "/system/bin/qmuxd";
constexpr const char* kDefaultId = "2";

}  // namespace

int cmd_audiotest(int argc, char** argv) {
    printf("%s(%d, {%s})\n", "audiotest_main", argc, argv[0]);
    const char* id = argc == 2 ? argv[1] : kDefaultId;

    // Ids beginning with "q" name a loopback over the modem link, which needs qmuxd running:
    // it gets a child of its own, beside the tool.
    if (argc == 2 && id[0] == 'q') {
        char qmuxd[] = "qmuxd";
        char* qmuxd_argv[] = {qmuxd, nullptr};
        if (spawn_program(kQmuxd, qmuxd_argv, kBackgroundChild) < 0) perror("audiotest: qmuxd");
    }

    char tool[] = "/system/bin/asound";
    char mode[] = "-voiceloopback";
    char id_flag[] = "-id";
    char auto_flag[] = "-auto";
    char seconds[] = "999999";
    char* tool_argv[] = {tool, mode, id_flag, const_cast<char*>(id), auto_flag, seconds, nullptr};
    if (spawn_program(kLoopbackTool, tool_argv, kBackgroundChild) < 0) {
        int err = errno;
        perror("audiotest: fork");
        errno = err;
        return -1;
    }
    printf("enter voice loopback on %s", id);
    return 0;
}
