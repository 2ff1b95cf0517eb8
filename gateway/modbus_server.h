// The gateway's Modbus TCP server: the register map over the cache, writes through the
// line owner. Each connection is served on its own, so that no client's slow socket
// holds up another's answers.
#ifndef ZOR_GATEWAY_MODBUS_SERVER_H
#define ZOR_GATEWAY_MODBUS_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

    // A connection that has begun a frame must finish it within this (or the idle
    // timeout, when shorter); an answer the client does not take within it closes the
    // connection.
    static constexpr int kFrameBoundMs = 2000;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// --listen's ADDR:PORT ("127.0.0.1:1502", "0.0.0.0:502", "[::1]:1502"): false with *error
// saying what is wrong with it.
bool ValidListen(std::string_view text, std::string* error);
// One --allow entry, ADDR or ADDR/PREFIX ("10.1.0.0/16", "::1"): false with *error.
bool ValidAllow(std::string_view entry, std::string* error);
// What the gateway warns of at start: listening beyond loopback with writes allowed and
// no --allow; empty when there is nothing to warn of.
std::string ListenWarning(const GatewayConfig& config);

}  // namespace zorgateway

#endif
