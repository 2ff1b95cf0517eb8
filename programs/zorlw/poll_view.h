// The poll's view: the live table, redrawn in place.
#ifndef ZORLW_POLL_VIEW_H
#define ZORLW_POLL_VIEW_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "entry/zorlwdv.h"
#include "health/line_health.h"
#include "tags/address.h"

namespace zorlw {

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

// Redraws the table over the previous one. Lines are cut to the width and the table to
// the height, so that nothing wraps or scrolls the screen.
// The footer shows the totals, the response times and the read timeout in force.
void DrawTable(const std::vector<TagStats>& stats, const zorhealth::LineHealth& health,
               int timeoutMs, unsigned sweep, const std::string& title);

}  // namespace zorlw

#endif
