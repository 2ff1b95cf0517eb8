// The JSON log of a poll (`zorlw poll --json`): one JSON object per line. The first
// names the line and its settings, each reading follows as it is made, and the summary
// ends it:
//   {"line":{"port":"ttyUSB0","simulated":false,"baud":9600,...},"start":"2026-..."}
//   {"time":"2026-...Z","sweep":1,"tag":"151","result":0,"value":99.25,"rtt_ms":33.2,
//    "attempts":1,"failure":null,"detail":null,"lost":0,"answer_ms":8.2,
//    "last_value":99.25,"last_age_s":0,...}
//   {"time":"2026-...Z","event":"port_lost","lost_s":0,"reason":"no reply: ..."}
//   {"time":"2026-...Z","event":"port_back","lost_s":8.1,"reason":"back after 8.1 s: ..."}
//   {"summary":{"readings":60,"ok":60,...,"port":{"lost":1,"lost_s":8.1},...}}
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
std::string PortChangeJson(const PortChange& change);
std::string SummaryJson(const LineHealth& health, const TimeoutAdvice& advice);

// What a log's lines carry, handed on as they are read.
class PollLogSink {
  public:
    virtual ~PollLogSink() = default;
    virtual void OnLine(const LineSettings& line) = 0;
    virtual void OnReading(const Reading& reading) = 0;
    virtual void OnPortChange(const PortChange&) {}
};

// Where reading a log stopped: the first line that could not be read, its number (from
// 1) and what is wrong; 0 when every line was read.
struct PollLogError {
    size_t line = 0;
    std::string what;
};

// The longest line a log may have: a reading's is a few hundred bytes.
inline constexpr size_t kMaxPollLogLine = 1u << 20;

// Reads a log as a stream, in bounded memory, each line one JSON document, and checks
// every field it takes: "rtt_ms" and "answer_ms" 0 to 86,400,000; "attempts" 1 to 5 (0
// for a reading that failed before anything was sent); "lost" 0 to "attempts"; "result" 0,
// 1 or 2; a "tag" that is an address; values finite and within the float range. Stops at
// the first malformed or truncated line; the lines before it have reached the sink. A port
// change ("event") needs its "time", an "event" it knows and "lost_s" 0 to a day. True
// when every line was read.
//
// Only where the JSON reader is built (POSIX: Debian packages it for the native build,
// not for mingw-w64); kPollLogReader says whether it is.
bool ReadPollLog(std::istream& in, PollLogSink& sink, PollLogError* error);
#if defined(_WIN32)
inline constexpr bool kPollLogReader = false;
#else
inline constexpr bool kPollLogReader = true;
#endif

}  // namespace zorhealth

#endif
