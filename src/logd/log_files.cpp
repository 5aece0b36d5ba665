/*
 * Wraps the daemon's file calls so that a signal cannot fail them and a foreign file cannot be
 * opened as a log. open_retry adds the no-follow and close-on-exec flags, and open_regular builds
 * on it by checking the opened descriptor before anything in the file changes. fopen_retry and
 * chmod_log_file both go through open_regular, so streams and mode changes get the same checks.
 * Failures come back as -1 or null.
 */
#include "logd/log_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"
#include "platform/platform.h"

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The directory and the file name of a path (the name is the series of its generations).
bool split_path(const char* path, char (&dir)[kLogPathSize], const char** base) {
    // The last slash decides: "/data/log/x" gives "/data/log" and "x", and "/x" keeps its slash as
    // "/". base points into path, so it lives only as long as path does.
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        strcpy(dir, ".");
        *base = path;
        return true;
    }
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    // A directory of exactly the buffer's size is refused too, since the NUL needs a byte.
    if (len >= sizeof dir) return false;
    memcpy(dir, path, len);
    dir[len] = '\0';
    *base = slash + 1;
    return true;
}

bool is_directory_entry(DIR* dir, const dirent* e) {
    if (e->d_type == DT_DIR) return true;
    // Some file systems leave the type unknown, so only then is the entry looked up; a link to a
    // directory does not count as one.
    if (e->d_type != DT_UNKNOWN) return false;
    struct stat st;
    return fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

int open_retry(const char* path, int flags, mode_t mode) {
    return retry_eintr_paused(
        [&] { return plat_open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode); });
}

int close_retry(int fd) {
    int r = close(fd);
    return r < 0 && errno == EINTR ? 0 : r;
}

ssize_t read_retry(int fd, void* buf, size_t count) {
    return retry_eintr_paused([&] { return read(fd, buf, count); });
}

// Only the interruption is handled here. A short count is returned as it is, so the caller must
// write the rest.
ssize_t write_retry(int fd, const void* buf, size_t count) {
    return retry_eintr_paused([&] { return write(fd, buf, count); });
}

FILE* fopen_retry(const char* path, const char* mode, mode_t create_mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The plus may stand anywhere, so "rb+" and "r+b" are the same; other letters after the first
    // are ignored, and "aw" appends.
    bool plus = strchr(mode, '+') != nullptr;
    int flags;
    const char* fmode;
    switch (mode[0]) {
        case 'r':
            flags = plus ? O_RDWR : O_RDONLY;
            fmode = plus ? "r+" : "r";
            break;
        case 'w':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            fmode = plus ? "w+" : "w";
            break;
        case 'a':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            fmode = plus ? "a+" : "a";
            break;
        default:
            errno = EINVAL;
            return nullptr;
    }
    int fd = open_regular(path, flags, create_mode);
    if (fd < 0) return nullptr;
    // fdopen does not truncate for "w", so the emptying has to happen in open_regular. On success
    // the stream owns the descriptor; on failure it is closed here.
    FILE* f = fdopen(fd, fmode);
    if (f == nullptr) close_retry(fd);
    return f;
}

int open_regular(const char* path, int flags, mode_t mode) {
    // Truncating is left until the file is known to be ours.
    UniqueFd fd(open_retry(path, (flags & ~O_TRUNC) | O_NONBLOCK, mode));
    if (!fd.ok()) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) < 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // A second name elsewhere is somebody else's file: appending to it, truncating it or
    // making it 0644 would change that file, not a log of ours.
    if (st.st_nlink > 1) {
        errno = EMLINK;
        return -1;
    }
    // Truncating needs a writable descriptor, so a read-only open skips it, as does a file that is
    // already empty.
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && st.st_size > 0 &&
        ftruncate(fd.get(), 0) < 0)
        return -1;
    // The non-blocking flag was only for the open itself; it is taken off again unless the caller
    // asked for it.
    if (!(flags & O_NONBLOCK)) {
        int fl = fcntl(fd.get(), F_GETFL);
        if (fl >= 0) fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd.release();
}

int fclose_retry(FILE* stream) {
    int r = fclose(stream);
    return r != 0 && errno == EINTR ? 0 : r;
}

int statfs_retry(const char* path, struct statfs* st) {
    return retry_eintr_paused([&] { return plat_statfs(path, st); });
}

int chmod_log_file(const char* path, mode_t mode) {
    // The mode is set on the descriptor that was checked, so renaming the path in between cannot
    // redirect it to another file.
    UniqueFd fd(open_regular(path, O_RDONLY));
    if (!fd.ok()) return -1;
    return fchmod(fd.get(), mode);
}

