// The host ends of the emulated machine's modem AT ports and NMEA port: the simulation's own
// emulators (sim/modem_device, sim/nmea_source), each on a pseudo-terminal under ROOT, which
// benchvm bridges to a virtio port of the machine.
//   vm_devices ROOT
// Prints "HANDSET-PATH HOST-PATH" for each port, "control HANDSET-PATH" for each control node
// that shows an attachment is up and is not its port (the machine's init makes it a plain
// file, as the simulated handset does), then "ready"; runs until its standard input ends or
// it gets SIGTERM.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "sim/modem_device.h"
#include "sim/nmea_source.h"
#include "src/modem/attachments.h"

namespace {

constexpr const char* kNmeaPort = "/dev/smd27";
constexpr int kNmeaPeriodMs = 1000;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vm_devices ROOT\n");
        return 2;
    }
    const char* root = argv[1];
    char dev[PATH_MAX];
    snprintf(dev, sizeof dev, "%s/dev", root);
    if ((mkdir(root, 0755) < 0 && errno != EEXIST) || (mkdir(dev, 0755) < 0 && errno != EEXIST)) {
        fprintf(stderr, "vm_devices: %s: %s\n", dev, strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::vector<SimModem*> modems;
    for (const ModemAttachment& a : kModemAttachments) {
        const char* port = a.at_port;
        SimModem* m = sim_modem_open(root, port, true);
        if (m == nullptr) {
            fprintf(stderr, "vm_devices: %s: %s\n", port, strerror(errno));
            return 1;
        }
        modems.push_back(m);
        printf("%s %s%s\n", port, root, port);
        if (strcmp(a.ready_node, port) != 0) printf("control %s\n", a.ready_node);
    }
    SimNmea* nmea = sim_nmea_open(root, kNmeaPort, kNmeaPeriodMs);
    if (nmea == nullptr) {
        fprintf(stderr, "vm_devices: %s: %s\n", kNmeaPort, strerror(errno));
        return 1;
    }
    printf("%s %s%s\nready\n", kNmeaPort, root, kNmeaPort);
    fflush(stdout);

    while (!g_stop) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int n = poll(&p, 1, 500);
        if (n > 0) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0) break;
        }
    }
    sim_nmea_close(nmea);
    for (SimModem* m : modems) sim_modem_close(m);
    return 0;
}
