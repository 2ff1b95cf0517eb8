// The zorsim program's command line, as a library so that other programs (zorlw sim)
// can offer the same options.
#ifndef ZORSIM_CLI_H
#define ZORSIM_CLI_H

#include <string>
#include <vector>

#include "sim/simulator.h"

namespace CLI {
class App;
}

namespace zorsim {

struct CliConfig {
    CliConfig() { options.baud = 2400; }  // the driver's own default line speed

    Options options;
    bool verbose = false;
    // As given on the command line; FinishCliConfig turns them into options.
    std::vector<std::string> faultTexts;   // "silence=0.1"
    std::vector<std::string> scriptTexts;  // "silence", "late"
    double turnaroundMs = 0;
    double turnaroundJitterMs = 0;
    double lateDelayMs = 1500;
    double pieceGapMs = 20;
    double vanishForMs = 500;
    double requestGapMs = 50;
    bool noLink = false;
    bool noPace = false;
    bool corruptKeepsFrame = false;
    std::vector<Fault> script;
    // A loopback plug instead of the controller: every byte goes back as it came.
    bool loopback = false;
    uint64_t dropEvery = 0;
    uint64_t flipEvery = 0;
};

// Adds the simulator's options to a program or a subcommand.
void AddCliOptions(CLI::App& app, CliConfig& config);
// After parsing: checks the fault texts and fills config.options. false with *error.
bool FinishCliConfig(CliConfig& config, std::string* error);

// Runs the simulator (or with loopback the plug) until SIGINT or SIGTERM (on Windows: Ctrl-C,
// Ctrl-Break, close), then stops it and removes its link. The first line on standard output is the
// name to open; with verbose, one line per exchange follows. Returns the exit code: 0 after a
// signal, 1 when the simulator could not start.
int RunUntilSignal(const CliConfig& config);

// The whole program. Exit codes: 0 done (or --help), 1 could not start, 2 bad usage.
int RunCli(int argc, char** argv);
// The same with the arguments after the program's name.
int RunCli(const std::vector<std::string>& args, const std::string& programName = "zorsim");

// One line about an exchange: "#12 151 read 02 31 35 31 97 03 -> 02 31 32 2E 35 C6 03 ...".
std::string Describe(const Exchange& exchange);

}  // namespace zorsim

#endif
