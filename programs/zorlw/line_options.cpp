/*
 * Turns the four line options into the codes the driver opens a port with, and codes back into
 * names. AddLineOptions binds the options to a LineOptions that the parse fills; LineFromOptions
 * then lays those values over a set of defaults and refuses what this system cannot open. Two name
 * tables serve the help, the parse checks and both directions of the mapping, so an entry's
 * position is its code and must not move.
 */
#include "programs/zorlw/line_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "entry/slots.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "serial/termios_line.h"
#endif

namespace zorlw {
namespace {

// Indexed by the codes of LineParams, which are the device-control block's: parity 0-4,
// stop bits 0-2.
constexpr const char* kParityNames[] = {"none", "odd", "even", "mark", "space"};
constexpr const char* kStopBitsNames[] = {"1", "1.5", "2"};

// Exact match against the table, the index being the code: "even" gives 2, "1.5" gives 1. An empty
// string, for an option not given, matches no entry and so gives `otherwise`.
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
    // The bound keeps a code past the table from indexing it: parity 0x0102 has the low byte 2 and
    // reads "even", parity 7 reads "?".
    return low < N ? names[low] : "?";
}

// The rates a port of this platform is set to by name: on POSIX the only ones termios
// sets; on Windows the ones its serial drivers all take, though many take others too.
std::vector<uint32_t> StandardRates() {
    std::vector<uint32_t> rates;
#if defined(_WIN32)
    for (DWORD rate :
         {CBR_110, CBR_300, CBR_600, CBR_1200, CBR_2400, CBR_4800, CBR_9600, CBR_14400, CBR_19200,
          CBR_38400, CBR_56000, CBR_57600, CBR_115200, CBR_128000, CBR_256000}) {
        rates.push_back(static_cast<uint32_t>(rate));
    }
#else
    // Keeps the order of kSpeeds: the upper_bound in BaudProblem works only on ascending rates.
    for (const zor::posix::Speed& s : zor::posix::kSpeeds) {
        rates.push_back(s.rate);
    }
#endif
    return rates;
}

constexpr uint32_t kFieldLimit = UINT16_MAX;  // the line block's baud rate is 16 bits

// Why --baud cannot be opened; empty when it can.
std::string BaudProblem(int baud) {
    const std::vector<uint32_t> rates = StandardRates();
    const auto rate = static_cast<uint32_t>(baud);
    uint32_t highest = 0;
    for (uint32_t r : rates) {
        highest = r <= kFieldLimit ? std::max(highest, r) : highest;
    }
    // Tested before the list is searched, since a rate can be a standard one and still too wide:
    // 115200 is over 65535.
    if (rate > kFieldLimit) {
        return "--baud " + std::to_string(baud) +
               ": the driver's baud rate field is 16 bits wide (at most " +
               std::to_string(kFieldLimit) + "), so the highest rate it can open is " +
               std::to_string(highest) + "; set the controller to " + std::to_string(highest) +
               " or below";
    }
#if defined(_WIN32)
    return "";
#else
    if (std::find(rates.begin(), rates.end(), rate) != rates.end()) {
        return "";
    }
    // `rate` is not in the list here, so the entry before `above` is the next lower rate and
    // `above` the next higher. Between 9600 and 19200, a --baud of 10000 gives "9600 and 19200".
    const auto above = std::upper_bound(rates.begin(), rates.end(), rate);
    std::string nearest;
    if (above != rates.begin()) {
        nearest = std::to_string(*(above - 1));
    }
    // A higher neighbour over 65535 is left out, as trying it would only be refused in turn.
    if (above != rates.end() && *above <= kFieldLimit) {
        nearest += (nearest.empty() ? "" : " and ") + std::to_string(*above);
    }
    return "--baud " + std::to_string(baud) +
           ": not a rate this system's serial ports can be set to (termios sets standard "
           "rates only); the nearest are " +
           nearest;
#endif
}

template <size_t N>
std::vector<std::string> Names(const char* const (&names)[N]) {
    return std::vector<std::string>(std::begin(names), std::end(names));
}

}  // namespace

// The parse writes through `o`, so *o must outlive it. The numeric ranges start above zero, which
// leaves zero free to mean "not given".
void AddLineOptions(CLI::App* c, LineOptions* o, const std::string& sides) {
    const LineParams& d = zor::kDefaultLine;
    c->add_option("--baud", o->baud,
                  "baud rate" + sides + " (default " + std::to_string(d.baudRate) + ")")
        ->check(CLI::Range(1, INT32_MAX));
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
                     std::string* error) {
    *line = defaults;
    if (o.baud != 0) {
        if (const std::string problem = BaudProblem(o.baud); !problem.empty()) {
            *error = problem;
            return false;
        }
        // BaudProblem has refused everything above 65535; without that the cast would wrap, 115200
        // becoming 49664.
        line->baudRate = static_cast<uint16_t>(o.baud);
    }
    if (o.dataBits != 0) {
        line->dataBits = static_cast<uint16_t>(o.dataBits);
    }
    // The fallback is the value already in *line, so an option not given leaves the default as it
    // is.
    line->parity = CodeOf(kParityNames, o.parity, line->parity);
    line->stopBits = CodeOf(kStopBitsNames, o.stopBits, line->stopBits);
#if !defined(_WIN32)
    // Looks at the merged line, so 1.5 stop bits coming from `defaults` are refused too. *line is
    // already filled in by then: only the return value tells whether it can be opened.
    if (!zor::posix::TermiosSendsStopBits(line->stopBits)) {
        *error =
            "--stop-bits 1.5: POSIX serial ports cannot send 1.5 stop bits (termios offers 1 "
            "or 2); give --stop-bits 1 or 2, or use a Windows host for a line that needs 1.5";
        return false;
    }
#endif
    return true;
}

std::vector<uint32_t> DriverRates() {
    std::vector<uint32_t> rates;
    for (uint32_t r : StandardRates()) {
        if (r <= kFieldLimit) {
            rates.push_back(r);
        }
    }
    std::sort(rates.rbegin(), rates.rend());
    return rates;
}

const char* ParityName(uint16_t code) {
    return NameOf(kParityNames, code);
}

const char* StopBitsName(uint16_t code) {
    return NameOf(kStopBitsNames, code);
}

}  // namespace zorlw
