// `zorlw report POLL.jsonl -o health.html`: the line-health report of a saved poll log
// (`zorlw poll --json > POLL.jsonl`).
#ifndef ZORLW_REPORT_COMMAND_H
#define ZORLW_REPORT_COMMAND_H

#include <string>

#include "programs/zorlw/cli.h"

namespace CLI {
class App;
}

namespace zorlw {

// Exit codes of the command, in the family of zorlw's others.
enum ReportExit : int {
    kReportWritten = 0,
    kReportUsage = kExitUsage,  // -o names the log it reads
    kReportPartial = 65,        // the log has a bad line: the report shows the lines before it
    kReportNoInput = 66,        // the log cannot be opened
    kReportUnavailable = 69,    // the Win32 build has no reader of the log
    kReportCannotWrite = kExitCannotWrite,  // the report cannot be written
};

struct ReportOptions {
    std::string log;     // "-": standard input
    std::string output;  // "-": standard output
};

// Adds the `report` subcommand to the program; its options go to *options.
CLI::App* AddReportCommand(CLI::App& app, ReportOptions* options);
int RunReport(const ReportOptions& options);

}  // namespace zorlw

#endif
