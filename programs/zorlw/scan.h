// `zorlw scan`: which line settings a controller answers at. The plan (every baud rate the
// driver can ask for, fastest first, times each framing), its time bound, and the walk
// through it, apart from the driver: the walk is handed a probe that opens the port at
// one setting and reads one tag, so that the same walk runs on the real port and on the
// scripted one.
#ifndef ZORLW_SCAN_H
#define ZORLW_SCAN_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "entry/zorlwdv.h"
#include "outcomes/failure_kind.h"

namespace zorlw {

// A framing by its usual short name: data bits, parity letter, stop bits ("7E1").
struct Framing {
    const char* name;
    uint16_t dataBits;
    uint16_t parity;    // the line block's code: 0 none, 1 odd, 2 even
    uint16_t stopBits;  // the line block's code: 0 one, 2 two
};

// The framings a scan tries, in order: 8N1, 8E1, 8O1, 7E1, 7O1, 8N2.
std::span<const Framing> ScanFramings();
// The framing's name of a line ("8E1"); "?" for one a scan never tries.
std::string FramingName(const LineParams& line);

struct ScanOptions {
    std::string port;
    std::string tag = "186";  // a readable tag whose read changes nothing
    int timeoutMs = 100;
    bool all = false;
    bool json = false;
    std::vector<int> bauds;             // empty: every rate the driver can ask for
    std::vector<std::string> framings;  // empty: every framing of ScanFramings
};

// The settings to try, in order: each rate (fastest first) with each framing. False, with
// the reason for the user, for a --baud the driver cannot ask this system for or a
// framing the scan does not know.
bool PlanScan(const ScanOptions& options, std::vector<LineParams>* plan, std::string* error);

// The longest the plan takes: the driver's bound on one call (CallBoundMs) at each setting
// with the read timeout in force, summed.
uint64_t ScanBoundMs(std::span<const LineParams> plan, uint32_t timeoutInForceMs);

// What one setting gave.
struct Probe {
    bool opened = false;  // Init took the setting
    std::string why;      // !opened: why the port would not open
    int32_t result = 0;   // the read's result
    zorhealth::FailureKind failure = zorhealth::FailureKind::kNone;
    int attempts = 0;   // frames the driver sent
    double ms = 0;      // the read's time, from the host's side
    std::string value;  // the value read, as zorlw prints it
};
using Prober = std::function<Probe(const LineParams& line)>;

// Whether the controller heard the request at this setting: a value, or its own "!".
bool Answers(const Probe& probe);

// Walks the plan, printing a line (or a JSON object) per setting to `out` as it goes,
// the bound before the first, and stops at the first setting that answers unless
// options.all. Returns the exit code: kExitOk when one answered; kExitComm when none
// did, or when the port would not open at the first setting (the cause on standard
// error).
int RunScan(const ScanOptions& options, std::span<const LineParams> plan, uint32_t timeoutInForceMs,
            const Prober& probe, std::FILE* out);

}  // namespace zorlw

#endif
