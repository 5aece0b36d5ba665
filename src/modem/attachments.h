// The modem attachments a command can target, one row each: the argument word, the control node
// that shows the attachment is up and how it is waited for, the AT port of openmodem and the
// diag device of opendiag. Also the readiness waits, which print their progress on standard
// output (the active console).
#pragma once

enum class ModemType { kModem, kLte, k9x15, kQsc };

struct ModemAttachment {
    ModemType type;
    const char* word;        // the argument word, also the label printed while waiting
    const char* ready_node;  // control node that shows the attachment is up
    bool check_mdm9k;        // the 9k modem's own status is waited for first
    int at_tries;            // openmodem's wait for the control node
    const char* at_port;
    int diag_tries;          // opendiag's wait; 0: the device is opened at once
    const char* diag_timeout_line;  // opendiag's log line when the wait fails
    const char* diag_path;
};

// The first row is the default, chosen without an argument; the others by their word. The
// simulated handset and the emulated machine serve the AT ports named here.
inline constexpr ModemAttachment kModemAttachments[] = {
    {ModemType::kModem, "modem", "/dev/smd0", false, 5, "/dev/smd0", 0, nullptr, "/dev/diag"},
    {ModemType::kLte, "lte", "/dev/sdioctl0", false, 12, "/dev/sdiotty0", 12, "Wait lte timeout!\n",
     "/dev/diag_mdm"},
    {ModemType::k9x15, "9x15", "/dev/ttyUSB1", true, 12, "/dev/ttyUSB1", 12, "Wait 9x15 timeout!\n",
     "/dev/diag_mdm"},
    {ModemType::kQsc, "qsc", "/dev/smuxctl11", false, 12, "/dev/smuxctl11", 12, "Wait QSC timeout!\n",
     "/dev/diag_qsc"},
};

// The attachment a command's arguments name: without an argument the default ("modem"),
// which takes no word; otherwise the row of "lte", "9x15" or "qsc", or nullptr for any other.
const ModemAttachment* pick_attachment(int argc, char** argv);

// Waits for a device node to open read-only, trying every 5 seconds; tries 0 means no limit.
int wait_for_device(const char* label, const char* path, int tries);
// Polls /proc/mdm9k_status once a second until it holds a "1".
int wait_mdm9k_ready(int tries);
// 1 when /proc/mdm9k_status can be opened for reading, else 0.
int has_mdm9k(void);
// Opens a modem port or diag device with open_with_retry; after the last failed attempt it
// prints "open PATH fail" and returns -1 with the open's errno.
int open_modem_port(const char* path, int flags);
// The readiness wait of an attachment: its control node, after the 9k check where it has one.
int wait_for_modem(ModemType type, int tries);
