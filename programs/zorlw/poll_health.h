// What `zorlw poll` records of the line's health: every reading's figures, its JSON line
// (--json), its CSV row (--csv FILE), and at the end the summary on standard error (and
// as the JSON output's last object) and the HTML report (--report FILE).
//
// Open comes before the poll starts, so that an unwritable --csv or --report path stops
// the poll before it begins. The report is written at Finish, complete or not at all.
#ifndef ZORLW_POLL_HEALTH_H
#define ZORLW_POLL_HEALTH_H

#include <cstdio>
#include <string>

#include "health/line_health.h"
#include "health/output_file.h"
#include "health/poll_log.h"

namespace zorlw {

struct PollOutputs {
    bool json = false;       // one JSON object per reading on standard output
    std::string csvPath;     // "-": standard output
    std::string reportPath;  // the HTML report to write at the end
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
    // One reading: counted, and written to the JSON and CSV outputs.
    void Record(const zorhealth::Reading& reading, const zorhealth::ReadingContext& context);
    // The summary (standard error; the JSON output's last line) and the report. false
    // with *error when the report or the CSV file could not be written.
    bool Finish(std::string* error);

    const zorhealth::LineHealth& health() const { return health_; }
    zorhealth::TimeoutAdvice Advice() const;

  private:
    PollOutputs outputs_;
    zorhealth::LineSettings line_;
    int64_t startUs_ = 0;
    zorhealth::LineHealth health_;
    zorhealth::PollLog log_;  // what the report shows
    std::FILE* csv_ = nullptr;
    bool csvFailed_ = false;
    zorhealth::OutputFile report_;
    bool finished_ = false;
};

}  // namespace zorlw

#endif
