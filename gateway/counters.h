// What the gateway's servers count as they serve, for its status screen, its JSON
// status line and its summary at exit. Each side updates its own block; the status
// reads them all without a lock.
#ifndef ZOR_GATEWAY_COUNTERS_H
#define ZOR_GATEWAY_COUNTERS_H

#include <array>
#include <atomic>
#include <cstdint>

namespace zorgateway {

using Counter = std::atomic<uint64_t>;

struct ModbusCounters {
    Counter connected{0};                   // connections open now
    Counter accepted{0};                    // in all
    Counter overLimit{0};                   // accepted beyond --max-clients and closed at once
    Counter denied{0};                      // not in --allow
    Counter idleClosed{0};                  // closed after --idle-timeout
    Counter badFrames{0};                   // closed for a bad MBAP header
    Counter reads{0};                       // requests answered with values, by kind below
    Counter writes{0};                      // writes answered after the driver's result
    std::array<Counter, 256> byFunction{};  // requests by function code
    std::array<Counter, 12> exceptions{};   // answered with exception code 1 to 11
};

struct MqttCounters {
    std::atomic<bool> connected{false};
    Counter connects{0};   // successful connections in all
    Counter refusals{0};   // connections the broker refused
    Counter produced{0};   // messages made: published + dropped + waiting
    Counter waiting{0};    // in the buffer now
    Counter published{0};  // messages handed to the broker
    Counter buffered{0};   // messages kept while the broker was away
    Counter dropped{0};    // messages dropped from a full buffer
    Counter commands{0};   // set messages received
    Counter rejected{0};   // of them, rejected by the gateway itself
};

struct GatewayCounters {
    ModbusCounters modbus;
    MqttCounters mqtt;
};

}  // namespace zorgateway

#endif
