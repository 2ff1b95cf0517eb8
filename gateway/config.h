// The gateway's settings: what `zorlw gateway`'s command line and its configuration file
// both fill (the file first, the command line over it), and every part of the gateway
// reads. Defaults are the ones a gateway started with no file and no options runs with.
#ifndef ZOR_GATEWAY_CONFIG_H
#define ZOR_GATEWAY_CONFIG_H

#include <optional>
#include <string>
#include <vector>

#include "programs/zorlw/cli.h"

namespace zorgateway {

// How a 32-bit value lies in two Modbus registers: ABCD puts the high word first.
enum class WordOrder { kAbcd, kCdab };

// One tag the line owner polls: its address ("151"), how often (0: every sweep), and
// what is said of its value downstream.
struct TagConfig {
    std::string tag;
    int intervalMs = 0;
    std::string unit;     // empty: none (left out of what is published)
    double deadband = 0;  // MQTT: a change smaller than this is not published

    bool operator==(const TagConfig&) const = default;
};

struct LineConfig {
    zorlw::PortOptions port;  // the port, its line and the read timeout, as zorlw's
    std::string driver;       // empty: the driver beside zorlw
    std::string logFile;      // the host library's log; empty: its own default
    std::string logLevel;
    std::vector<int> feeders{1, 2, 3, 4};
    // Empty: every readable tag of the feeders, each every sweep.
    std::vector<TagConfig> tags;
    int intervalMs = 0;   // least time between the starts of two sweeps
    std::string jsonLog;  // --json-log FILE: every reading in the poll's JSON format
    // A value older than this is stale; 0: three sweeps, at least 5 s.
    int staleAfterMs = 0;
    std::string name;  // --line NAME; empty: <host name>-<port name>

    bool operator==(const LineConfig&) const = default;
};

struct ModbusConfig {
    bool enabled = true;
    std::string listen = "127.0.0.1:1502";
    int maxClients = 32;
    int idleTimeoutS = 60;
    std::vector<std::string> allow;  // ADDR/PREFIX; empty: every client
    WordOrder wordOrder = WordOrder::kAbcd;

    bool operator==(const ModbusConfig&) const = default;
};

struct MqttConfig {
    std::string url;  // mqtt://HOST:PORT or mqtts://HOST:PORT; empty: no MQTT
    std::string prefix = "zorlw";
    int qos = 1;
    int maxIntervalS = 60;
    int healthIntervalS = 10;
    int bufferMessages = 10000;
    std::string caFile, certFile, keyFile;
    std::string user;
    std::string passwordFile;  // the password itself is never a setting
    bool haDiscovery = false;

    bool operator==(const MqttConfig&) const = default;
};

struct GatewayConfig {
    LineConfig line;
    ModbusConfig modbus;
    MqttConfig mqtt;
    bool readOnly = false;  // every write refused, whichever side asks
    int statusIntervalS = 10;
    std::string configFile;  // where these came from; empty: the command line only

    bool operator==(const GatewayConfig&) const = default;
};

}  // namespace zorgateway

#endif
