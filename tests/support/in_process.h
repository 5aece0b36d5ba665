// Runs product code inside the test process against a simulated handset.
#pragma once

#include <string>

#include "tests/support/harness.h"

namespace benchtest {

// Points the seam of this process at the handset (sets BENCHSIM_ROOT and the time scale and
// initialises the platform again).
void use_handset(const Handset& handset, double scale = 100);

// Captures what the code under test prints on standard output.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string take();  // everything printed so far; ends the capture
    // For a thread that acts once the code under test has printed text (flushed): waits until
    // what was printed holds it; false when timeout_ms passed first.
    bool wait_printed(const std::string& text, int timeout_ms) const;

private:
    int saved_ = -1;
    std::string path_;
    bool done_ = false;
};

}  // namespace benchtest
