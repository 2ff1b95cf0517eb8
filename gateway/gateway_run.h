// `zorlw gateway` once its settings are known: the line owner, the servers in front of
// its cache, until SIGINT or SIGTERM, then the summary on standard error.
#ifndef ZOR_GATEWAY_GATEWAY_RUN_H
#define ZOR_GATEWAY_GATEWAY_RUN_H

#include <string>

#include "gateway/config.h"

namespace zorgateway {

// The line's name when --line gives none: "<host name>-<port name>" ("plc3-ttyUSB0").
std::string DefaultLineName(const std::string& port);

// Runs the gateway; returns zorlw's exit code: 0 after SIGINT or SIGTERM, 69 when a
// server cannot listen (the message names the address), otherwise the line owner's
// code for what kept it from starting.
int RunGateway(GatewayConfig config);

}  // namespace zorgateway

#endif
