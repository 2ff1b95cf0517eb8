// `zorlw report POLL.jsonl -o health.html`: the line-health report of a saved poll log
// (`zorlw poll --json > POLL.jsonl`).
#ifndef ZORLW_REPORT_COMMAND_H
#define ZORLW_REPORT_COMMAND_H

#include <string>

namespace CLI {
class App;
}

namespace zorlw {

struct ReportOptions {
    std::string log;     // "-": standard input
    std::string output;  // "-": standard output
};

// Adds the `report` subcommand to the program; its options go to *options.
CLI::App* AddReportCommand(CLI::App& app, ReportOptions* options);
int RunReport(const ReportOptions& options);

}  // namespace zorlw

#endif
