/*
 * Lays out a handset's directory tree on the workstation and removes it again. sim_new_root makes
 * a uniquely named directory and passes it to sim_build_root, which creates the directories first,
 * then the scripts, the gzip link, the kernel command line, the time zone data and last an empty
 * event log. Files are written by sim_write_real, which takes a real path; sim_write_file puts the
 * root before a handset path and creates the parents first. Building stops at the first failure
 * and leaves in place what it has made.
 */
#include "sim/root.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/tzdata_file.h"

namespace {

// The fake tool itself: a POSIX shell script, so the same root serves workstation and ARM
// builds (an ARM program under qemu can start it without any binfmt set-up).
constexpr char kFakeTool[] = R"SH(#!/bin/sh
# Fake platform tool of the simulated handset: records its argument vector, then behaves as
# the files of sim/tools/ say.
name=${0##*/}
tools="$BENCHSIM_ROOT/sim/tools"
line="exec ${0#"$BENCHSIM_ROOT"}"
for arg in "$@"; do line="$line $arg"; done
printf '%s\n' "$line" >> "$BENCHSIM_ROOT/sim/events.log"
[ -f "$tools/$name.stdout" ] && cat "$tools/$name.stdout"
if [ -e "$tools/$name.hang" ]; then
    trap 'exit 143' TERM
    # A parent killed outright (benchd going down with a benchsim killed by SIGKILL) cannot
    # stop its tools: one whose parent has gone ends too, not left running for ever.
    parent=$PPID
    while :; do
        sleep 1
        read -r _ _ _ now _ < /proc/$$/stat
        [ "$now" = "$parent" ] || exit 143
    done
fi
[ -f "$tools/$name.sleep" ] && { read -r secs < "$tools/$name.sleep"; sleep "$secs"; }
status=0
[ -f "$tools/$name.status" ] && read -r status < "$tools/$name.status"
exit "$status"
)SH";

// getprop prints the value of a property and a line feed; an unset property prints an empty
// line. It records itself like every other platform tool.
constexpr char kGetprop[] = R"SH(#!/bin/sh
line="exec ${0#"$BENCHSIM_ROOT"}"
for arg in "$@"; do line="$line $arg"; done
printf '%s\n' "$line" >> "$BENCHSIM_ROOT/sim/events.log"
case "$1" in */*|.|..|'') echo; exit 0;; esac
f="$BENCHSIM_ROOT/sim/props/$1"
if [ -f "$f" ]; then cat "$f"; fi
echo
)SH";

constexpr const char* kDirs[] = {
    "/dev",    "/dev/socket", "/data",     "/proc",      "/sys",      "/system",
    "/system/bin", "/system/xbin", "/sim", "/sim/props", "/sim/tools", "/sim/fail",
};

// Creates the path and its missing parents by ending a copy of the string at each slash: "/a/b"
// makes "/a", then "/a/b". The scan starts at the second character, so a leading slash does not
// yield an empty name. Existing entries are accepted, which lets calls share parents.
int mkdirs(const char* path, mode_t mode) {
    char buf[PATH_MAX];
    if (snprintf(buf, sizeof buf, "%s", path) >= static_cast<int>(sizeof buf)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (char* p = buf + 1; *p; p++) {
        if (*p != '/') continue;
        *p = '\0';
        if (mkdir(buf, mode) < 0 && errno != EEXIST) return -1;
        *p = '/';
    }
    if (mkdir(buf, mode) < 0 && errno != EEXIST) return -1;
    return 0;
}

// Called by nftw for each entry; remove handles files and empty directories alike, and its nonzero
// result on failure ends the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

// The null at the end stops the loop in sim_build_root, so new names go before it.
const char* const kFakeToolNames[] = {"amix",  "arec", "aplay", "asound", "ftmdaemon",
                                      "qmuxd", "svc",  "ifconfig", "sh",  "logcat2",
                                      "rmmod", nullptr};

int sim_build_root(const char* root) {
    char path[PATH_MAX];
    for (const char* dir : kDirs) {
        snprintf(path, sizeof path, "%s%s", root, dir);
        if (mkdirs(path, 0755) < 0) return -1;
    }
    for (const char* const* name = kFakeToolNames; *name; name++) {
        snprintf(path, sizeof path, "%s/system/bin/%s", root, *name);
        // All these names get the same script, which tells them apart by $0. The size less one
        // leaves out the literal's terminator.
        if (sim_write_real(path, kFakeTool, sizeof kFakeTool - 1, 0755) < 0) return -1;
    }
    snprintf(path, sizeof path, "%s/system/bin/getprop", root);
    if (sim_write_real(path, kGetprop, sizeof kGetprop - 1, 0755) < 0) return -1;
    // Compressed generations are real: the handset's gzip is the workstation's.
    const char* gzip = access("/usr/bin/gzip", X_OK) == 0 ? "/usr/bin/gzip" : "/bin/gzip";
    snprintf(path, sizeof path, "%s/system/bin/gzip", root);
    if (symlink(gzip, path) < 0 && errno != EEXIST) return -1;

    static const char kCmdline[] = "console=ttyHSL0,115200n8 androidboot.hardware=sim\n";
    if (sim_write_file(root, "/proc/cmdline", kCmdline, sizeof kCmdline - 1) < 0) return -1;
    if (sim_write_tzdata(root) < 0) return -1;
    snprintf(path, sizeof path, "%s/sim/events.log", root);
    // The file is truncated, so building over an existing root empties its log.
    return sim_write_real(path, "", 0, 0644);
}

int sim_new_root(char* out, size_t size) {
    const char* tmp = getenv("TMPDIR");
    // A relative directory would mean another place after a change of working directory, so only
    // an absolute one is used.
    if (tmp == nullptr || tmp[0] != '/') tmp = "/tmp";
    if (snprintf(out, size, "%s/benchsim.XXXXXX", tmp) >= static_cast<int>(size)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // mkdtemp replaces the X characters in out itself, which is how the caller gets the final
    // path.
    if (mkdtemp(out) == nullptr) return -1;
    // mkdtemp gives access to the owner alone; this lets other users read and enter the root.
    chmod(out, 0755);
    return sim_build_root(out);
}

int sim_remove_root(const char* root) {
    // FTW_DEPTH visits a directory after its contents, since only an empty one can be removed.
    // FTW_PHYS does not follow links, so the gzip link is removed and not the program it points
    // at.
    return nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int sim_write_file(const char* root, const char* path, const char* data, size_t length) {
    char real[PATH_MAX];
    if (snprintf(real, sizeof real, "%s%s", root, path) >= static_cast<int>(sizeof real)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char* slash = strrchr(real, '/');
    if (slash != nullptr && slash != real) {
        *slash = '\0';
        int rc = mkdirs(real, 0755);
        *slash = '/';
        if (rc < 0) return -1;
    }
    return sim_write_real(real, data, length, 0644);
}

// A symbolic link at the path is replaced, never written through: a root's links point at
// files of the workstation (its gzip), which a test must not be able to overwrite.
int sim_write_real(const char* path, const char* data, size_t length, mode_t mode) {
    // O_NOFOLLOW fails with ELOOP when the last part of the path is a link; links among the parent
    // directories are still followed.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno == ELOOP) {
        if (unlink(path) < 0) return -1;
        // O_EXCL makes this fail if something has taken the path since the unlink.
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    }
    if (fd < 0) return -1;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done. A length of 0 skips it
    // and leaves an empty file.
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // The mode given to open is cut by the umask and ignored for an existing file: with umask 077,
    // a 0755 script would end up 0700.
    fchmod(fd, mode);
    return close(fd);
}

int sim_own_bin_dir(char* out, size_t size) {
    char self[PATH_MAX];
    // readlink does not end the string, so one byte is kept for the terminator.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) return -1;
    self[n] = '\0';
    char* slash = strrchr(self, '/');
    if (slash == nullptr) {
        errno = ENOENT;
        return -1;
    }
    *slash = '\0';
    if (snprintf(out, size, "%s", self) >= static_cast<int>(size)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}
