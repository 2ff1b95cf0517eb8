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
#include "gateway/config_file.h"
#include "gateway/gateway_options.h"
#include "gateway/gateway_run.h"
#include "gateway/map_print.h"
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
    // The file first, every option over it: the defaults the help shows are the file's.
    if (const std::string file = zorgateway::ConfigFileArgument(args); !file.empty()) {
        std::string error;
        if (!zorgateway::LoadConfigFile(file, &config, &error)) {
            Fail("gateway: " + error);
            return kExitConfig;
        }
    }
    // --driver, --log-file and --log-level given before `gateway` count as given after it.
    for (auto [given, setting] : {std::pair{&global.driver, &config.line.driver},
                                  std::pair{&global.logFile, &config.line.logFile},
                                  std::pair{&global.logLevel, &config.line.logLevel}}) {
        if (!given->empty()) {
            *setting = *given;
        }
    }
    zorgateway::AddGatewayOptions(app, &config);
    bool printMap = false, json = false;
    auto* print = app.add_flag("--print-map", printMap,
                               "print the Modbus register map and exit: the integrator's "
                               "guide's table (Markdown), or JSON with --json");
    app.add_flag("--json", json, "with --print-map: the map as one JSON array")->needs(print);
    {
        // The map needs no port.
        CLI::App first;
        first.set_help_flag();
        first.allow_extras();
        first.add_flag("--print-map", printMap);
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        try {
            first.parse(reversed);
        } catch (const CLI::ParseError&) {
        }
        if (printMap) {
            app.get_option("--port")->required(false);
        }
    }
    app.footer(ExitHelp("gateway"));
    if (int rc = 0; !ParseOwnCommandLine(app, args, &rc)) {
        return rc;
    }
    if (printMap) {
        std::fputs((json ? zorgateway::MapJson() : zorgateway::MapText()).c_str(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitOutputCut;
    }
    return zorgateway::RunGateway(config);
#endif
}

}  // namespace zorlw
