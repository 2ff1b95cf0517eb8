// The line options of every zorlw command that opens a line (read, write, reset, poll,
// tap): their one mapping onto the driver's line codes, their defaults, which are the
// driver's GetInfo defaults, and the refusals, which hold for every one of them.
#ifndef ZORLW_LINE_OPTIONS_H
#define ZORLW_LINE_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "entry/zorlwdv.h"

namespace CLI {
class App;
}

namespace zorlw {

// What the command line gave; zero or empty: the default's.
struct LineOptions {
    int baud = 0;
    int dataBits = 0;
    std::string parity;    // "none", "odd", "even", "mark", "space"
    std::string stopBits;  // "1", "1.5", "2"

    bool operator==(const LineOptions&) const = default;
};

// Adds --baud, --data-bits, --parity and --stop-bits to `command`; `sides` follows "baud
// rate" in the help (", both sides").
void AddLineOptions(CLI::App* command, LineOptions* options, const std::string& sides = "");

// The line to open: the options over `defaults`. False, with the reason in *error for the
// user ("--stop-bits 1.5: ..."), when this system cannot open such a line: a baud rate
// above the driver's 16-bit field, or on POSIX one termios cannot set (with the nearest
// it can), or 1.5 stop bits on POSIX.
bool LineFromOptions(const LineOptions& options, const LineParams& defaults, LineParams* line,
                     std::string* error);

// The baud rates the driver can ask this system's ports for, fastest first: the standard
// rates that fit its 16-bit field.
std::vector<uint32_t> DriverRates();

// The option's name of a line's parity or stop-bits code; "?" for a code it has none for.
const char* ParityName(uint16_t code);
const char* StopBitsName(uint16_t code);

}  // namespace zorlw

#endif
