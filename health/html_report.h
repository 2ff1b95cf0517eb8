// The line-health report: one self-contained HTML file (inline styles and SVG, no script,
// no font or anything else fetched) that an integrator can attach to a commissioning
// ticket. It shows the line and its settings, the time span, the summary and the timeout
// advice; response-time histograms overall and per tag; failures over time; and per
// feeder the values over time (feed rate against its setpoint, hopper level with the
// refill levels, amount fed) with every other tag as a small trend.
//
// Every figure a reader may want to check carries it in a data attribute as well:
// data-figure="readings" data-value="120" on the summary's cells, data-tag and
// data-points on each trend, data-count on each histogram.
#ifndef ZOR_HEALTH_HTML_REPORT_H
#define ZOR_HEALTH_HTML_REPORT_H

#include <string>

#include "health/poll_log.h"
#include "health/report_data.h"

namespace zorhealth {

// The report of a poll's readings. A log that could not be read to its end (`stopped`)
// says so in the report, which shows the readings before it.
std::string RenderHtmlReport(const ReportData& data, const PollLogError& stopped = {});

}  // namespace zorhealth

#endif
