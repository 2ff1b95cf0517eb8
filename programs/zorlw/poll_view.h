// The poll's view: the live table, redrawn in place.
#ifndef ZORLW_POLL_VIEW_H
#define ZORLW_POLL_VIEW_H

#include <string>
#include <vector>

#include "health/line_health.h"
#include "programs/zorlw/poll_reading.h"

namespace zorlw {

// Redraws the table over the previous one. Lines are cut to the width and the table to
// the height, so that nothing wraps or scrolls the screen.
// The footer shows the totals, the response times and the read timeout in force.
void DrawTable(const std::vector<TagStats>& stats, const zorhealth::LineHealth& health,
               int timeoutMs, unsigned sweep, const std::string& title);

}  // namespace zorlw

#endif
