/*
 * Turns a saved poll log into an HTML report. RunReport first turns away what it cannot use (a
 * build with no log reader, one file named as both log and output, a folder, an empty log). It
 * then opens the output, reads the log into ReportData, renders the page in memory and writes it
 * out. A log that breaks off partway still gives a report of the readings before the break, with
 * an exit code that says so.
 */
#include "programs/zorlw/report_command.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "files/output_file.h"
#include "health/html_report.h"
#include "health/poll_log.h"
#include "health/report_data.h"
#include "media/text_media.h"
#include "programs/zorlw/exit_codes.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace zorlw {

// The parser keeps references to the fields of *o and fills them when the command line is parsed,
// so *o must outlive the parsing.
CLI::App* AddReportCommand(CLI::App& app, ReportOptions* o) {
    auto* c = app.add_subcommand(
        "report",
        "write the line-health report (one self-contained HTML file) of a saved poll log: "
        "`zorlw poll --json > POLL.jsonl`, then `zorlw report POLL.jsonl -o health.html`");
    c->add_option("LOG", o->log, "the poll's JSON log; - reads standard input")->required();
    c->add_option("-o,--output", o->output, "the HTML file to write; - writes standard output")
        ->required();
    c->footer(ExitHelp("report"));
    return c;
}

int RunReport(const ReportOptions& o) {
    if constexpr (!zorhealth::kPollLogReader) {
        std::fprintf(stderr,
                     "zorlw: report: reading a poll log is not in the Win32 build (its JSON "
                     "reader is built for POSIX only): run `zorlw report` on Linux, or make the "
                     "report as the poll runs with `zorlw poll --report FILE`\n");
        return kExitUnavailable;
    }
    if (const std::string clash = zorfiles::SameFileClash({{"-o", o.output}}, {{"the log", o.log}});
        !clash.empty()) {
        std::fprintf(stderr, "zorlw: %s\n", zorhealth::VisibleBytes(clash).c_str());
        return kExitUsage;
    }
    std::ifstream file;
    std::istream* in = &std::cin;
    if (o.log != "-") {
        // A folder opens as a file on POSIX, and reads as an empty one.
        std::error_code e;
        // With an error code passed, a path that does not exist gives false here rather than an
        // exception, and the open below reports the cause.
        if (std::filesystem::is_directory(o.log, e)) {
            std::fprintf(stderr, "zorlw: cannot read %s: it is a folder, not a poll log\n",
                         zorhealth::VisibleBytes(o.log).c_str());
            return kExitNoInput;
        }
        file.open(o.log, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "zorlw: cannot read %s: %s\n",
                         zorhealth::VisibleBytes(o.log).c_str(), std::strerror(errno));
            return kExitNoInput;
        }
        in = &file;
    }
#ifdef _WIN32
    // In text mode Windows would turn CR LF into LF and take a Ctrl-Z byte as the end of input, so
    // the mode changes before the first byte is read.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    // Nothing to report on: no report, rather than one of no line at all.
    if (in->peek() == std::char_traits<char>::eof()) {
        // peek leaves the byte in the stream, so a log that passes this test is still read from
        // its start.
        std::fprintf(stderr,
                     "zorlw: %s is empty: no poll log (`zorlw poll --json > POLL.jsonl` "
                     "writes one); no report written\n",
                     o.log == "-" ? "standard input" : zorhealth::VisibleBytes(o.log).c_str());
        return kExitBadInput;
    }
    // Created once the log is open, so that a log that cannot be read leaves it alone.
    zorfiles::ReplacedFile out;
    std::string error;
    if (o.output != "-" && !out.Open(o.output, &error)) {
        std::fprintf(stderr, "zorlw: %s\n", zorhealth::VisibleBytes(error).c_str());
        return kExitCannotWrite;
    }
    zorhealth::ReportData data;
    zorhealth::PollLogError stopped;
    bool whole = false;
    // The discarded branch needs no definition of ReadPollLog at link time, so a build without the
    // reader gets by with its declaration.
    if constexpr (zorhealth::kPollLogReader) {
        whole = zorhealth::ReadPollLog(*in, data, &stopped);
    }
    const std::string name = o.log == "-" ? "standard input" : o.log;
    if (!whole) {
        std::fprintf(stderr,
                     "zorlw: %s line %zu: %s; the report shows the %llu readings before it\n",
                     zorhealth::VisibleBytes(name).c_str(), stopped.line,
                     zorhealth::VisibleBytes(stopped.what).c_str(),
                     static_cast<unsigned long long>(data.Readings()));
    }
    const std::string html = zorhealth::RenderHtmlReport(data, stopped);
    if (o.output == "-") {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        // fwrite may leave the tail in the buffer, so a full disk can show up as late as the
        // flush.
        if (std::fwrite(html.data(), 1, html.size(), stdout) != html.size() ||
            std::fflush(stdout) != 0) {
            std::fprintf(stderr, "zorlw: cannot write the report to standard output: %s\n",
                         std::strerror(errno));
            return kExitCannotWrite;
        }
    } else {
        out.Write(html);
        if (!out.Commit(&error)) {
            std::fprintf(stderr, "zorlw: %s\n", zorhealth::VisibleBytes(error).c_str());
            return kExitCannotWrite;
        }
    }
    // A log that breaks after 500 readings gets its report written and still ends with
    // kExitBadInput, so a script can tell it from a whole one.
    return whole ? kExitOk : kExitBadInput;
}

}  // namespace zorlw
