// The positioning receiver's NMEA port of a simulated handset: a pseudo-terminal behind its
// device path on which an emulator thread sends a fix's sentences once a period.
#pragma once

#include <string>

struct SimNmea;

// Sends a burst of sentences ($GPGGA, $GPGSA, $GPRMC, with their checksums) every period_ms
// on a new pseudo-terminal behind path. A burst that finds the port's buffer full is dropped,
// as a receiver nobody reads from loses its output. What the port is sent is kept.
SimNmea* sim_nmea_open(const char* root, const char* path, int period_ms);
std::string sim_nmea_received(SimNmea* nmea);
void sim_nmea_close(SimNmea* nmea);

// The sentence with its "*XX" checksum and line end, for a body between "$" and "*".
std::string sim_nmea_sentence(const std::string& body);

// The NMEA source of benchsim on "/dev/smd27", one burst a second.
int sim_nmea_start(const char* root);
void sim_nmea_stop(void);
