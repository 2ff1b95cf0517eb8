#include "programs/zorlw/poll_health.h"

#include "health/csv_rows.h"
#include "health/html_report.h"
#include "media/text_media.h"

namespace zorlw {

using namespace zorhealth;

PollHealth::~PollHealth() = default;

bool PollHealth::Open(const PollOutputs& outputs, std::string* error) {
    outputs_ = outputs;
    // --csv - with --json is refused before this (PollOutputClash).
    if (outputs.csvPath == "-") {
        csvToStdout_ = true;
    } else if (!outputs.csvPath.empty() && !csv_.Open(outputs.csvPath, error)) {
        *error += " (--csv)";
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
    if (outputs_.json) {
        std::printf("%s\n", LineJson(line, startUs_).c_str());
        std::fflush(stdout);
    }
    if (csvToStdout_ || csv_.is_open()) {
        std::string ignored;
        WriteCsv(CsvHeader(), &ignored);
    }
}

bool PollHealth::WriteCsv(const std::string& row, std::string* error) {
    if (csvToStdout_) {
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

bool PollHealth::Record(const Reading& r, const ReadingContext& context, std::string* error) {
    data_.Add(r);
    if (outputs_.json) {
        std::printf("%s\n", ReadingJson(r, context).c_str());
        std::fflush(stdout);
    }
    return WriteCsv(CsvRow(r), error);
}

bool PollHealth::Record(const PortChange& c, std::string* error) {
    data_.Add(c);
    if (outputs_.json) {
        std::printf("%s\n", PortChangeJson(c).c_str());
        std::fflush(stdout);
    }
    return WriteCsv(CsvRow(c), error);
}

TimeoutAdvice PollHealth::Advice() const {
    return AdviseTimeout(data_.Health(), line_.timeoutMs);
}

bool PollHealth::Finish(std::string* error) {
    if (finished_) {
        return true;
    }
    finished_ = true;
    data_.End(NowUnixMicros());  // an outage still open lasts until now
    const TimeoutAdvice advice = Advice();
    std::fprintf(stderr, "%s", SummaryText(data_.Health(), line_, advice).c_str());
    if (outputs_.json) {
        std::printf("%s\n", SummaryJson(data_.Health(), advice).c_str());
        std::fflush(stdout);
    }
    bool ok = true;
    std::string why;
    if (!csvError_.empty()) {
        *error = csvError_ + " (--csv)";
        ok = false;
    } else if (csv_.is_open() && !csv_.Close(&why)) {
        *error = why + " (--csv)";
        ok = false;
    } else if (csvToStdout_ && (csvStdoutFailed_ || std::fflush(stdout) != 0)) {
        *error = "the CSV rows on standard output were not written in full";
        ok = false;
    }
    if (report_.is_open()) {
        report_.Write(RenderHtmlReport(data_));
        if (!report_.Commit(&why)) {
            *error += (error->empty() ? "" : "; ") + why + " (--report)";
            ok = false;
        }
    }
    return ok;
}

}  // namespace zorlw
