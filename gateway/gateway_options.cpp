#include "gateway/gateway_options.h"

#include <arpa/inet.h>
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstring>

#include "programs/zorlw/line_options.h"
#include "tags/address.h"

namespace zorgateway {
namespace {

bool WholeNumber(const std::string& text, int low, int high, int* value) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, *value);
    return !text.empty() && r.ec == std::errc() && r.ptr == end && *value >= low && *value <= high;
}

// A CLI11 check made of one of the parsers below.
template <typename Parsed>
CLI::Validator Checked(bool (*parse)(const std::string&, Parsed*, std::string*),
                       const std::string& what) {
    return CLI::Validator(
        [parse](std::string& text) {
            Parsed parsed;
            std::string error;
            return parse(text, &parsed, &error) ? std::string() : error;
        },
        what);
}

}  // namespace

bool ParseEndpoint(const std::string& text, Endpoint* endpoint, std::string* error) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        *error = "'" + text +
                 "' is no ADDR:PORT (for example 127.0.0.1:1502, or 0.0.0.0:502 "
                 "for every interface)";
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        *error = "'" + text + "': an IPv6 address goes in brackets ([::1]:1502)";
        return false;
    }
    int port = 0;
    if (host.empty() || !WholeNumber(text.substr(colon + 1), 0, 65535, &port)) {
        *error = "'" + text + "' is no ADDR:PORT: the port is 0 to 65535 (0: any free one)";
        return false;
    }
    endpoint->host = host;
    endpoint->port = port;
    return true;
}

bool ParseAllowedNetwork(const std::string& text, AllowedNetwork* network, std::string* error) {
    const size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    AllowedNetwork n;
    if (inet_pton(AF_INET, address.c_str(), n.address.data()) == 1) {
        n.v6 = false;
    } else if (inet_pton(AF_INET6, address.c_str(), n.address.data()) == 1) {
        n.v6 = true;
    } else {
        *error = "'" + text +
                 "' is no ADDR/PREFIX (for example 192.168.10.0/24, or 10.1.2.3 "
                 "for one client)";
        return false;
    }
    const int longest = n.v6 ? 128 : 32;
    n.prefix = longest;
    if (slash != std::string::npos && !WholeNumber(text.substr(slash + 1), 0, longest, &n.prefix)) {
        *error = "'" + text + "': the prefix is 0 to " + std::to_string(longest);
        return false;
    }
    *network = n;
    return true;
}

bool AllowedNetwork::Contains(const uint8_t* other, bool otherV6) const {
    if (otherV6 != v6) {
        // An IPv4 client on an IPv6 socket comes as ::ffff:a.b.c.d.
        static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (!v6 && otherV6 && std::memcmp(other, kMapped, sizeof kMapped) == 0) {
            return Contains(other + 12, false);
        }
        return false;
    }
    const int whole = prefix / 8, bits = prefix % 8;
    if (std::memcmp(address.data(), other, static_cast<size_t>(whole)) != 0) {
        return false;
    }
    const uint8_t mask = static_cast<uint8_t>(0xFF00u >> bits);
    return bits == 0 || (address[static_cast<size_t>(whole)] & mask) == (other[whole] & mask);
}

bool BeyondLoopback(const std::string& host) {
    uint8_t a[16];
    if (host == "localhost" || host == "::1") {
        return false;
    }
    return !(inet_pton(AF_INET, host.c_str(), a) == 1 && a[0] == 127);
}

