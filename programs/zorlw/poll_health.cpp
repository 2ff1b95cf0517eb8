/*
 * Fans each reading and port change out to the line's statistics, the JSON output and the CSV
 * output, and closes everything with a summary and a report. The calls go Open, Start, Record as
 * often as needed, then Finish. The first write error of the CSV or JSON file is kept in a member,
 * which blocks further appends to that file and is reported again by Finish.
 */
#include "programs/zorlw/poll_health.h"

#include "health/csv_rows.h"
#include "health/html_report.h"
#include "media/text_media.h"

namespace zorlw {

using namespace zorhealth;

PollHealth::~PollHealth() = default;

// Stops at the first output that fails; those opened before it stay open.
bool PollHealth::Open(const PollOutputs& outputs, std::string* error) {
    outputs_ = outputs;
    // --csv - with --json is refused before this (PollOutputClash).
    if (outputs.csvPath == "-") {
        csvToStdout_ = true;
    } else if (!outputs.csvPath.empty() && !csv_.Open(outputs.csvPath, error)) {
        *error += " (--csv)";
        return false;
    }
    if (!outputs.jsonPath.empty() && !jsonFile_.Open(outputs.jsonPath, error)) {
        *error += " (--json-log)";
        return false;
    }
    if (!outputs.reportPath.empty() && !report_.Open(outputs.reportPath, error)) {
        *error += " (--report)";
        return false;
    }
    return true;
}

void PollHealth::Start(const LineSettings& line) {
    line_ = line;
    startUs_ = NowUnixMicros();
    data_.SetLine(line);
    // Errors can be ignored here because a failed append to a file is remembered, and the next
    // Record returns it.
    std::string ignored;
    WriteJson(LineJson(line, startUs_), &ignored);
    if (csvToStdout_ || csv_.is_open()) {
        WriteCsv(CsvHeader(), &ignored);
    }
}

bool PollHealth::WriteCsv(const std::string& row, std::string* error) {
    if (csvToStdout_) {
        // Once a write has failed, the short-circuit skips all later rows; Finish reports the
        // failure.
        csvStdoutFailed_ = csvStdoutFailed_ ||
                           std::fwrite(row.data(), 1, row.size(), stdout) != row.size() ||
                           std::fflush(stdout) != 0;
        return true;  // a reader that went away ends the poll as for the table
    }
    if (csv_.is_open() && (!csvError_.empty() || !csv_.Append(row, &csvError_))) {
        *error = csvError_ + " (--csv); the rows before are whole";
        return false;
    }
    return true;
}

bool PollHealth::WriteJson(const std::string& line, std::string* error) {
    if (outputs_.json) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    if (jsonFile_.is_open() &&
        (!jsonError_.empty() || !jsonFile_.Append(line + "\n", &jsonError_))) {
        *error = jsonError_ + " (--json-log); the lines before are whole";
        return false;
    }
    return true;
}

bool PollHealth::Record(const Reading& r, const ReadingContext& context, std::string* error) {
    data_.Add(r);
    // The JSON result is held in a variable so that the CSV row is written even when the JSON line
    // fails. If both fail, *error ends up with the CSV text.
    const bool json = WriteJson(ReadingJson(r, context), error);
    return WriteCsv(CsvRow(r), error) && json;
}

bool PollHealth::Record(const PortChange& c, std::string* error) {
    data_.Add(c);
    const bool json = WriteJson(PortChangeJson(c), error);
    return WriteCsv(CsvRow(c), error) && json;
}

TimeoutAdvice PollHealth::Advice() const {
    return AdviseTimeout(data_.Health(), line_.timeoutMs);
}

bool PollHealth::ReopenJson(std::string* error) {
    if (!jsonFile_.is_open() && outputs_.jsonPath.empty()) {
        return true;
    }
    if (!jsonFile_.Reopen(error)) {
        return false;
    }
    // Clearing the kept error lets WriteJson append again after an earlier failure.
    jsonError_.clear();
    return true;
}

bool PollHealth::Finish(std::string* error) {
    // A second call does nothing and returns true, even if the first one reported problems.
    if (finished_) {
        return true;
    }
    finished_ = true;
    data_.End(NowUnixMicros());  // an outage still open lasts until now
    const TimeoutAdvice advice = Advice();
    std::fprintf(stderr, "%s", SummaryText(data_.Health(), line_, advice).c_str());
    std::string ignored;
    // If this append fails, the reason stays in jsonError_ and is added to the problems just
    // below.
    WriteJson(SummaryJson(data_.Health(), advice), &ignored);
    // Every output's problem, in the order the outputs were opened.
    std::string problems, why;
    auto add = [&problems](const std::string& problem) {
        problems += (problems.empty() ? "" : "; ") + problem;
    };
    // A file with a kept error is not closed here, so it adds one problem, not two.
    if (!jsonError_.empty()) {
        add(jsonError_ + " (--json-log)");
    } else if (jsonFile_.is_open() && !jsonFile_.Close(&why)) {
        add(why + " (--json-log)");
    }
    if (!csvError_.empty()) {
        add(csvError_ + " (--csv)");
    } else if (csv_.is_open() && !csv_.Close(&why)) {
        add(why + " (--csv)");
    } else if (csvToStdout_ && (csvStdoutFailed_ || std::fflush(stdout) != 0)) {
        add("the CSV rows on standard output were not written in full");
    }
    // Committed even when the CSV or JSON output failed, so the report does not depend on them.
    if (report_.is_open()) {
        report_.Write(RenderHtmlReport(data_));
        if (!report_.Commit(&why)) {
            add(why + " (--report)");
        }
    }
    if (!problems.empty()) {
        *error = problems;
    }
    return problems.empty();
}

}  // namespace zorlw
