// A poll log read back whole, for tests that check its lines one by one.
#ifndef ZOR_TESTS_SUPPORT_COLLECTED_LOG_H
#define ZOR_TESTS_SUPPORT_COLLECTED_LOG_H

#include <istream>
#include <vector>

#include "health/poll_log.h"

namespace zortest {

struct CollectedLog final : zorhealth::PollLogSink {
    void OnLine(const zorhealth::LineSettings& l) override {
        hasLine = true;
        line = l;
    }
    void OnReading(const zorhealth::Reading& r) override { readings.push_back(r); }
    void OnPortChange(const zorhealth::PortChange& c) override { changes.push_back(c); }

    bool hasLine = false;
    zorhealth::LineSettings line;
    std::vector<zorhealth::Reading> readings;
    std::vector<zorhealth::PortChange> changes;
    zorhealth::PollLogError error;
};

#if !defined(_WIN32)
// True when every line was read; what was wrong in log->error.
inline bool ReadCollected(std::istream& in, CollectedLog* log) {
    return zorhealth::ReadPollLog(in, *log, &log->error);
}
#endif

}  // namespace zortest

#endif
