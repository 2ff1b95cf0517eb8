#include "programs/zorlw/poll_health.h"

#include <cerrno>

#include "health/csv_rows.h"
#include "health/html_report.h"
#include "health/text_media.h"

namespace zorlw {

using namespace zorhealth;

PollHealth::~PollHealth() {
    if (csv_ != nullptr && csv_ != stdout) {
        std::fclose(csv_);
    }
}

bool PollHealth::Open(const PollOutputs& outputs, std::string* error) {
    outputs_ = outputs;
    if (outputs.csvPath == "-") {
        if (outputs.json) {
            *error = "--csv - and --json both want standard output: give --csv a file";
            return false;
        }
        csv_ = stdout;
    } else if (!outputs.csvPath.empty()) {
        csv_ = std::fopen(outputs.csvPath.c_str(), "wb");
        if (csv_ == nullptr) {
            *error = CannotWrite(outputs.csvPath, errno) + " (--csv)";
            return false;
        }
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
    log_.hasLine = true;
    log_.line = line;
    if (outputs_.json) {
        std::printf("%s\n", LineJson(line, startUs_).c_str());
        std::fflush(stdout);
    }
    if (csv_ != nullptr) {
        const std::string header = CsvHeader();
        csvFailed_ = std::fwrite(header.data(), 1, header.size(), csv_) != header.size();
        std::fflush(csv_);
    }
}

void PollHealth::Record(const Reading& r, const ReadingContext& context) {
    health_.Add(r);
    if (report_.is_open()) {
        log_.readings.push_back(r);
    }
    if (outputs_.json) {
        std::printf("%s\n", ReadingJson(r, context).c_str());
        std::fflush(stdout);
    }
    if (csv_ != nullptr && !csvFailed_) {
        // Each row goes out whole, so that a file cut short ends at a row's end.
        const std::string row = CsvRow(r);
        csvFailed_ =
            std::fwrite(row.data(), 1, row.size(), csv_) != row.size() || std::fflush(csv_) != 0;
    }
}

TimeoutAdvice PollHealth::Advice() const {
    return AdviseTimeout(health_, line_.timeoutMs);
}

bool PollHealth::Finish(std::string* error) {
    if (finished_) {
        return true;
    }
    finished_ = true;
    const TimeoutAdvice advice = Advice();
    std::fprintf(stderr, "%s", SummaryText(health_, line_, advice).c_str());
    if (outputs_.json) {
        std::printf("%s\n", SummaryJson(health_, advice).c_str());
        std::fflush(stdout);
    }
    bool ok = true;
    if (csv_ != nullptr) {
        if (csv_ != stdout) {
            ok = std::fclose(csv_) == 0 && !csvFailed_;
        } else {
            ok = std::fflush(csv_) == 0 && !csvFailed_;
        }
        csv_ = nullptr;
        if (!ok) {
            *error = "the CSV output " + outputs_.csvPath + " was not written in full";
        }
    }
    if (report_.is_open()) {
        std::string why;
        if (!report_.Write(RenderHtmlReport(log_)) || !report_.Commit(&why)) {
            *error = why.empty() ? CannotWrite(outputs_.reportPath, EIO) : why;
            ok = false;
        }
    }
    return ok;
}

}  // namespace zorlw
