// The FM radio and Bluetooth side of a simulated handset: rfkill entries, the WCNSS node, the
// FM transport module file, and the chip behind the FM UART.
#pragma once

#include <stddef.h>

// /sys/class/rfkill/rfkill<index>/type holding type_len bytes of type, and, with with_state,
// its state file holding "0" (powered off).
int sim_rfkill_entry(const char* root, int index, const char* type, size_t type_len, bool with_state);

// /dev/wcnss_wlan present (the WCNSS family) or absent (the WCN2243 family).
int sim_wcnss_node(const char* root, bool present);

// /system/lib/modules/radio-iris-transport.ko: a whole image; unreadable (a directory in its
// place: it opens, but every read fails, so a loader reads it short); empty; or missing.
enum class SimModuleFile { kWhole, kUnreadable, kEmpty, kMissing };
int sim_fm_module_file(const char* root, SimModuleFile kind);
// The size of the whole image, as init_module is then told.
size_t sim_fm_module_size(void);

// The chip behind the UART at node (a pseudo-terminal): in kHci mode an HCI command packet
// (0x01, opcode, length, parameters) is answered with a Command Complete event carrying
// status 0, and any other byte is echoed; in kEcho mode every byte is echoed. One chip per
// process. 0, or -1 with errno.
enum class SimChipMode { kHci, kEcho };
int sim_fm_chip_start(const char* root, const char* node, SimChipMode mode);
void sim_fm_chip_stop(void);
