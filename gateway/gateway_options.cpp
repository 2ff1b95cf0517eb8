/*
 * Binds the gateway's command-line options to a GatewayConfig and checks the finished settings.
 * AddGatewayOptions attaches to most options a check that CLI11 runs on the value while parsing,
 * with the Modbus server's own validators wrapped by Checked. CheckGatewayConfig then covers what
 * a single option cannot see: empty lists, settings that clash, and values that never went through
 * an option. The configuration file's reader uses the same options for its keys, so a limit
 * changed here changes for both.
 */
#include "gateway/gateway_options.h"

#include <CLI/CLI.hpp>

#include <string_view>

#include "gateway/line_owner.h"
#include "gateway/modbus_server.h"
#include "gateway/mqtt_options.h"
#include "programs/zorlw/line_options.h"
#include "programs/zorlw/session.h"
#include "tags/address.h"

namespace zorgateway {
namespace {

// A CLI11 check made of one of the Modbus server's own.
CLI::Validator Checked(bool (*valid)(std::string_view, std::string*), const std::string& what) {
    // CLI11 takes an empty result as accepted and any other text as the reason. A reason that
    // opens with an option's name loses its first word: "--allow X ..." becomes "X ...". Without a
    // space find() gives npos, npos + 1 wraps to 0, and the whole text is kept.
    return CLI::Validator(
        [valid](std::string& text) {
            std::string error;
            if (valid(text, &error)) {
                return std::string();
            }
            // CLI11 names the option itself.
            return error.rfind("--", 0) == 0 ? error.substr(error.find(' ') + 1) : error;
        },
        what);
}

}  // namespace

// Called for the command line and again for each key the file hands to an option. The options and
// callbacks refer into *config, so it must live until the parse is done. The option names are
// repeated as strings in config_file.cpp; renaming one here alone makes its file key fail when it
// is read. Defaults in the help text are taken from *config at the call, so a file read earlier
// shows through in them.
void AddGatewayOptions(CLI::App& app, GatewayConfig* config) {
    LineConfig& line = config->line;
    ModbusConfig& modbus = config->modbus;
    app.add_option("--driver", line.driver,
                   "driver library to load (default: the one beside zorlw)");
    app.add_option("--log-file", line.logFile,
                   "host library log file (default: HOLNET_LOG_FILE, else standard error)");
    app.add_option("--log-level", line.logLevel, "host library log level: event or trace")
        ->check(CLI::IsMember({"event", "trace", "32", "8"}));
    // Whether the port is required is decided at this call, from what the config holds now, so a
    // file naming it has to be loaded before.
    app.add_option("--port", line.port.port,
                   "the controller's serial port: ttyUSB0, pts/3, or a path of at most 11 "
                   "characters (required unless the --config file names it)")
        ->required(line.port.port.empty());  // a configuration file may name it
    zorlw::AddLineOptions(&app, &line.port.line);
    app.add_option(
           "--timeout", line.port.timeoutMs,
           "read timeout per byte in ms (default " + std::to_string(zorlw::kDefaultTimeoutMs) + ")")
        ->check(CLI::Range(zorlw::kMinTimeoutMs, zorlw::kMaxTimeoutMs));
    // The delimiter splits "1,3" into two values and the range is checked on each. A feeder given
    // twice is not noticed here.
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
        ->check(Checked(ValidListen, "ADDR:PORT"));
    app.add_option("--max-clients", modbus.maxClients,
                   "Modbus TCP: connections at once; one more is closed at once (default " +
                       std::to_string(modbus.maxClients) + ")")
        ->check(CLI::Range(1, 1024));
    app.add_option("--idle-timeout", modbus.idleTimeoutS,
                   "Modbus TCP: close a connection silent for this long, s (default " +
                       std::to_string(modbus.idleTimeoutS) + ")")
        ->check(CLI::Range(1, 86400));
    // The check runs per value, so one bad entry refuses the whole command line.
    app.add_option("--allow", modbus.allow,
                   "Modbus TCP: let in only clients of ADDR/PREFIX (repeatable; default: every "
                   "client)")
        ->check(Checked(ValidAllow, "ADDR/PREFIX"));
    // A callback, because the setting is an enum and not text. The membership check comes before
    // it, so whatever is not "cdab" by then is "abcd".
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
    // Runs when the flag is present and can only switch the server off, so leaving it out keeps
    // what the file said.
    app.add_flag_callback(
        "--no-modbus", [&modbus] { modbus.enabled = false; },
        "serve no Modbus TCP: the line owner alone (with --json-log, or MQTT)");
    AddMqttOptions(app, &config->mqtt);
}

// Stops at the first problem, so *error describes one at a time. It reads the config alone and
// does not care whether a value came from a default, the file or an option.
bool CheckGatewayConfig(const GatewayConfig& config, std::string* error) {
    if (config.line.feeders.empty()) {
        *error = "--feeders: give at least one feeder, 1 to " + std::to_string(zor::kFeederCount);
        return false;
    }
    // An empty answer means that the log outputs can be used together; otherwise the text is
    // passed on unchanged.
    if (const std::string clash =
            zorlw::OutputClash(HostOptionsOf(config.line), {{"--json-log", config.line.jsonLog}});
        !clash.empty()) {
        *error = clash;
        return false;
    }
    // The default address has not been through the option's check, so it is tested here, but just
    // when the server will run. ValidListen overwrites *error with its reason, and the option's
    // name is then put in front.
    if (config.modbus.enabled && !ValidListen(config.modbus.listen, error)) {
        *error = "--listen " + *error;
        return false;
    }
    if (!CheckMqttConfig(config.mqtt, error)) {
        return false;
    }
    // Unlike the listen address, these are tested even with Modbus switched off, and ValidAllow's
    // message is passed on as it is.
    for (const std::string& allow : config.modbus.allow) {
        if (!ValidAllow(allow, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace zorgateway
