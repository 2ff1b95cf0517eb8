// The line-health figures of a poll: per tag and overall, the readings, how many were
// ok and how many needed more than one attempt, the count of each failure kind, the
// controller's answer times (minimum, median, 95th percentile, maximum) and the requests
// that got no reply; and the advice on the read timeout that they support.
#ifndef ZOR_HEALTH_LINE_HEALTH_H
#define ZOR_HEALTH_LINE_HEALTH_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "outcomes/failure_kind.h"

namespace zorhealth {

// One reading (or write) as the host saw it.
struct Reading {
    int64_t timeUs = 0;  // when the call began: microseconds since 1970, UTC
    uint64_t sweep = 0;
    std::string tag;
    int32_t result = 0;  // the driver's result code
    double rttMs = 0;    // the call's time, from the host's side
    int attempts = 0;
    int lost = 0;  // of the attempts, those that got no reply within the timeout
    // The controller's answer time (AnswerTimeOf), when the call's time holds one.
    bool hasAnswer = false;
    double answerMs = 0;
    FailureKind failure = FailureKind::kNone;
    std::string detail;     // the driver's reason, raw
    bool hasValue = false;  // a fresh value: only when the reading succeeded
    double value = 0;
    std::string valueText;  // the value as shown ("99.25"); "nan" or "inf" when not finite
};

// The line and its settings, as the report and the summary show them.
struct LineSettings {
    std::string port;
    bool simulated = false;  // the built-in simulator answers on it
    int baud = 0;
    int dataBits = 0;
    std::string parity;    // "none", "odd", ...
    std::string stopBits;  // "1", "1.5", "2"
    int timeoutMs = 0;     // the read timeout per byte in force
};

// The port lost during a poll, or back: a record of its own beside the readings, so that
// an outage shows as the time it lasted, not as the one reading that met it.
enum class PortEvent { kLost, kBack };
struct PortChange {
    int64_t timeUs = 0;  // microseconds since 1970, UTC
    PortEvent event = PortEvent::kLost;
    double lostS = 0;    // kBack: how long the port was lost; kLost: 0
    std::string reason;  // raw: whoever shows it escapes it
};
// "port_lost", "port_back".
const char* PortEventName(PortEvent event);
bool ParsePortEventName(std::string_view name, PortEvent* event);

// The outages of a poll: how many, and the time lost in all, an outage still open
// counted up to the latest time seen.
struct PortOutages {
    uint64_t lost = 0;
    double lostS = 0;
};

struct Counts {
    uint64_t readings = 0;
    uint64_t ok = 0;
    uint64_t retried = 0;   // answered, but only after more than one attempt
    uint64_t attempts = 0;  // frames sent in all
    uint64_t lost = 0;      // of them, those that got no reply within the timeout
    std::array<uint64_t, kFailureKinds> byKind{};

    uint64_t Failed() const { return readings - ok; }
    uint64_t Of(FailureKind kind) const { return byKind[static_cast<size_t>(kind)]; }
};

// Answer times in ms. The quantiles are nearest-rank: the median is the value at rank
// ceil(n / 2), the 95th percentile the one at rank ceil(0.95 n), of the n times sorted.
struct ResponseTimes {
    size_t count = 0;
    double min = 0, median = 0, p95 = 0, max = 0;
};

// The controller's answer times (AnswerTimeOf); calls whose time is not one count only
// by their kind and attempts.
//
// Kept in bounded memory however many there are: the count, the exact minimum and
// maximum, and a histogram whose buckets are 0.1 ms wide below 10 ms and 1 % wide above
// (kResolutionText), up to a day. A quantile is the mean of the times in the bucket of
// its rank, so it is within one bucket of the exact one, and exact where that bucket
// holds one value only.
class TimeSamples {
  public:
    static constexpr double kMaxMs = 86400000;  // a day: longer times count as a day
    static constexpr const char* kResolutionText = "1 % (0.1 ms below 10 ms)";

