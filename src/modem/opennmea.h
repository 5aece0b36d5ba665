// opennmea: the active console as a transparent pipe to the positioning receiver's NMEA port.
#pragma once

int cmd_opennmea(int argc, char** argv);
