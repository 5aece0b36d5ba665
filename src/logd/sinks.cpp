#include "logd/sinks.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"
#include "logd/config.h"
#include "logd/log_files.h"

LogSink g_kernel_sink = {"", -1, false, 0, false};
LogSink g_fatal_sink = {"", -1, true, 0, false};

void sinks_init(void) {
    g_kernel_sink = {g_config.kernel_log_path, -1, false, 0, false};
    g_fatal_sink = {g_config.fatal_log_path, -1, !g_config.fatal_enabled, 0, false};
}

void sync_fatal_sink(void) {
    if (!g_fatal_sink.unsynced) return;
    g_fatal_sink.unsynced = false;
    if (g_fatal_sink.fd >= 0) retry_eintr([] { return fdatasync(g_fatal_sink.fd); });
}

void close_sink(LogSink* sink) {
    if (sink->fd >= 0) close_retry(sink->fd);
    sink->fd = -1;
}

void give_up_sink(LogSink* sink) {
    sink->disabled = true;
    close_sink(sink);
}

// The sink whose file path is, exactly. A prefix would do as well as long as the two live
// files sit in different directories, but "kernel_log" is a prefix of "kernel_log_fatal".
LogSink* sink_of_path(const char* path) {
    const char* kpath = g_config.kernel_log_path;
    if (kpath[0] != '\0' && strcmp(path, kpath) == 0) return &g_kernel_sink;
    const char* fpath = g_config.fatal_log_path;
    if (fpath[0] != '\0' && strcmp(path, fpath) == 0) return &g_fatal_sink;
    return nullptr;
}

int open_sink_file(const char* path, int64_t* size) {
    UniqueFd fd(open_regular(path, O_WRONLY | O_CREAT | O_APPEND, 0644));
    if (!fd.ok()) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) < 0) return -1;
    fchmod(fd.get(), 0644);
    *size = st.st_size;
    return fd.release();
}
