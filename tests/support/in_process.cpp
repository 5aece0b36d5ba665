/*
 * Lets a test call handset code inside its own process: the environment points platform_init() at
 * a handset's root, and descriptor 1 is redirected to a temporary file that can be read back. Both
 * changes affect the whole process.
 */
#include "tests/support/in_process.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"

namespace benchtest {

void use_handset(const Handset& handset, double scale) {
    setenv("BENCHSIM_ROOT", handset.root().c_str(), 1);
    char text[32];
    snprintf(text, sizeof text, "%g", scale);
    setenv("BENCHSIM_TIME_SCALE", text, 1);
    if (platform_init("tests") < 0) throw std::runtime_error("platform_init failed");
}

StdoutCapture::StdoutCapture() {
    char name[] = "/tmp/benchtest-out.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    path_ = name;
    // Text buffered before the capture must go to the old output, not into the file.
    fflush(stdout);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
}

StdoutCapture::~StdoutCapture() { take(); }

std::string StdoutCapture::take() {
    // The destructor calls this too, so a second call must not restore descriptor 1 again; it
    // returns an empty string.
    if (done_) return {};
    done_ = true;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path_.c_str());
    return ss.str();
}

// Sees only what has reached the file: text still in the stdio buffer is not found until flushed.
bool StdoutCapture::wait_printed(const std::string& text, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace benchtest
