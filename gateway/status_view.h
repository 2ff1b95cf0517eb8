// What the gateway shows of itself while it runs: on a terminal one screen redrawn in
// place, otherwise one JSON object a line every --status-interval (for the journal and
// for scripts). Both are made from one snapshot of the cache's line and the servers'
// counters, so that the screen and the line never tell different stories.
#ifndef ZOR_GATEWAY_STATUS_VIEW_H
#define ZOR_GATEWAY_STATUS_VIEW_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/cache.h"
#include "gateway/config.h"
#include "gateway/counters.h"

namespace zorgateway {

struct StatusSnapshot {
    int64_t timeUs = 0;  // unix µs
    int64_t upUs = 0;    // since the gateway started
    std::string lineName, port;
    std::string listen;  // where Modbus TCP listens; empty: no Modbus
    bool mqtt = false;   // an MQTT broker is configured
    LineState line;
    size_t tags = 0, good = 0, stale = 0, bad = 0;  // tags by the quality served now

    struct Modbus {
        uint64_t connected = 0, accepted = 0, overLimit = 0, denied = 0, idleClosed = 0,
                 badFrames = 0, reads = 0, writes = 0;
        std::array<uint64_t, 256> byFunction{};
        std::array<uint64_t, 12> exceptions{};
    } modbus;
    struct Mqtt {
        bool connected = false;
        uint64_t connects = 0, refusals = 0, published = 0, buffered = 0, dropped = 0, commands = 0,
                 rejected = 0;
    } mqttCounts;
};

// The state now. startUs: when the gateway started, unix µs.
StatusSnapshot TakeStatus(const GatewayConfig& config, const std::string& listen,
                          const Cache& cache, const GatewayCounters& counters, int64_t nowUs,
                          int64_t startUs);

// One JSON object, without the newline: {"status": ..., "time": ..., "line": {...},
// "modbus": {...}, "mqtt": {...}}. Counts of requests and exceptions name only the
// function codes and exception codes that occurred.
std::string StatusJsonLine(const StatusSnapshot& s);

// The screen, one string per row, each at most `columns` wide.
std::vector<std::string> StatusScreen(const StatusSnapshot& s, int columns);

// The name of a Modbus function code ("read input registers") and of an exception code
// ("gateway target failed"), as the status shows them; "function N" / "exception N" for
// codes the gateway has no name for.
std::string FunctionName(int code);
std::string ExceptionName(int code);
// "read input registers 300, write registers 2" and "0B gateway target failed 7": the
// codes that occurred, with their counts; "none" when none did.
std::string RequestsText(const StatusSnapshot::Modbus& m);
std::string ExceptionsText(const StatusSnapshot::Modbus& m);

}  // namespace zorgateway

#endif
