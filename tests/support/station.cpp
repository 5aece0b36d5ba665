#include "tests/support/station.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace benchtest {

int stretch(int ms) {
#ifdef BENCHSIM_EXEC_WRAPPER
    return ms * 4;
#else
    return ms;
#endif
}

namespace {

bool proc_stat_path(const char* path, ProcStat* out) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) return false;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The name in parentheses may hold anything, a ")" too: the fields follow the last one.
    const char* p = strrchr(buf, ')');
    int parent = 0, session = 0;
    unsigned long utime = 0, stime = 0;
    char state = '?';
    if (p == nullptr || sscanf(p + 2, "%c %d %*d %d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state,
                               &parent, &session, &utime, &stime) != 5)
        return false;
    out->state = state;
    out->parent = parent;
    out->session = session;
    out->cpu_ticks = static_cast<long>(utime + stime);
    return true;
}

}  // namespace

bool proc_stat(pid_t pid, ProcStat* out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    return proc_stat_path(path, out);
}

bool seen_asleep(pid_t pid, int samples) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < samples; i++) {
        DIR* d = opendir(task.c_str());
        if (d == nullptr) return false;
        bool any_ready = false, any_thread = false;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            ProcStat st;
            // A thread that ended between the listing and the look is no longer ready.
            if (!proc_stat_path((task + "/" + e->d_name + "/stat").c_str(), &st)) continue;
            any_thread = true;
            if (st.state == 'R') any_ready = true;
        }
        closedir(d);
        if (!any_thread) return false;
        if (!any_ready) return true;
        usleep(5000);
    }
    return false;
}

void Station::send_line(const std::string& line) {
    console_->send(line + "\n");
    EXPECT_TRUE(console_->expect(crlf(line + "\n"))) << console_->transcript();
}

std::string Station::answer(int timeout_ms) {
    size_t from = console_->position();
    EXPECT_TRUE(console_->expect(kPrompt, timeout_ms)) << console_->transcript();
    // The position is now behind the prompt, so its length is taken off to end the answer before
    // it.
    size_t to = console_->position() - kPrompt.size();
    return to >= from ? console_->transcript().substr(from, to - from) : std::string();
}

std::string Station::ask(const std::string& line, int timeout_ms) {
    send_line(line);
    return answer(timeout_ms);
}

std::string Station::sync() {
    static const std::string kWord = "benchtest-sync";
    static const std::string kAnswer = "[ERROR] Command not found: " + kWord + "\r\n" + kPrompt;
    size_t from = console_->position();
    // Not send_line(), whose wait for the echo would move the read position past the pending
    // output that this returns.
    console_->send(kWord + "\n");
    EXPECT_TRUE(console_->expect(kAnswer, 10000)) << console_->transcript();
    size_t to = console_->position() - kAnswer.size();
    std::string before = to >= from ? console_->transcript().substr(from, to - from) : "";
    size_t echo = before.find(kWord + "\r\n");
    // The 2 is the echo's carriage return and line feed. Output of earlier lines may stand before
    // the echo, so it is cut out wherever it is found.
    if (echo != std::string::npos) before.erase(echo, kWord.size() + 2);
    return before;
}

bool Station::wait_raw(int timeout_ms) const {
    // A pseudo-terminal has one line discipline: its settings read the same from either end.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(stretch(timeout_ms));
    for (;;) {
        termios t;
        if (tcgetattr(console_->master(), &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0 &&
            (t.c_oflag & OPOST) == 0)
            return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

long Station::cpu_ticks(pid_t pid) {
    ProcStat st;
    return proc_stat(pid, &st) ? st.cpu_ticks : -1;
}

}  // namespace benchtest
