// What the relay drivers share: CPUs for the station, the relay and the far end; streaming one
// direction at a time; one-byte round trips against an echoing far end, taken pair by pair in
// alternating order; and a control of two identical minimal relays whose spread tells a real
// difference from noise.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <vector>

// Three different CPUs of the bench's affinity set, or pinned false when there are fewer.
struct RelayCpus {
    bool pinned = false;
    int station = -1;
    int relay = -1;
    int far = -1;
};
// Picks them and pins the calling thread (the station) to its CPU; who names the driver in
// the line that says what was chosen, or why nothing was pinned.
RelayCpus relay_pin_station(const char* who);
// Pins every thread of a process to cpu (nothing when cpus are not pinned).
void relay_pin_process(const RelayCpus& cpus, pid_t pid);

// Bytes per second from one master to another: the writer asks for write_size bytes per write
// call, the reader takes whatever has arrived. -1 when the relay stalls.
double relay_stream(int from, int to, size_t write_size, size_t total, char fill);

// A far end that sends back every byte arriving on its descriptors, on a thread of its own.
class RelayEcho {
public:
    RelayEcho(std::vector<int> fds, const RelayCpus& cpus);
    ~RelayEcho();
    RelayEcho(const RelayEcho&) = delete;
    RelayEcho& operator=(const RelayEcho&) = delete;
    bool ok() const { return started_; }

private:
    static void* run(void* self);
    std::vector<int> fds_;
    int cpu_;
    int stop_[2] = {-1, -1};
    unsigned long thread_ = 0;
    bool started_ = false;
};

// Microseconds for one byte from the station's end to the echoing far end and back; -1.
double relay_round_trip(int station);

// One pair of round trips through two relays, a first when a_first; the caller swaps the
// order from one pair to the next. Appends one entry to each of a_us and b_us; 0, or -1.
int relay_trip_pair(int station_a, int station_b, bool a_first, std::vector<double>* a_us,
                    std::vector<double>* b_us);

// The control: the ratio of two identical minimal relays and the band noise alone spans, from
// the ratios of blocks of pairs (each side taken as the numerator alike).
struct RelayControl {
    double ratio = 1;
    double low = 1;
    double high = 1;
};
RelayControl relay_control(const std::vector<double>& a_us, const std::vector<double>& b_us, int blocks);
// Prints the control's figures under the given prefix: PREFIX_ratio, PREFIX_ratio_low and
// PREFIX_ratio_high.
void relay_control_figures(const char* prefix, const RelayControl& control);
// A ratio of the product to the minimal relay, with its verdict against the control: "tie"
// inside the band; for a latency figure (lower is better) "slower" above it and "faster"
// below, for a rate the other way round.
void relay_ratio_figure(const char* name, double ratio, const RelayControl& control, bool latency);
