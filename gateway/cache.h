// The gateway's cache of the controller's values: per tag the last reading and the last
// good value, written by the line owner's thread alone and read by every server thread.
// What a client is told of a value's quality is decided here, once, for every protocol.
#ifndef ZOR_GATEWAY_CACHE_H
#define ZOR_GATEWAY_CACHE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "health/line_health.h"
#include "outcomes/failure_kind.h"
#include "tags/address.h"

namespace zorgateway {

enum class Quality : uint8_t {
    kGood = 0,   // the last reading succeeded and is younger than stale-after
    kStale = 1,  // no reading yet, the value is older than stale-after, or the port is down
    kBad = 2,    // the last reading failed (the value is the last good one, if any)
};
const char* QualityName(Quality q);  // "good", "stale", "bad"

struct TagState {
    int feeder = 0;                      // 1 to 4
    const zor::Operation* op = nullptr;  // the operation read (51-59, 81-86)
    char tag[4] = {};                    // "151"
    bool hasValue = false;               // a good reading was ever made
    double value = 0;                    // the last good reading's value
    std::string valueText;               // as the driver's value is shown ("12.5")
    int64_t valueTimeUs = 0;             // when the last good reading began, unix µs
    int64_t readTimeUs = 0;              // when the last reading began, 0: never read
    int32_t lastResult = -1;             // the last SingleRead's result; -1: never read
    zorhealth::FailureKind lastFailure = zorhealth::FailureKind::kNone;
    uint64_t good = 0, failed = 0;  // readings of this tag
    uint64_t changes = 0;           // how often the good value changed
    // A tag read less often than every sweep is stale only after three of its own
    // intervals; 0: the cache's stale-after alone.
    int64_t staleAfterUs = 0;
};

// The line as a whole, as the line owner last saw it.
struct LineState {
    bool portUp = false;
    uint64_t reconnects = 0;
    uint64_t sweeps = 0;
    double lastSweepMs = 0;
    zorhealth::Counts counts;  // every reading, by kind
    double p95Ms = 0;          // the answers' 95th percentile; 0 before the first
    uint64_t writesQueued = 0, writesDone = 0, writesFailed = 0;
};

class Cache {
  public:
    // The tags the line owner polls, in its order; set once before it starts.
    void SetTags(const std::vector<TagState>& tags);
    // A value older than this is stale.
    void SetStaleAfterUs(int64_t us);

    // The line owner's side.
    void Update(size_t index, const TagState& state);
    void UpdateLine(const LineState& line);

    // Every other side: copies, taken under the lock. Index: the tag's position; Find: by
    // feeder and read code, -1 for a tag not polled.
    int Find(int feeder, const zor::Operation& readOp) const;
    TagState Tag(size_t index) const;
    std::vector<TagState> Tags() const;
    LineState Line() const;
    Quality QualityOf(const TagState& t, int64_t nowUs) const;
    // Grows by one with every Update and UpdateLine: a reader that saw the same version
    // has nothing new to look at.
    uint64_t Version() const;

  private:
    mutable std::mutex mutex_;
    std::vector<TagState> tags_;
    LineState line_;
    int64_t staleAfterUs_ = 5000000;
    uint64_t version_ = 0;
};

}  // namespace zorgateway

#endif
