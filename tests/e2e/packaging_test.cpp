// make install's layout, checked on this build's own install rules (the ARM device build uses
// the same ones): benchcore once, benchd and the command words as links to it except where a
// platform tool has the name, the init snippet.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/root.h"
#include "tests/support/harness.h"
extern char** environ;

namespace {

// Names in dir that are symbolic links to "benchcore". readdir64: a 32-bit build under qemu
// would fail on 64-bit inode numbers.
std::set<std::string> links_to_benchcore(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent64* e = readdir64(d)) {
            char target[64] = {};
            std::string path = dir + "/" + e->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target) == "benchcore")
                names.insert(e->d_name);
        }
        closedir(d);
    }
    return names;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names packaging/platform-tools lists: one a line, # comments.
std::set<std::string> platform_tools() {
    std::string source = __FILE__;
    source = source.substr(0, source.rfind("/tests/"));
    std::istringstream in(read_text(source + "/packaging/platform-tools"));
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') names.insert(line);
    return names;
}

// The sections of an init snippet: "service NAME ..." or "on TRIGGER", each with its indented
// lines.
std::map<std::string, std::vector<std::string>> rc_sections(const std::string& rc) {
    std::map<std::string, std::vector<std::string>> sections;
    std::istringstream in(rc);
    std::string current;
    for (std::string line; std::getline(in, line);) {
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] == '#') continue;
        if (start == 0)
            current = line;
        else
            sections[current].push_back(line.substr(start));
    }
    return sections;
}

TEST(Packaging, InstallLaysOutTheHandsetFiles) {
    const std::string bin = BENCH_BIN_DIR;
    const std::string build = bin.substr(0, bin.rfind('/'));
    char dest[] = "/tmp/benchcore-install.XXXXXX";
    ASSERT_NE(mkdtemp(dest), nullptr);
    // cmake is the workstation's own, also when the build under test is an ARM one under qemu,
    // so it is started here rather than through the harness.
    std::string destdir = std::string("DESTDIR=") + dest;
    const char* argv[] = {"cmake", "--install", build.c_str(), "--prefix", "/", nullptr};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; e++) env.push_back(*e);
    env.push_back(destdir.data());
    env.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "cmake", nullptr, nullptr, const_cast<char**>(argv), env.data()),
              0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);

    const std::string system_bin = std::string(dest) + "/system/bin";
    struct stat st;
    ASSERT_EQ(lstat((system_bin + "/benchcore").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
    // The links of the build tree, benchd among them, each a link to the one file, but none
    // under a platform tool's name: system/bin/reboot would take the platform's place.
    const std::set<std::string> tools = platform_tools();
    ASSERT_EQ(tools.count("reboot"), 1u);
    std::set<std::string> installed = links_to_benchcore(system_bin);
    std::set<std::string> expected;
    for (const std::string& name : links_to_benchcore(bin))
        if (tools.count(name) == 0) expected.insert(name);
    EXPECT_EQ(installed, expected);
    EXPECT_EQ(installed.count("benchd"), 1u);
    EXPECT_FALSE(lstat((system_bin + "/reboot").c_str(), &st) == 0);
    // A word without a link is still a command: benchd runs it.
    benchtest::Handset handset;
    auto r = handset.run(system_bin + "/benchd", {"reboot"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(handset.wait_event("reboot restart"));
    EXPECT_EQ(lstat((system_bin + "/recordkeepd").c_str(), &st) == 0,
              access((bin + "/recordkeepd").c_str(), X_OK) == 0);
    std::string rc = read_text(std::string(dest) + "/system/etc/init/benchcore.rc");
    EXPECT_NE(rc.find("service benchd /system/bin/benchd -i -t "), std::string::npos) << rc;
    EXPECT_NE(rc.find("service recordkeepd /system/bin/recordkeepd -s -k"), std::string::npos)
        << rc;
    sim_remove_root(dest);
}

// The init snippet starts the shell in every boot mode the shell serves, and makes both log
// directories before the daemon starts.
TEST(Packaging, InitSnippetStartsTheShellInItsBootModes) {
    std::string source = __FILE__;
    source = source.substr(0, source.rfind("/tests/"));
    const std::string rc = read_text(source + "/packaging/benchcore.rc");
    auto sections = rc_sections(rc);
    auto has = [&](const std::string& section, const std::string& line) {
        auto it = sections.find(section);
        if (it == sections.end()) return false;
        for (const std::string& l : it->second)
            if (l == line) return true;
        return false;
    };
    // The factory line, and the shell's own boot hook (androidboot.mode=benchcore:diag58).
    for (const char* mode : {"factory", "benchcore:diag58"})
        EXPECT_TRUE(has(std::string("on property:ro.bootmode=") + mode, "start benchd"))
            << mode << "\n"
            << rc;
    for (const char* dir : {"/devlog", "/fataldevlog"})
        EXPECT_TRUE(has("on post-fs-data", std::string("mkdir ") + dir + " 0700 root root"))
            << dir << "\n"
            << rc;
    // Started only by its triggers: otherwise its class would start it in every boot.
    EXPECT_TRUE(
        has("service benchd /system/bin/benchd -i -t /dev/ttyGS0 -t /dev/ttyHSL0", "disabled"))
        << rc;
    EXPECT_NE(rc.find("seclabel"), std::string::npos) << "says a product adds its own label";
}

}  // namespace