void AddGatewayOptions(CLI::App& app, GatewayConfig* config) {
    LineConfig& line = config->line;
    ModbusConfig& modbus = config->modbus;
    app.add_option("--driver", line.driver,
                   "driver library to load (default: the one beside zorlw)");
    app.add_option("--log-file", line.logFile,
                   "host library log file (default: HOLNET_LOG_FILE, else standard error)");
    app.add_option("--log-level", line.logLevel, "host library log level: event or trace")
        ->check(CLI::IsMember({"event", "trace", "32", "8"}));
    app.add_option("--port", line.port.port,
                   "the controller's serial port: ttyUSB0, pts/3, or a path of at most 11 "
                   "characters (required unless the --config file names it)")
        ->required(line.port.port.empty());  // a configuration file may name it
    zorlw::AddLineOptions(&app, &line.port.line);
    app.add_option(
           "--timeout", line.port.timeoutMs,
           "read timeout per byte in ms (default " + std::to_string(zorlw::kDefaultTimeoutMs) + ")")
        ->check(CLI::Range(zorlw::kMinTimeoutMs, zorlw::kMaxTimeoutMs));
    app.add_option("--feeders", line.feeders,
                   "the feeders whose readable tags are polled (default 1,2,3,4)")
        ->delimiter(',')
        ->check(CLI::Range(1, zor::kFeederCount));
    app.add_option("--interval", line.intervalMs,
                   "least time between the starts of two sweeps, ms (default 0: as fast as "
                   "the line allows)")
        ->check(CLI::Range(0, 86400000));
    app.add_option("--json-log", line.jsonLog,
                   "write every reading to this file in `zorlw poll --json`'s format");
    app.add_option("--stale-after", line.staleAfterMs,
                   "a value older than this, ms, is served as stale (default: three sweeps, at "
                   "least 5000)")
        ->check(CLI::Range(0, 86400000));
    app.add_flag("--read-only", config->readOnly, "refuse every write, from every client");
    app.add_option("--line", line.name,
                   "the line's name in what the gateway publishes (default: HOST-PORT)");
    app.add_option("--listen", modbus.listen,
                   "Modbus TCP: listen on ADDR:PORT (default " + modbus.listen + ")")
        ->check(Checked(ParseEndpoint, "ADDR:PORT"));
    app.add_option("--max-clients", modbus.maxClients,
                   "Modbus TCP: connections at once; one more is closed at once (default " +
                       std::to_string(modbus.maxClients) + ")")
        ->check(CLI::Range(1, 1024));
    app.add_option("--idle-timeout", modbus.idleTimeoutS,
                   "Modbus TCP: close a connection silent for this long, s (default " +
                       std::to_string(modbus.idleTimeoutS) + ")")
        ->check(CLI::Range(1, 86400));
    app.add_option("--allow", modbus.allow,
                   "Modbus TCP: let in only clients of ADDR/PREFIX (repeatable; default: every "
                   "client)")
        ->check(Checked(ParseAllowedNetwork, "ADDR/PREFIX"));
    app.add_option_function<std::string>(
           "--word-order",
           [&modbus](const std::string& order) {
               modbus.wordOrder = order == "cdab" ? WordOrder::kCdab : WordOrder::kAbcd;
           },
           "Modbus TCP: abcd (the high word first, default) or cdab")
        ->check(CLI::IsMember({"abcd", "cdab"}));
    app.add_option("--status-interval", config->statusIntervalS,
                   "when standard output is no terminal, one JSON status line every this many "
                   "seconds (default " +
                       std::to_string(config->statusIntervalS) + ")")
        ->check(CLI::Range(1, 86400));
    // Read before the other options, which are parsed over it (ConfigFileArgument).
    app.add_option("--config", config->configFile,
                   "read the settings from this TOML file first; the options given override "
                   "it (packaging/gateway.toml, installed as /etc/zorlwdv/gateway.toml, shows "
                   "every key)");
    app.add_flag_callback(
        "--no-modbus", [&modbus] { modbus.enabled = false; },
        "serve no Modbus TCP: the line owner alone (with --json-log, or MQTT)");
}

bool CheckGatewayConfig(const GatewayConfig& config, std::string* error) {
    if (config.line.feeders.empty()) {
        *error = "--feeders: give at least one feeder, 1 to " + std::to_string(zor::kFeederCount);
        return false;
    }
    Endpoint endpoint;
    if (config.modbus.enabled && !ParseEndpoint(config.modbus.listen, &endpoint, error)) {
        *error = "--listen " + *error;
        return false;
    }
    for (const std::string& allow : config.modbus.allow) {
        AllowedNetwork network;
        if (!ParseAllowedNetwork(allow, &network, error)) {
            *error = "--allow " + *error;
            return false;
        }
    }
    return true;
}

}  // namespace zorgateway
