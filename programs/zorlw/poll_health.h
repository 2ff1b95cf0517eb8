// What `zorlw poll` records of the line's health: every reading's figures, its JSON line
// (--json), its CSV row (--csv FILE), and at the end the summary on standard error (and
// as the JSON output's last object) and the HTML report (--report FILE).
//
// Open comes once the port is open and before the first reading, so that an unwritable
// --csv or --report path stops the poll before it begins, and a port that will not open
// leaves every output as it was. The report is written at Finish, complete or not at
// all; a CSV row or a line of the JSON file goes out whole or not at all, and the first
// that cannot stops the poll.
#ifndef ZORLW_POLL_HEALTH_H
#define ZORLW_POLL_HEALTH_H

#include <cstdio>
#include <string>

#include "files/output_file.h"
#include "health/line_health.h"
#include "health/poll_log.h"
#include "health/report_data.h"

namespace zorlw {

struct PollOutputs {
    bool json = false;       // one JSON object per reading on standard output
    std::string csvPath;     // "-": standard output
    std::string reportPath;  // the HTML report to write at the end
    std::string jsonPath;    // the JSON objects into this file (the gateway's --json-log)
};

class PollHealth {
  public:
    PollHealth() = default;
    ~PollHealth();
    PollHealth(const PollHealth&) = delete;
    PollHealth& operator=(const PollHealth&) = delete;

    // false with *error naming the path and the reason.
    bool Open(const PollOutputs& outputs, std::string* error);
    // The line being polled, from the first reading on.
    void Start(const zorhealth::LineSettings& line);
    // One reading: counted, and written to the JSON and CSV outputs. false with *error
    // when the CSV file could not take its row: the poll should stop.
    bool Record(const zorhealth::Reading& reading, const zorhealth::ReadingContext& context,
                std::string* error);
    // The port lost or back: its JSON line and CSV row, counted for the summary and drawn
    // in the report. false with *error as Record.
    bool Record(const zorhealth::PortChange& change, std::string* error);
    // The summary (standard error; the JSON output's last line) and the report. false
    // with *error when the report or the CSV file could not be written.
    bool Finish(std::string* error);
    // The JSON file (--json-log) opened again by its name, to go on at its end or in a
    // new file where it was moved away (SIGHUP, for logrotate). false with *error; true
    // when there is none.
    bool ReopenJson(std::string* error);

    const zorhealth::LineHealth& health() const { return data_.Health(); }
    zorhealth::TimeoutAdvice Advice() const;

  private:
    bool WriteCsv(const std::string& row, std::string* error);
    bool WriteJson(const std::string& line, std::string* error);

    PollOutputs outputs_;
    zorhealth::LineSettings line_;
    int64_t startUs_ = 0;
    zorhealth::ReportData data_;  // the summary's figures and what the report shows
    bool csvToStdout_ = false;
    bool csvStdoutFailed_ = false;
    zorfiles::GrowingFile csv_;
    std::string csvError_;  // why the CSV file stopped taking rows
    zorfiles::GrowingFile jsonFile_;
    std::string jsonError_;  // why the JSON file stopped taking lines
    zorfiles::ReplacedFile report_;
    bool finished_ = false;
};

}  // namespace zorlw

#endif
