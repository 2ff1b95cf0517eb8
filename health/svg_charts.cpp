// The report's charts as inline SVG: the answer-time histogram, values over time and
// failures over time. Every figure is drawn from the data alone; nothing is fetched.
#include "health/svg_charts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "media/text_media.h"

namespace zorhealth {

const char* const kKindColours[kFailureKinds] = {
    "#2e7d32", "#c62828", "#ef6c00", "#f9a825", "#6a1b9a", "#ad1457",
    "#00838f", "#4e342e", "#37474f", "#1565c0", "#d84315", "#757575",
};

std::string Fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string Duration(int64_t us) {
    const double s = static_cast<double>(us) / 1e6;
    if (s < 120) {
        return Fmt("%.1f s", s);
    }
    if (s < 7200) {
        return Fmt("%.1f min", s / 60);
    }
    return Fmt("%.1f h", s / 3600);
}

namespace {

std::string Num(double v) {
    return Fmt("%.1f", v);
}

// A rounded step for an axis that spans range in about n steps.
double NiceStep(double range, int n) {
    if (!(range > 0) || !std::isfinite(range)) {
        return 1;
    }
    const double raw = range / n;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / mag;
    return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * mag;
}

// A step of time for an axis that spans `us` in about five steps: a round number of
// seconds, minutes, hours or days.
int64_t NiceTimeStep(int64_t us) {
    static constexpr int64_t kSteps[] = {1,     2,     5,     10,    15,     30,    60,
                                         120,   300,   600,   900,   1800,   3600,  7200,
                                         10800, 21600, 43200, 86400, 172800, 604800};
    for (int64_t s : kSteps) {
        if (us / (s * 1000000) <= 6) {
            return s * 1000000;
        }
    }
    return us / 5 > 0 ? us / 5 : 1;
}

// "30 s", "2 min", "1.5 h": a tick's distance from the start.
std::string TickText(int64_t us) {
    const int64_t s = us / 1000000;
    if (s < 120) {
        return std::to_string(s) + " s";
    }
    if (s < 7200) {
        return Fmt("%g min", static_cast<double>(s) / 60);
    }
    return Fmt("%g h", static_cast<double>(s) / 3600);
}

class Svg {
  public:
    Svg(int width, int height, const std::string& attributes) : w_(width), h_(height) {
        s_ = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(width) +
             " " + std::to_string(height) + "\" width=\"" + std::to_string(width) + "\" height=\"" +
             std::to_string(height) + "\" " + attributes + ">";
    }
    void Add(const std::string& element) { s_ += element; }
    void Text(double x, double y, const std::string& text, const char* anchor = "start",
              const char* cls = "axis") {
        s_ += "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" text-anchor=\"" + anchor +
              "\" class=\"" + cls + "\">" + HtmlText(text) + "</text>";
    }
    void Line(double x1, double y1, double x2, double y2, const char* cls) {
        s_ += "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" +
              Num(y2) + "\" class=\"" + cls + "\"/>";
    }
    std::string Done() { return s_ + "</svg>"; }
    // Ticks and their labels between the start and the end of a time axis at y, and the
    // axis's title; x0 to x1 is the plot's width.
    void TimeAxis(double x0, double x1, double y, int64_t t0, int64_t t1) {
        const int64_t span = std::max<int64_t>(t1 - t0, 1);
        const int64_t step = NiceTimeStep(span);
        for (int64_t t = step; t < span; t += step) {
            const double x = x0 + (x1 - x0) * static_cast<double>(t) / static_cast<double>(span);
            // A tick too near the end's label would run into it.
            if (x1 - x > 60) {
                Line(x, y, x, y + 4, "frame");
                Text(x, y + 15, TickText(t), "middle");
            }
        }
        Line(x0, y, x0, y + 4, "frame");
        Line(x1, y, x1, y + 4, "frame");
        Text(x0, y + 15, "0 s", "start");
        Text(x1, y + 15, Duration(t1 - t0), "end");
        Text((x0 + x1) / 2, y + 29, "time since the first reading", "middle", "axis title");
        // Where the axis starts on the clock, in the zone the report's times are shown in.
        Text(x0, y + 29, zorhealth::HumanTime(t0), "start", "axis small");
    }
    // The stretches of time the port was lost, as bands over the plot.
    void LostBands(const std::vector<TimeSpan>& lost, double x0, double x1, double top,
                   double bottom, int64_t t0, int64_t t1) {
        const double span = static_cast<double>(std::max<int64_t>(t1 - t0, 1));
        for (const TimeSpan& b : lost) {
            const double a = x0 + (x1 - x0) * static_cast<double>(b.from - t0) / span;
            const double z = x0 + (x1 - x0) * static_cast<double>(b.to - t0) / span;
            const double lostS = static_cast<double>(b.to - b.from) / 1e6;
            Add("<rect class=\"port-lost\" data-lost-s=\"" + Fmt("%.3f", lostS) + "\" x=\"" +
                Num(a) + "\" y=\"" + Num(top) + "\" width=\"" + Num(std::max(z - a, 2.0)) +
                "\" height=\"" + Num(bottom - top) + "\"><title>port lost for " +
                HtmlText(SecondsText(lostS)) + "</title></rect>");
        }
    }
    int w() const { return w_; }
    int h() const { return h_; }