    void Add(double ms);
    ResponseTimes Compute() const;
    size_t Count() const { return static_cast<size_t>(count_); }
    // The time at quantile q (0 to 1), nearest rank; 0 when there is none.
    double Quantile(double q) const;

    struct Bucket {
        double low, high;  // ms, the bucket's bounds
        uint64_t count;
    };
    // The buckets that hold a time, lowest first.
    std::vector<Bucket> Buckets() const;

  private:
    struct Cell {
        uint64_t count = 0;
        double sum = 0;
    };
    static size_t IndexOf(double ms);
    static double LowOf(size_t index);

    std::vector<Cell> cells_;  // grown to the highest bucket used
    uint64_t count_ = 0;
    double min_ = 0, max_ = 0;
};

struct TagHealth {
    std::string tag;
    Counts counts;
    TimeSamples times;
    FailureKind lastFailure = FailureKind::kNone;  // of the latest failed reading
    int32_t lastResult = 0;
};

class LineHealth {
  public:
    void Add(const Reading& reading);
    const Counts& overall() const { return overall_; }
    const TimeSamples& times() const { return times_; }  // the answer times
    // In the order the tags were first seen.
    const std::vector<TagHealth>& tags() const { return tags_; }
    const TagHealth* Find(const std::string& tag) const;

    void Add(const PortChange& change);
    // The latest time seen (a reading's or a port change's, or NoteTime's), for an outage
    // that is still open.
    void NoteTime(int64_t timeUs);
    PortOutages Outages() const;

  private:
    uint64_t outages_ = 0;
    double closedLostS_ = 0;  // of the outages that ended
    bool portLost_ = false;
    int64_t lostSinceUs_ = 0, latestUs_ = 0;
    Counts overall_;
    TimeSamples times_;
    std::vector<TagHealth> tags_;
    std::unordered_map<std::string, size_t> index_;  // of tags_, by tag
};

// The controller's answer time in a call's time, in ms: for a call answered at its first
// attempt, the call's time less the request's line time (the driver waits for the reply's
// first byte from when the request is out). A call that made more attempts holds a
// timeout and a pause for each one before, and one that got no answer holds only
// timeouts: neither is an answer time (false).
bool AnswerTimeOf(const Reading& reading, double requestLineMs, double* answerMs);

// Whether the read timeout in force suits the answers seen, and what the requests that
// got no reply say.
struct TimeoutAdvice {
    bool known = false;    // any answer timed
    double slowestMs = 0;  // the slowest answer
    double p95Ms = 0;      // the answers' 95th percentile
    int timeoutMs = 0;     // the read timeout in force
    bool warn = false;     // an answer took over half the timeout, or answers may come late
    int suggestedMs = 0;   // with warn: the timeout to set, at least
    std::string text;      // one or two sentences for people

    uint64_t requests = 0;  // frames sent
    uint64_t lost = 0;      // of them, those that got no reply
    // Many requests lost while the answers came near the timeout: the lost ones may have
    // been answered after it.
    bool lateSuspected = false;
    std::string lossText;  // the requests and the lost ones, for people; empty when none sent
    double LossRate() const {
        return requests == 0 ? 0 : static_cast<double>(lost) / static_cast<double>(requests);
    }
};

TimeoutAdvice AdviseTimeout(const LineHealth& health, int timeoutMs);

// "2 no reply, 1 bad checksum": the count of each failure kind that occurred; empty when
// none did.
std::string FailureCountsText(const Counts& counts);

// "8.1 s": a time lost, for summaries.
std::string SecondsText(double s);

// "1.2 ms"-style text of a time, for tables and summaries.
std::string MsText(double ms);

// The summary printed when a poll ends, like ping's: readings, ok, retried, each failure
// kind seen, the answer times, the requests lost and the advice. Lines end with '\n'.
std::string SummaryText(const LineHealth& health, const LineSettings& line,
                        const TimeoutAdvice& advice);

}  // namespace zorhealth

#endif
