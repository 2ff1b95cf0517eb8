// `zorlw gateway`'s command line: every option onto the GatewayConfig the gateway runs
// with, and the checks of the addresses it listens on and lets in.
#ifndef ZOR_GATEWAY_GATEWAY_OPTIONS_H
#define ZOR_GATEWAY_GATEWAY_OPTIONS_H

#include <array>
#include <cstdint>
#include <string>

#include "gateway/config.h"
#include "programs/zorlw/cli.h"

namespace CLI {
class App;
}

namespace zorgateway {

// Adds every option of the gateway to app, each filling its setting in *config, whose
// values are the defaults shown.
void AddGatewayOptions(CLI::App& app, GatewayConfig* config);

// "127.0.0.1:1502", "[::1]:1502", "0.0.0.0:502": where a server listens. Port 0: any
// free one.
struct Endpoint {
    std::string host;  // as given, without the brackets of an IPv6 address
    int port = 0;
};
bool ParseEndpoint(const std::string& text, Endpoint* endpoint, std::string* error);

// "192.168.10.0/24", "10.1.2.3" (a single address), "fd00::/8": a network whose clients
// are let in.
struct AllowedNetwork {
    bool v6 = false;
    std::array<uint8_t, 16> address{};  // network byte order; IPv4 in the first 4
    int prefix = 0;
    // Whether an address (4 or 16 bytes, network order) lies in it.
    bool Contains(const uint8_t* other, bool otherV6) const;
};
bool ParseAllowedNetwork(const std::string& text, AllowedNetwork* network, std::string* error);

// Whether a listening address reaches beyond this machine: anything but 127.0.0.0/8, ::1
// and "localhost".
bool BeyondLoopback(const std::string& host);

// The checks a value's form cannot make: false with *error naming the option, the value
// and the fix.
bool CheckGatewayConfig(const GatewayConfig& config, std::string* error);

}  // namespace zorgateway

#endif