  private:
    int w_, h_;
    std::string s_;
};

}  // namespace

// Counts per bin of equal width, from the answer times' buckets (each a fraction of a
// bin wide: no bin is narrower than the buckets' 0.1 ms).
std::string Histogram(const TimeSamples& samples, int width, int height, bool axes,
                      const std::string& id, int timeoutMs, double scaleMs) {
    Svg svg(width, height,
            "class=\"histogram\" data-count=\"" + std::to_string(samples.Count()) + "\"" +
                (id.empty() ? "" : " id=\"" + id + "\"") + " role=\"img\"");
    const double left = axes ? 44 : 2, right = axes ? 8 : 4, top = axes ? 18 : 2,
                 bottom = axes ? 36 : 12;
    const double pw = width - left - right, ph = height - top - bottom;
    if (samples.Count() == 0) {
        svg.Text(width / 2.0, height / 2.0, "no answers", "middle");
        return svg.Done();
    }
    // The scale reaches the timeout when it is near enough to the answers to show them
    // beside it; one far beyond is named at the edge.
    double hi = std::max(samples.Compute().max, scaleMs);
    const bool timeoutOnScale = timeoutMs > 0 && timeoutMs <= 3 * hi;
    if (timeoutOnScale) {
        hi = std::max(hi, timeoutMs * 1.05);
    }
    const double step = std::max(NiceStep(hi, axes ? 24 : 12), 0.1);
    const size_t bins = std::min<size_t>(static_cast<size_t>(hi / step) + 1, 64);
    const double scale = step * static_cast<double>(bins);
    std::vector<uint64_t> counts(bins, 0);
    for (const TimeSamples::Bucket& b : samples.Buckets()) {
        const double mid = std::min((b.low + b.high) / 2, hi);
        counts[std::min(bins - 1, static_cast<size_t>(mid / step))] += b.count;
    }
    const uint64_t top_count = *std::max_element(counts.begin(), counts.end());
    const double bw = pw / static_cast<double>(bins);
    for (size_t i = 0; i < bins; ++i) {
        if (counts[i] == 0) {
            continue;
        }
        const double bh = ph * static_cast<double>(counts[i]) / static_cast<double>(top_count);
        svg.Add("<rect class=\"bar\" x=\"" + Num(left + bw * static_cast<double>(i)) + "\" y=\"" +
                Num(top + ph - bh) + "\" width=\"" + Num(std::max(bw - 1, 1.0)) + "\" height=\"" +
                Num(bh) + "\"><title>" + HtmlText(MsText(step * static_cast<double>(i))) + "-" +
                HtmlText(MsText(step * static_cast<double>(i + 1))) +
                " ms: " + std::to_string(counts[i]) + "</title></rect>");
    }
    if (timeoutMs > 0) {
        const std::string what = "read timeout " + std::to_string(timeoutMs) + " ms";
        if (timeoutOnScale) {
            const double x = left + pw * timeoutMs / scale;
            svg.Add("<line class=\"timeout\" data-timeout-ms=\"" + std::to_string(timeoutMs) +
                    "\" x1=\"" + Num(x) + "\" y1=\"" + Num(top - (axes ? 4 : 0)) + "\" x2=\"" +
                    Num(x) + "\" y2=\"" + Num(top + ph) + "\"><title>" + what + "</title></line>");
            if (axes) {
                svg.Text(x, top - 6, what, x > left + pw / 2 ? "end" : "start", "axis timeout");
            }
        } else if (axes) {
            svg.Add("<g class=\"timeout\" data-timeout-ms=\"" + std::to_string(timeoutMs) + "\">");
            svg.Text(left + pw, top - 6, what + ", beyond the scale", "end", "axis timeout");
            svg.Add("</g>");
        }
    }
    svg.Line(left, top + ph, left + pw, top + ph, "frame");
    if (axes) {
        const size_t labelEvery = (bins + 5) / 6;
        for (size_t i = 0; i <= bins; i += labelEvery) {
            const double v = step * static_cast<double>(i);
            const double x = left + pw * static_cast<double>(i) / static_cast<double>(bins);
            svg.Line(x, top + ph, x, top + ph + 4, "frame");
            svg.Text(x, top + ph + 15, MsText(v), "middle");
        }
        svg.Text(left + pw / 2, height - 4, "answer time, ms", "middle", "axis title");
        svg.Text(left - 4, top + 4, std::to_string(top_count), "end");
        svg.Text(left - 4, top + ph, "0", "end");
        svg.Text(2, top - 6, "answers", "start", "axis title");
    } else {
        // The small ones share one scale, named under each.
        svg.Text(left, height - 2, "0", "start", "axis small");
        svg.Text(left + pw, height - 2, MsText(scale) + " ms", "end", "axis small");
    }
    return svg.Done();
}

// Values over time: every series on one scale, between the poll's first and last time.
std::string TimeChart(const std::vector<Series>& series, const std::vector<TimeSpan>& lost,
                      int64_t t0, int64_t t1, int width, int height, bool axes,
                      const std::string& cls) {
    // Each series' polyline carries its tag and the number of values it stands for.
    Svg svg(width, height, "class=\"" + cls + "\" role=\"img\"");
    const double left = axes ? 56 : 2, right = 6, top = 8, bottom = axes ? 36 : 2;
    const double pw = width - left - right, ph = height - top - bottom;
    double lo = INFINITY, hi = -INFINITY;
    for (const Series& s : series) {
        for (const Point& p : s.points) {
            if (std::isfinite(p.v)) {
                lo = std::min(lo, p.v);
                hi = std::max(hi, p.v);
            }
        }
    }
    if (!std::isfinite(lo)) {
        svg.Text(width / 2.0, height / 2.0, "no values", "middle");
        return svg.Done();
    }
    // A flat series gets a band around it wide enough to step through: at least a
    // millionth of its size, so that no axis step falls below the values' precision.
    const double least = std::max(std::fabs(lo), std::fabs(hi)) * 1e-6;
    if (hi - lo <= least || hi - lo < 1e-9) {
        const double band = std::max(least, 1.0);
        lo -= band;
        hi += band;
    }
    const double pad = (hi - lo) * 0.05;
    lo -= pad;
    hi += pad;
    const double span = static_cast<double>(std::max<int64_t>(t1 - t0, 1));
    auto x = [&](int64_t t) { return left + pw * static_cast<double>(t - t0) / span; };
    auto y = [&](double v) { return top + ph - ph * (v - lo) / (hi - lo); };
    svg.LostBands(lost, left, left + pw, top, top + ph, t0, t1);
    if (axes) {
        const double step = NiceStep(hi - lo, 4);
        const double first = std::ceil(lo / step) * step;
        // Counted, not stepped by adding: a handful of lines whatever the numbers.
        for (int i = 0; i < 12 && first + i * step <= hi; ++i) {
            const double v = first + i * step;
            svg.Line(left, y(v), left + pw, y(v), "grid");
            svg.Text(left - 4, y(v) + 4, Fmt("%g", std::fabs(v) < step / 1e6 ? 0.0 : v), "end");
        }
        svg.Line(left, top + ph, left + pw, top + ph, "frame");
        svg.TimeAxis(left, left + pw, top + ph, t0, t1);
    }
    for (const Series& s : series) {
        std::string points;
        for (const Point& p : s.points) {
            if (std::isfinite(p.v)) {
                points += Num(x(p.t)) + "," + Num(y(p.v)) + " ";
            }
        }
        svg.Add("<polyline class=\"series\" fill=\"none\" stroke=\"" + std::string(s.colour) +
                "\" data-tag=\"" + HtmlText(s.tag) + "\" data-points=\"" + std::to_string(s.count) +
                "\" points=\"" + points + "\"><title>" + HtmlText(s.tag + " " + s.label) +
                "</title></polyline>");
    }
    return svg.Done();
}

// Failed readings per stretch of time, stacked by kind.
std::string FailureTimeline(const ReportData& data, int64_t t0, int64_t t1, uint64_t failures) {
    const int width = 900, height = 174;
    Svg svg(width, height,
            "class=\"failures\" id=\"failures-over-time\" data-failures=\"" +
                std::to_string(failures) + "\" role=\"img\"");
    const double left = 44, right = 6, top = 18, bottom = 36;
    const double pw = width - left - right, ph = height - top - bottom;
    svg.LostBands(data.Outages(), left, left + pw, top, top + ph, t0, t1);
    constexpr size_t kBuckets = 60;
    std::vector<std::array<uint64_t, kFailureKinds>> buckets(kBuckets);
    const double span = static_cast<double>(std::max<int64_t>(t1 - t0, 1));
    const auto& fine = data.Failures();
    for (size_t i = 0; i < fine.cells().size(); ++i) {
        const int64_t start = fine.start() + static_cast<int64_t>(i) * fine.width();
        const double at = std::max(0.0, static_cast<double>(start - t0) / span * kBuckets);
        const size_t b = std::min(static_cast<size_t>(at), kBuckets - 1);
        for (size_t k = 0; k < kFailureKinds; ++k) {
            buckets[b][k] += fine.cells()[i].byKind[k];
        }
    }
    uint64_t most = 1;
    for (const auto& b : buckets) {
        uint64_t n = 0;
        for (uint64_t c : b) n += c;
        most = std::max(most, n);
    }
    const double bw = pw / kBuckets;
    for (size_t i = 0; i < kBuckets; ++i) {
        double yTop = top + ph;
        for (int k = 1; k < kFailureKinds; ++k) {
            const uint64_t n = buckets[i][static_cast<size_t>(k)];
            if (n == 0) {
                continue;
            }
            const double bh = ph * static_cast<double>(n) / static_cast<double>(most);
            yTop -= bh;
            svg.Add("<rect x=\"" + Num(left + bw * static_cast<double>(i)) + "\" y=\"" + Num(yTop) +
                    "\" width=\"" + Num(bw - 1) + "\" height=\"" + Num(bh) + "\" fill=\"" +
                    kKindColours[k] + "\"><title>" + std::to_string(n) + " " +
                    HtmlText(FailureText(static_cast<FailureKind>(k))) + "</title></rect>");
        }
    }
    svg.Line(left, top + ph, left + pw, top + ph, "frame");
    svg.Text(left - 4, top + 10, std::to_string(most), "end");
    svg.Text(left - 4, top + ph, "0", "end");
    svg.Text(2, top - 6, "failed readings", "start", "axis title");
    svg.TimeAxis(left, left + pw, top + ph, t0, t1);
    if (failures == 0) {
        svg.Text(width / 2.0, top + ph / 2, "no failures", "middle");
    }
    return svg.Done();
}

}  // namespace zorhealth
