// The gateway's Modbus TCP server: the register map over the cache, writes through the
// line owner. Each connection is served on its own, so that no client's slow socket
// holds up another's answers.
#ifndef ZOR_GATEWAY_MODBUS_SERVER_H
#define ZOR_GATEWAY_MODBUS_SERVER_H

#include <functional>
#include <string>

#include "gateway/cache.h"
#include "gateway/config.h"
#include "gateway/counters.h"
#include "gateway/line_owner.h"

namespace zorgateway {

// How the server hands a write to the line: LineOwner::SubmitWrite in the gateway, a
// script of results in tests.
using WriteSink =
    std::function<Submitted(const WriteRequest&, std::function<void(const WriteResult&)> done)>;

class ModbusServer {
  public:
    // bound: how long a write may wait for its result before the client is answered
    // 0B, at least LineOwner::CallBoundMs() twice (one poll call, then the write's own).
    ModbusServer(const GatewayConfig& config, const Cache& cache, WriteSink writes,
                 ModbusCounters& counters, uint64_t writeBoundMs);
    ~ModbusServer();  // Stop()
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Listens and starts serving. false with *error naming the address and the reason
    // (the gateway then exits 69).
    bool Start(std::string* error);
    // Where it listens, "127.0.0.1:1502", once started (the port as bound, when 0 was asked).
    std::string Where() const;
    // Closes every connection and stops; returns within a second.
    void Stop();
};

}  // namespace zorgateway

#endif
