#include "programs/zorlw/line_options.h"

#include <CLI/CLI.hpp>

#include <iterator>
#include <vector>

#include "entry/slots.h"

namespace zorlw {
namespace {

// Indexed by the codes of LineParams, which are the device-control block's: parity 0-4,
// stop bits 0-2.
constexpr const char* kParityNames[] = {"none", "odd", "even", "mark", "space"};
constexpr const char* kStopBitsNames[] = {"1", "1.5", "2"};

template <size_t N>
uint16_t CodeOf(const char* const (&names)[N], const std::string& name, uint16_t otherwise) {
    for (size_t i = 0; i < N; ++i) {
        if (name == names[i]) {
            return static_cast<uint16_t>(i);
        }
    }
    return otherwise;
}

template <size_t N>
const char* NameOf(const char* const (&names)[N], uint16_t code) {
    // Only the low byte is the port's code, as at open.
    const unsigned low = code & 0xFFu;
    return low < N ? names[low] : "?";
}

template <size_t N>
std::vector<std::string> Names(const char* const (&names)[N]) {
    return std::vector<std::string>(std::begin(names), std::end(names));
}

}  // namespace

void AddLineOptions(CLI::App* c, LineOptions* o, const std::string& sides) {
    const LineParams& d = zor::kDefaultLine;
    c->add_option("--baud", o->baud,
                  "baud rate" + sides + " (default " + std::to_string(d.baudRate) + ")")
        ->check(CLI::Range(1, 65535));
    c->add_option("--data-bits", o->dataBits,
                  "data bits (default " + std::to_string(d.dataBits) + ")")
        ->check(CLI::Range(5, 8));
    c->add_option("--parity", o->parity,
                  "none, odd, even, mark or space (default " +
                      std::string(NameOf(kParityNames, d.parity)) + ")")
        ->check(CLI::IsMember(Names(kParityNames)));
    c->add_option("--stop-bits", o->stopBits,
                  "1, 1.5 or 2 (default " + std::string(NameOf(kStopBitsNames, d.stopBits)) +
                      "; 1.5 on Windows only: POSIX ports cannot)")
        ->check(CLI::IsMember(Names(kStopBitsNames)));
}

bool LineFromOptions(const LineOptions& o, const LineParams& defaults, LineParams* line,
                     [[maybe_unused]] std::string* error) {
    *line = defaults;
    if (o.baud != 0) {
        line->baudRate = static_cast<uint16_t>(o.baud);
    }
    if (o.dataBits != 0) {
        line->dataBits = static_cast<uint16_t>(o.dataBits);
    }
    line->parity = CodeOf(kParityNames, o.parity, line->parity);
    line->stopBits = CodeOf(kStopBitsNames, o.stopBits, line->stopBits);
#if !defined(_WIN32)
    if (line->stopBits == 1) {
        *error =
            "--stop-bits 1.5: POSIX serial ports cannot send 1.5 stop bits (termios offers 1 "
            "or 2); give --stop-bits 1 or 2, or use a Windows host for a line that needs 1.5";
        return false;
    }
#endif
    return true;
}

const char* ParityName(uint16_t code) {
    return NameOf(kParityNames, code);
}

const char* StopBitsName(uint16_t code) {
    return NameOf(kStopBitsNames, code);
}

}  // namespace zorlw
