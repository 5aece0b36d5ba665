// recordkeepd's command line: words of any content (split at NUL bytes). Whatever is
// accepted leaves a configuration whose paths and numbers fit what is formed from them.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logd/config.h"
#include "logd/startup.h"
#include "logd/system_logger.h"

namespace {
int g_null = -1, g_stderr = -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_null = open("/dev/null", O_WRONLY);
    g_stderr = dup(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = {"recordkeepd"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 32; i++) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty() && words.size() < 32) words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    DaemonConfig config{};
    config_set_defaults(&config, size % 2 == 0);
    StartFlags flags;
    // The option errors go to the bit bucket; the fuzzer's own report still reaches stderr.
    dup2(g_null, 2);
    int rc = parse_options(static_cast<int>(words.size()), argv.data(), &config, &flags);
    dup2(g_stderr, 2);
    if (rc != 0) return 0;
    if (strlen(config.log_dir) > static_cast<size_t>(kMaxLogDirLength)) __builtin_trap();
    if (strlen(config.sysbin_dir) > static_cast<size_t>(kMaxSysbinDirLength)) __builtin_trap();
    if (config.system_rotate_bytes < 0 || config.kernel_rotate_bytes < 0) __builtin_trap();
    if (config.system_rotate_bytes % 1024 != 0 || config.kernel_rotate_bytes % 1024 != 0)
        __builtin_trap();
    if (config.system_rotate_count < 0 || config.kernel_rotate_count < 0 ||
        config.kernel_priority < 0)
        __builtin_trap();
    if (config.system_priority < 1 || config.system_priority > 6) __builtin_trap();
    SystemLoggerArgs args;
    if (build_system_logger_args(config, &args) != 0) __builtin_trap();
    return 0;
}
