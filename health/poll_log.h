// The JSON log of a poll (`zorlw poll --json`): one JSON object per line. The first
// names the line and its settings, each reading follows as it is made, and the summary
// ends it:
//   {"line":{"port":"ttyUSB0","simulated":false,"baud":9600,...},"start":"2026-..."}
//   {"time":"2026-...Z","sweep":1,"tag":"151","result":0,"value":99.25,"rtt_ms":33.2,
//    "attempts":1,"failure":null,"detail":null,"last_value":99.25,"last_age_s":0,...}
//   {"summary":{"readings":60,"ok":60,...}}
// ReadPollLog reads it back for `zorlw report`.
#ifndef ZOR_HEALTH_POLL_LOG_H
#define ZOR_HEALTH_POLL_LOG_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "health/line_health.h"

namespace zorhealth {

// What a reading's line carries besides the reading: the tag's latest good value, which
// a failed reading keeps apart from its own (null) value, and the tag's counts.
struct ReadingContext {
    bool hasLast = false;
    std::string lastValueText;
    double lastAgeS = 0;
    uint64_t ok = 0, refused = 0, failed = 0;
};

std::string LineJson(const LineSettings& line, int64_t startUs);
std::string ReadingJson(const Reading& reading, const ReadingContext& context);
std::string SummaryJson(const LineHealth& health, const TimeoutAdvice& advice);

struct PollLog {
    bool hasLine = false;
    LineSettings line;
    std::vector<Reading> readings;
    // The first line that could not be read: its number (from 1) and what is wrong;
    // 0 when every line was read. The readings before it are kept.
    size_t errorLine = 0;
    std::string error;
};

// Reads a log; stops at the first malformed or truncated line. True when every line was
// read.
bool ReadPollLog(std::istream& in, PollLog* log);

}  // namespace zorhealth

#endif
