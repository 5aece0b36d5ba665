// make install's layout, checked on this build's own install rules (the ARM device build uses
// the same ones): benchcore once, benchd and every command word as links to it, the init
// snippet.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "sim/root.h"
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
    // The same links as the build tree has, benchd among them, each a link to the one file.
    std::set<std::string> installed = links_to_benchcore(system_bin);
    EXPECT_EQ(installed, links_to_benchcore(bin));
    EXPECT_EQ(installed.count("benchd"), 1u);
    EXPECT_EQ(lstat((system_bin + "/recordkeepd").c_str(), &st) == 0,
              access((bin + "/recordkeepd").c_str(), X_OK) == 0);
    std::ifstream in(std::string(dest) + "/system/etc/init/benchcore.rc");
    std::string rc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(rc.find("service benchd /system/bin/benchd -i -t "), std::string::npos) << rc;
    EXPECT_NE(rc.find("service recordkeepd /system/bin/recordkeepd -s -k"), std::string::npos)
        << rc;
    sim_remove_root(dest);
}

}  // namespace
