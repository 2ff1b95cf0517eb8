// What the parts of zorlw share: its exit codes (exit_codes.h), what the command line
// gives the commands, and how an error is reported.
#ifndef ZORLW_CLI_H
#define ZORLW_CLI_H

#include <cstdio>
#include <string>
#include <vector>

#include "programs/zorlw/exit_codes.h"
#include "programs/zorlw/line_options.h"

namespace CLI {
class App;
}

namespace zorlw {

// The read timeout per byte that zorlw hands Init when --timeout is not given.
inline constexpr int kDefaultTimeoutMs = 1000;
// The read timeouts --timeout takes, in ms.
inline constexpr int kMinTimeoutMs = 10, kMaxTimeoutMs = 600000;

struct PortOptions {
    std::string port;
    LineOptions line;  // over the driver's defaults from GetInfo
    int timeoutMs = kDefaultTimeoutMs;

    bool operator==(const PortOptions&) const = default;
};

struct GlobalOptions {
    std::string driver;
    std::string logFile;
    std::string logLevel;  // empty: the host library's own (HOLNET_LOG_LEVEL, else events)
    PortOptions port;
};

struct PollOptions {
    std::vector<std::string> tags;
    int intervalMs = 0;
    int sweeps = 0;
    bool json = false;
    std::string csv;     // --csv FILE, "-" for standard output
    std::string report;  // --report FILE
    std::string simDevice;
};

// Adds --local-time, which shows the times of the human outputs in the local zone.
void AddLocalTimeFlag(CLI::App& command);

// Prints "zorlw: message" on standard error; false, for `return Fail(...)`.
inline bool Fail(const std::string& message) {
    std::fprintf(stderr, "zorlw: %s\n", message.c_str());
    return false;
}

}  // namespace zorlw

#endif
