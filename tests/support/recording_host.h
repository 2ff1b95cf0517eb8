// A recording stand-in for the host library, linked into unit tests in place of
// HOLNET: every err call is kept with its level, format text and arguments, and the
// client functions follow a script and record their calls.
#ifndef ZOR_TESTS_RECORDING_HOST_H
#define ZOR_TESTS_RECORDING_HOST_H

#include <cstdint>
#include <string>
#include <vector>

namespace zortest {

struct LogEntry {
    int32_t level;
    std::string format;             // the format text exactly as the driver passed it
    std::vector<std::string> args;  // each conversion's value, rendered as text
    std::string text;               // the formatted message
};

std::vector<LogEntry> Logs();
void ClearLogs();
// Formats of the recorded messages, in order.
std::vector<std::string> LogFormats();

// The script and the record of the client functions.
struct HostScript {
    uint16_t mkClientResult = 0;
    uint8_t clientId = 0x41;
    uint16_t version = 820;
};
void SetHostScript(const HostScript& script);
// Calls in order, e.g. "HolMkClient(ZorQk7Tm05,1,0,id=32)", "HolGetHolnetVer(65,ver=0)".
std::vector<std::string> HostCalls();
void ResetHost();  // clears logs, calls and script

}  // namespace zortest

#endif
