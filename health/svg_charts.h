// The line-health report's charts, each a self-contained inline SVG element, and the few
// number forms the report's text shares with them.
#ifndef ZOR_HEALTH_SVG_CHARTS_H
#define ZOR_HEALTH_SVG_CHARTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "health/line_health.h"
#include "health/report_data.h"
#include "outcomes/failure_kind.h"

namespace zorhealth {

// The colour each failure kind has in the charts and their legends.
extern const char* const kKindColours[kFailureKinds];

// v through a printf format of one double.
std::string Fmt(const char* format, double v);
// A span of microseconds in seconds, minutes or hours, one decimal.
std::string Duration(int64_t us);

// One line of a chart of values over time.
struct Series {
    std::string tag;
    std::string label;
    const char* colour;
    std::vector<Point> points;  // thinned already
    uint64_t count = 0;         // the values they stand for
};

// Counts per bin of equal width, from the answer times' buckets; `axes` adds the scales
// and their titles (without, the small chart names its scale under it), `id` (when not
// empty) the element's id. The read timeout in force is marked (class "timeout"), on the
// scale when it is within three times the slowest answer, named at the edge beyond.
// scaleMs: the scale reaches at least this far, so that small charts side by side share
// one.
std::string Histogram(const TimeSamples& samples, int width, int height, bool axes,
                      const std::string& id, int timeoutMs, double scaleMs = 0);
// Values over time: every series on one scale, between the poll's first and last time
// (t0 and t1, in microseconds), with a band (class "port-lost") where the port was lost;
// `cls` is the element's class.
std::string TimeChart(const std::vector<Series>& series, const std::vector<TimeSpan>& lost,
                      int64_t t0, int64_t t1, int width, int height, bool axes,
                      const std::string& cls);
// Failed readings per stretch of time, stacked by kind, with the port's outages as bands;
// `failures` is their total.
std::string FailureTimeline(const ReportData& data, int64_t t0, int64_t t1, uint64_t failures);

}  // namespace zorhealth

#endif
