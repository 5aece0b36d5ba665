// How the emulated machine's init starts a service, the way the handset's init does: a
// session leader with its own process group (so a console opened without O_NOCTTY becomes
// the service's controlling terminal, and its hang-up reaches the service as on a handset),
// the snippet's user, its groups (the first the primary one) and, when the snippet names
// them, exactly its capabilities; then the program runs as this very process.
//   svcstart PIDFILE USER GROUPS CAPS PROGRAM [ARG...]
// GROUPS is comma-separated; CAPS is "-" when the snippet has no capabilities line (a root
// service keeps all of them, another none), else a comma-separated list, maybe empty.
// An unknown user, group or capability is refused, as init refuses such a service.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"

namespace {

// The handset's fixed user and group names (no passwd file there).
struct Id {
    const char* name;
    unsigned id;
};
constexpr Id kIds[] = {
    {"root", 0},        {"system", 1000}, {"radio", 1001},  {"bluetooth", 1002},
    {"graphics", 1003}, {"input", 1004},  {"audio", 1005},  {"camera", 1006},
    {"log", 1007},      {"compass", 1008}, {"mount", 1009}, {"wifi", 1010},
    {"adb", 1011},      {"install", 1012}, {"media", 1013}, {"dhcp", 1014},
    {"sdcard_rw", 1015}, {"vpn", 1016},   {"keystore", 1017}, {"usb", 1018},
    {"drm", 1019},      {"shell", 2000},  {"cache", 2001},  {"diag", 2002},
    {"net_bt_admin", 3001}, {"net_bt", 3002}, {"inet", 3003}, {"net_raw", 3004},
    {"net_admin", 3005}, {"nobody", 9999},
};

// The kernel's capability names, as the snippet writes them (without CAP_).
constexpr const char* kCaps[] = {
    "CHOWN", "DAC_OVERRIDE", "DAC_READ_SEARCH", "FOWNER", "FSETID", "KILL", "SETGID",
    "SETUID", "SETPCAP", "LINUX_IMMUTABLE", "NET_BIND_SERVICE", "NET_BROADCAST", "NET_ADMIN",
    "NET_RAW", "IPC_LOCK", "IPC_OWNER", "SYS_MODULE", "SYS_RAWIO", "SYS_CHROOT", "SYS_PTRACE",
    "SYS_PACCT", "SYS_ADMIN", "SYS_BOOT", "SYS_NICE", "SYS_RESOURCE", "SYS_TIME",
    "SYS_TTY_CONFIG", "MKNOD", "LEASE", "AUDIT_WRITE", "AUDIT_CONTROL", "SETFCAP",
    "MAC_OVERRIDE", "MAC_ADMIN", "SYSLOG", "WAKE_ALARM", "BLOCK_SUSPEND", "AUDIT_READ",
    "PERFMON", "BPF", "CHECKPOINT_RESTORE",
};
constexpr int kCapCount = static_cast<int>(sizeof kCaps / sizeof kCaps[0]);

bool lookup_id(const std::string& name, unsigned* out) {
    for (const Id& id : kIds) {
        if (name == id.name) {
            *out = id.id;
            return true;
        }
    }
    return false;
}

int lookup_cap(const std::string& name) {
    for (int i = 0; i < kCapCount; i++) {
        if (name == kCaps[i]) return i;
    }
    return -1;
}

std::vector<std::string> split(const char* text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = text;; p++) {
        if (*p == ',' || *p == '\0') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return out;
}

[[noreturn]] void fail(const char* what, const char* detail) {
    fprintf(stderr, "svcstart: %s %s\n", what, detail);
    _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: svcstart PIDFILE USER GROUPS CAPS PROGRAM [ARG...]\n");
        return 2;
    }
    unsigned uid = 0;
    if (!lookup_id(argv[2], &uid)) fail("unknown user", argv[2]);
    std::vector<gid_t> groups;
    for (const std::string& g : split(argv[3])) {
        unsigned gid = 0;
        if (!lookup_id(g, &gid)) fail("unknown group", g.c_str());
        groups.push_back(gid);
    }
    if (groups.empty()) groups.push_back(uid);  // init's default: the user's own group
    bool caps_given = strcmp(argv[4], "-") != 0;
    uint64_t caps = 0;
    if (caps_given) {
        for (const std::string& c : split(argv[4])) {
            int n = lookup_cap(c);
            if (n < 0) fail("unknown capability", c.c_str());
            caps |= uint64_t{1} << n;
        }
    }

    if (setsid() < 0) fail("setsid:", strerror(errno));
    {
        UniqueFd pid(retry_eintr(
            [&] { return open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }));
        char text[24];
        int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
        if (!pid.ok() || write_full(pid.get(), text, static_cast<size_t>(n)) < 0)
            fail("cannot write", argv[1]);
    }

    if (caps_given) {
        // What is not listed can never come back, for root as for any other user.
        for (int i = 0; i < kCapCount; i++) {
            if (!(caps & (uint64_t{1} << i))) prctl(PR_CAPBSET_DROP, i, 0, 0, 0);
        }
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0) fail("keepcaps:", strerror(errno));
    }
    if (setgroups(groups.size() - 1, groups.data() + 1) < 0) fail("setgroups:", strerror(errno));
    if (setresgid(groups[0], groups[0], groups[0]) < 0) fail("setgid:", strerror(errno));
    if (setresuid(uid, uid, uid) < 0) fail("setuid:", strerror(errno));
    if (caps_given && uid != 0) {
        // A user other than root keeps the listed capabilities across the exec as ambient ones.
        __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        for (int i = 0; i < 2; i++) {
            uint32_t part = static_cast<uint32_t>(caps >> (32 * i));
            data[i].effective = data[i].permitted = data[i].inheritable = part;
        }
        if (syscall(SYS_capset, &hdr, data) < 0) fail("capset:", strerror(errno));
        for (int i = 0; i < kCapCount; i++) {
            if ((caps & (uint64_t{1} << i)) &&
                prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, i, 0, 0) < 0)
                fail("ambient capability:", kCaps[i]);
        }
    }
    execv(argv[5], argv + 5);
    fail("cannot run", argv[5]);
}
