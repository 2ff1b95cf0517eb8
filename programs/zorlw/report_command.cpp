#include "programs/zorlw/report_command.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "health/html_report.h"
#include "health/output_file.h"
#include "health/poll_log.h"
#include "health/text_media.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace zorlw {

CLI::App* AddReportCommand(CLI::App& app, ReportOptions* o) {
    auto* c = app.add_subcommand(
        "report",
        "write the line-health report (one self-contained HTML file) of a saved poll log: "
        "`zorlw poll --json > POLL.jsonl`, then `zorlw report POLL.jsonl -o health.html`");
    c->add_option("LOG", o->log, "the poll's JSON log; - reads standard input")->required();
    c->add_option("-o,--output", o->output, "the HTML file to write; - writes standard output")
        ->required();
    c->footer(
        "Exit codes: 0 written; 65 the log has a malformed or truncated line (the report "
        "shows the readings before it); 66 the log cannot be opened; 73 the report cannot be "
        "written.");
    return c;
}

int RunReport(const ReportOptions& o) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (o.log != "-") {
        file.open(o.log, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "zorlw: cannot read %s: %s\n",
                         zorhealth::VisibleBytes(o.log).c_str(), std::strerror(errno));
            return kReportNoInput;
        }
        in = &file;
    }
    zorhealth::OutputFile out;
    std::string error;
    if (o.output != "-" && !out.Open(o.output, &error)) {
        std::fprintf(stderr, "zorlw: %s\n", zorhealth::VisibleBytes(error).c_str());
        return kReportCannotWrite;
    }
    zorhealth::PollLog log;
    const bool whole = zorhealth::ReadPollLog(*in, &log);
    const std::string name = o.log == "-" ? "standard input" : o.log;
    if (!whole) {
        std::fprintf(stderr,
                     "zorlw: %s line %zu: %s; the report shows the %zu readings before it\n",
                     zorhealth::VisibleBytes(name).c_str(), log.errorLine,
                     zorhealth::VisibleBytes(log.error).c_str(), log.readings.size());
    }
    const std::string html = zorhealth::RenderHtmlReport(log);
    if (o.output == "-") {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        if (std::fwrite(html.data(), 1, html.size(), stdout) != html.size() ||
            std::fflush(stdout) != 0) {
            std::fprintf(stderr, "zorlw: cannot write the report to standard output\n");
            return kReportCannotWrite;
        }
    } else if (!out.Write(html) || !out.Commit(&error)) {
        std::fprintf(stderr, "zorlw: %s\n", zorhealth::VisibleBytes(error).c_str());
        return kReportCannotWrite;
    }
    return whole ? kReportWritten : kReportPartial;
}

}  // namespace zorlw
