// One reading of a poll, as `zorlw poll` and the gateway's line owner both make it: the
// call through the session, what the reconnection makes of it, the tag's figures, and
// the reading's records (its JSON line and CSV row, counted for the summary).
#ifndef ZORLW_POLL_READING_H
#define ZORLW_POLL_READING_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entry/zorlwdv.h"
#include "health/line_health.h"
#include "health/transaction_monitor.h"
#include "programs/zorlw/poll_health.h"
#include "programs/zorlw/reconnection.h"
#include "programs/zorlw/session.h"
#include "tags/address.h"

namespace zorlw {

// A polled tag: its latest value and its counts.
struct TagStats {
    std::string tag;
    const zor::Operation* op = nullptr;
    std::string value = "-";
    bool finite = true;
    std::chrono::steady_clock::time_point when{};
    bool seen = false;
    // The last reading failed with 2, or the port is lost: the value is no longer current.
    bool stale = false;
    int32_t last = ZOR_OK;
    zorhealth::FailureKind lastKind = zorhealth::FailureKind::kNone;  // of the last reading
    unsigned ok = 0, refused = 0, failed = 0;
};

// What one reading gave.
struct PolledReading {
    zorhealth::Reading reading;  // as recorded: time, result, value, kind, times
    zorhealth::MeasuredCall call;
    ValueArea value{};
    std::optional<zorhealth::PortChange> change;  // the port lost or back with it
};

// The tags a poll reads when none are named: every readable one of these feeders (1 to
// 4). Codes 01 to 07 are never read: a read request with 07 is the reset command, and
// the settings of 01 to 06 read back as 81 to 86.
std::vector<std::string> ReadableTags(const std::vector<int>& feeders = {1, 2, 3, 4});

// Reads t once, once reconnection.Ready() said it may: the tag's figures updated, the
// port's change taken by the reconnection, and both recorded in health. false with
// *error when an output could not take its record (the poll then stops); *out holds
// the reading all the same.
bool PollTag(Session& s, Reconnection& reconnection, PollHealth& health, TagStats& t,
             uint64_t sweep, PolledReading* out, std::string* error);

}  // namespace zorlw

#endif
