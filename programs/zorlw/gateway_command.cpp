// zorlw gateway: the line on the plant network. It parses its own command line, like tap
// and trace; the Win32 build has no gateway and says so.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "programs/zorlw/cli.h"
#include "programs/zorlw/line_commands.h"

#if !defined(_WIN32)
#include "gateway/config.h"
#include "gateway/gateway_options.h"
#include "gateway/gateway_run.h"
#endif

namespace zorlw {

int RunGatewayCommand(const GlobalOptions& global, const std::vector<std::string>& args) {
#if defined(_WIN32)
    (void)global;
    (void)args;
    std::fprintf(stderr,
                 "zorlw: gateway: not in the Win32 build: the gateway is built on Linux's "
                 "libmodbus and Paho MQTT; run it on Linux (the Debian package's zorlw)\n");
    return kExitUnavailable;
#else
    CLI::App app{
        "zorlw gateway: own the controller's line and serve its values to the plant network "
        "over Modbus TCP"};
    app.name("zorlw gateway");
    zorgateway::GatewayConfig config;
    // --driver, --log-file and --log-level given before `gateway` count as given after it.
    config.line.driver = global.driver;
    config.line.logFile = global.logFile;
    config.line.logLevel = global.logLevel;
    zorgateway::AddGatewayOptions(app, &config);
    app.footer(ExitHelp("gateway"));
    if (int rc = 0; !ParseOwnCommandLine(app, args, &rc)) {
        return rc;
    }
    return zorgateway::RunGateway(config);
#endif
}

}  // namespace zorlw
