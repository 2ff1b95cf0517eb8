// `zorlw gateway`'s command line: every option onto the GatewayConfig the gateway runs
// with.
#ifndef ZOR_GATEWAY_GATEWAY_OPTIONS_H
#define ZOR_GATEWAY_GATEWAY_OPTIONS_H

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

// The checks a value's form cannot make: false with *error naming the option, the value
// and the fix.
bool CheckGatewayConfig(const GatewayConfig& config, std::string* error);

}  // namespace zorgateway

#endif
