/*
 * Renders the gathered health data as one HTML page, returned as a string with its style sheet
 * inside. RenderHtmlReport appends the sections from top to bottom: line, summary, answer times,
 * failures, then values over time. Figure and TimesCells write table cells that carry the raw
 * value in data attributes beside the text shown, so the page can be read by a program as well. In
 * the last section the feeder charts must be built before the small trend charts, because they
 * record which tags are already taken.
 */
#include "health/html_report.h"

#include <map>
#include <string>

#include "entry/zorlwdv.h"
#include "health/reading_label.h"
#include "health/svg_charts.h"
#include "media/text_media.h"

namespace zorhealth {
namespace {

// The value and the shown text are escaped, but the name goes into the attribute as it is, so it
// must hold no quotes or markup.
std::string Figure(const char* name, const std::string& value, const std::string& shown) {
    return "<td data-figure=\"" + std::string(name) + "\" data-value=\"" + HtmlText(value) + "\">" +
           HtmlText(shown) + "</td>";
}

// Writes min, median, p95 and max, in that order; the tag table below cuts off the first cell and
// depends on it. With no samples each cell shows a dash and has an empty data-value, so that
// "none" cannot be taken for 0 ms.
std::string TimesCells(const ResponseTimes& t, const std::string& prefix) {
    auto cell = [&](const char* what, double v) {
        const std::string name = prefix + what;
        return t.count == 0 ? "<td data-figure=\"" + name + "\" data-value=\"\">-</td>"
                            : Figure(name.c_str(), Fmt("%.3f", v), MsText(v));
    };
    return cell("min", t.min) + cell("median", t.median) + cell("p95", t.p95) + cell("max", t.max);
}

// The rules for advice, note, legend, trends and small match class names written in the markup
// below, so a rename has to be made in both places. The text goes into the page unescaped.
const char kStyle[] = R"(
body{font:14px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;color:#1d2327;margin:1.5em auto;max-width:960px;padding:0 1em}
h1{font-size:1.6em;margin:.2em 0}h2{font-size:1.25em;margin:1.4em 0 .4em;border-bottom:1px solid #ccd}h3{font-size:1.05em;margin:1em 0 .3em}
table{border-collapse:collapse;margin:.3em 0}th,td{padding:2px 8px;text-align:left;border-bottom:1px solid #e3e5e8;vertical-align:middle}
td[data-value]{font-variant-numeric:tabular-nums}#latest-failures td:first-child{white-space:nowrap}th{background:#f3f4f6;font-weight:600}
.advice{padding:.6em .9em;border-radius:4px;margin:.8em 0}.advice.ok{background:#e8f5e9;border-left:4px solid #2e7d32}.advice.warn{background:#fff3e0;border-left:4px solid #ef6c00}
.note{background:#ffebee;border-left:4px solid #c62828;padding:.5em .9em}
svg{display:block;max-width:100%;height:auto}svg .axis{font-size:11px;fill:#555}svg .frame{stroke:#888}svg .grid{stroke:#e3e5e8}
svg .bar{fill:#1565c0}svg .axis.title{font-size:12px;fill:#333}svg .axis.small{font-size:9px}svg .timeout{stroke:#c62828;stroke-dasharray:4 3;stroke-width:1.5}svg .axis.timeout{fill:#c62828;stroke:none}svg .port-lost{fill:#c62828;fill-opacity:.15}svg .series{stroke-width:1.5}.legend span{display:inline-block;margin-right:1em}.legend i{display:inline-block;width:.9em;height:.9em;margin-right:.3em;vertical-align:-.1em}
.trends{display:grid;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));gap:.5em}.trends div{border:1px solid #e3e5e8;padding:.3em}
.small{font-size:.85em;color:#555}
@media print{body{max-width:none;margin:0;font-size:10pt}section,.trends div,svg{break-inside:avoid}h2{break-after:avoid}}
)";

}  // namespace

// A stopped.line other than 0 means that reading the log ended early; the report is still made
// from what came before, with a note at the top.
std::string RenderHtmlReport(const ReportData& data, const PollLogError& stopped) {
    const LineHealth& health = data.Health();
    const Counts& c = health.overall();
    const ResponseTimes times = health.times().Compute();
    const LineSettings& line = data.Line();
    // Worked out even when the log held no line settings, in which case it rests on the timeout
    // that data.Line() then gives.
    const TimeoutAdvice advice = AdviseTimeout(health, line.timeoutMs);
    const int64_t t0 = data.FirstTime(), t1 = data.LastTime();
    // These spans are handed to the value charts, while the totals taken from health on the next
    // line fill the summary's "port lost" and "time lost" figures.
    const std::vector<TimeSpan> lost = data.Outages();
    const PortOutages outages = health.Outages();
    const std::string port = line.port.empty() ? "(port not recorded)" : line.port;

    std::string h =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        "<title>Line health: " +
        HtmlText(port) + "</title><style>" + kStyle + "</style></head><body>\n";
    h += "<h1>Line health: " + HtmlText(port) + "</h1>\n";
    if (stopped.line != 0) {
        h += "<p class=\"note\" id=\"log-error\" data-line=\"" + std::to_string(stopped.line) +
             "\">The log could not be read past line " + std::to_string(stopped.line) + " (" +
             HtmlText(stopped.what) + "); this report shows the " +
             std::to_string(data.Readings()) + " readings before it.</p>\n";
    }

    h += "<section id=\"line\"><h2>Line</h2><table>";
    h += "<tr><th>port</th><td>" + HtmlText(port) +
         (line.simulated ? " (built-in simulator)" : "") + "</td></tr>";
    // Without recorded settings the baud rate and timeout rows are left out, so that defaults are
    // not shown as facts.
    if (data.HasLine()) {
        // stopBits is text, so "1" gives "1 stop bit" and any other, such as "2", gives "2 stop
        // bits".
        h += "<tr><th>line</th><td>" + std::to_string(line.baud) + " baud, " +
             std::to_string(line.dataBits) + " data bits, parity " + HtmlText(line.parity) + ", " +
             HtmlText(line.stopBits) + " stop bit" + (line.stopBits == "1" ? "" : "s") +
             "</td></tr>";
        h += "<tr><th>read timeout</th>" +
             Figure("timeout_ms", std::to_string(line.timeoutMs),
                    std::to_string(line.timeoutMs) + " ms per byte") +
             "</tr>";
    }
    // With no readings there is no first or last time worth showing, so the row is left out.
    if (data.Readings() > 0) {
        h += "<tr><th>time span</th><td>" + HtmlText(HumanTime(t0)) + " to " +
             HtmlText(HumanTime(t1)) + " (" + HtmlText(Duration(t1 - t0)) + ")</td></tr>";
    }
    h += "</table></section>\n";

    h += "<section id=\"summary\"><h2>Summary</h2><table>";
    h += "<tr><th>readings</th>" +
         Figure("readings", std::to_string(c.readings), std::to_string(c.readings)) + "</tr>";
    h += "<tr><th>ok</th>" + Figure("ok", std::to_string(c.ok), std::to_string(c.ok)) + "</tr>";
    h += "<tr><th>retried</th>" +
         Figure("retried", std::to_string(c.retried), std::to_string(c.retried)) + "</tr>";
    h += "<tr><th>failed</th>" +
         Figure("failed", std::to_string(c.Failed()), std::to_string(c.Failed())) + "</tr>";
    h += "<tr><th>port lost</th>" +
         Figure("port_lost", std::to_string(outages.lost),
                std::to_string(outages.lost) + (outages.lost == 1 ? " time" : " times")) +
         "</tr><tr><th>time lost</th>" +
         Figure("lost_s", Fmt("%.3f", outages.lostS), SecondsText(outages.lostS)) + "</tr>";
    // Starts at 1 to pass over kNone. Kinds with a zero count are listed too, so the summary has
    // the same rows in each report; the legend further down names just those that occurred. The
    // index also picks the colour, so kKindColours must follow the order of FailureKind and have
    // an entry for each kind.
    for (int k = 1; k < kFailureKinds; ++k) {
        const auto kind = static_cast<FailureKind>(k);
        const std::string n = std::to_string(c.Of(kind));
        // FailureText goes in unescaped here and in the legend and failure table, so its texts
        // must stay free of markup characters.
        h += "<tr><th>&nbsp;&nbsp;<i style=\"display:inline-block;width:.8em;height:.8em;"
             "background:" +
             std::string(kKindColours[k]) + "\"></i> " + FailureText(kind) + "</th>" +
             Figure(FailureName(kind), n, n) + "</tr>";
    }
    h += "</table><table><tr><th>answer time, ms</th><th>min</th><th>median</th><th>p95</th>"
         "<th>max</th></tr><tr><td>" +
         std::to_string(times.count) + " answers</td>" + TimesCells(times, "answer_") +
         "</tr></table>";
    // An empty text means there is nothing to say about requests, and then the paragraph is left
    // out. The colour depends on lost alone; suspected late answers show in data-late.
    if (!advice.lossText.empty()) {
        h += "<p class=\"advice " + std::string(advice.lost > 0 ? "warn" : "ok") +
             "\" id=\"requests\" data-sent=\"" + std::to_string(advice.requests) +
             "\" data-lost=\"" + std::to_string(advice.lost) + "\" data-late=\"" +
             (advice.lateSuspected ? "true" : "false") + "\"><b>Requests: </b>" +
             HtmlText(advice.lossText) + "</p>";
    }
    // Unlike the requests paragraph this one is always written. data-suggested is empty unless
    // there is a warning, so a program reading it should look at data-warn first.
    h += "<p class=\"advice " + std::string(advice.warn ? "warn" : "ok") +
         "\" id=\"advice\" data-warn=\"" + (advice.warn ? "true" : "false") +
         "\" data-suggested=\"" + (advice.warn ? std::to_string(advice.suggestedMs) : "") +
         "\"><b>" + (advice.warn ? "Timeout warning: " : "Timeout: ") + "</b>" +
         HtmlText(advice.text) + "</p></section>\n";

    h += "<section id=\"times\"><h2>Answer times</h2><p class=\"small\">The controller's: "
         "calls it answered at the first attempt, timed from the host's side, less the "
         "request's line time (a call that retried holds a timeout and a pause, and is not "
         "counted here). They are counted in buckets " +
         std::string(TimeSamples::kResolutionText) +
         " wide: the minimum and maximum are exact, the median and p95 within one bucket.</p>";
    h += Histogram(health.times(), 900, 220, true, "histogram-all", line.timeoutMs);
    h += "<table id=\"tags\"><tr><th>tag</th><th>reading</th><th>readings</th><th>ok</th>"
         "<th>retried</th><th>failures</th><th>median</th><th>p95</th><th>max</th>"
         "<th>times</th></tr>";
    // The data-figure names repeat in each row and partly in the summary, so a program must look a
    // figure up within the row's data-tag.
    for (const TagHealth& t : health.tags()) {
        const ResponseTimes tt = t.times.Compute();
        h += "<tr data-tag=\"" + HtmlText(t.tag) + "\"><td>" + HtmlText(t.tag) + "</td><td>" +
             HtmlText(ReadingLabel(t.tag)) + "</td>" +
             Figure("readings", std::to_string(t.counts.readings),
                    std::to_string(t.counts.readings)) +
             Figure("ok", std::to_string(t.counts.ok), std::to_string(t.counts.ok)) +
             Figure("retried", std::to_string(t.counts.retried), std::to_string(t.counts.retried)) +
             "<td>" +
             HtmlText(FailureCountsText(t.counts).empty() ? "-" : FailureCountsText(t.counts)) +
             "</td>";
        // The cut finds the end of the first cell and skips the five characters of its closing
        // tag. That works because the cell's text is escaped and so cannot hold a closing tag
        // itself.
        const std::string cells = TimesCells(tt, "answer_");
        // min is in the overall table only: here median, p95 and max.
        h += cells.substr(cells.find("</td>") + 5);
        // Besides the tag's own samples each small histogram is given the maximum over all tags,
        // times.max.
        h += "<td>" + Histogram(t.times, 120, 40, false, "", line.timeoutMs, times.max) +
             "</td></tr>";
    }
    h += "</table></section>\n";

    h += "<section id=\"failures\"><h2>Failures over time</h2>";
    h += FailureTimeline(data, t0, t1, c.Failed());
    h += "<p class=\"legend small\">";
    // The colours are those of the summary table, taken by the same index.
    for (int k = 1; k < kFailureKinds; ++k) {
        if (c.byKind[static_cast<size_t>(k)] > 0) {
            h += "<span><i style=\"background:" + std::string(kKindColours[k]) + "\"></i>" +
                 FailureText(static_cast<FailureKind>(k)) + "</span>";
        }
    }
    if (outages.lost > 0) {
        h += "<span><i style=\"background:#c62828;opacity:.3\"></i>the port lost (on every "
             "chart over time)</span>";
    }
    h += "</p>";
    const std::deque<Reading>& latest = data.LatestFailures();
    // The heading and table are left out together when no failure was kept.
    if (!latest.empty()) {
        h += "<h3>Latest failures</h3><table id=\"latest-failures\"><tr><th>time</th><th>tag</th>"
             "<th>kind</th><th>attempts</th><th>the driver's reason</th></tr>";
        for (const Reading& r : latest) {
            // The tag and the driver's reason come from the log, so they are escaped before they
            // enter the page.
            h += "<tr><td>" + HtmlText(HumanTime(r.timeUs)) + "</td><td>" + HtmlText(r.tag) +
                 "</td><td>" + FailureText(r.failure) + "</td><td>" + std::to_string(r.attempts) +
                 "</td><td>" + HtmlText(r.detail) + "</td></tr>";
        }
        h += "</table>";
    }
    h += "</section>\n";

    h += "<section id=\"feeders\"><h2>Values over time</h2><p class=\"small\">Each series is "
         "drawn with at most " +
         std::to_string(ReportData::kSeriesPoints) +
         " points: over a long poll, the lowest and the highest value of each stretch of "
         "time.</p>";
    const std::map<std::string, ThinnedSeries>& values = data.Values();
    // Holds the tags asked for by the feeder charts; the trends loop skips them, so that a tag is
    // not shown twice.
    std::map<std::string, bool> drawn;
    // Marks the tag as drawn even when it has no values. A tag missing from the map gives a series
    // without points, which chart drops, so callers need not test for it.
    auto series = [&](const std::string& tag, const char* colour) {
        drawn[tag] = true;
        Series s{tag, ReadingLabel(tag), colour, {}, 0};
        auto it = values.find(tag);
        if (it != values.end()) {
            s.points = it->second.Points();
            s.count = it->second.Count();
        }
        return s;
    };
    // Returns an empty string when no series has points, so a title never stands without a chart;
    // the feeder loop relies on this. The list is taken by value because its series are moved out
    // below.
    auto chart = [&](const char* title, std::vector<Series> list) {
        bool any = false;
        for (const Series& s : list) any = any || !s.points.empty();
        if (!any) {
            return std::string();
        }
        std::string out = "<h3>" + HtmlText(title) + "</h3><p class=\"legend small\">";
        // The legend has to be written before the next loop, which moves the series away:
        // afterwards their points could no longer be tested.
        for (const Series& s : list) {
            if (!s.points.empty()) {
                out += "<span><i style=\"background:" + std::string(s.colour) + "\"></i>" +
                       HtmlText(s.tag + " " + s.label) + "</span>";
            }
        }
        std::vector<Series> present;
        for (Series& s : list) {
            if (!s.points.empty())
                present.push_back(std::move(s));
        }
        return out + "</p>" + TimeChart(present, lost, t0, t1, 900, 194, true, "values");
    };
    // A tag is the feeder's text followed by a two-digit code, so a text of "2" gives tag 251 for
    // the feed rate and 281 for its setpoint.
    for (const char* feeder : zor::kFeederTexts.text) {
        const std::string n = feeder;
        std::string part;
        part += chart("Feed rate against its setpoint",
                      {series(n + "51", "#1565c0"), series(n + "81", "#c62828")});
        part += chart("Hopper level and refill levels",
                      {series(n + "52", "#1565c0"), series(n + "83", "#ef6c00"),
                       series(n + "82", "#2e7d32")});
        part += chart("Amount fed", {series(n + "53", "#6a1b9a")});
        // A feeder for which none of the charts has points gets no block at all.
        if (!part.empty()) {
            h += "<div class=\"feeder\" data-feeder=\"" + n + "\"><h3>Feeder " + n + "</h3>" +
                 part + "</div>";
        }
    }
    std::string trends;
    // Runs after the feeder loop, which has filled drawn by now; run earlier, it would repeat the
    // feeders' tags as trends. The map is sorted by tag, and so are the trends.
    for (const auto& [tag, thinned] : values) {
        if (drawn.count(tag)) {
            continue;
        }
        Series s{tag, ReadingLabel(tag), "#37474f", thinned.Points(), thinned.Count()};
        // The range is printed with %g, so with up to six significant digits: 1234.5678 shows as
        // 1234.57.
        const double lo = thinned.Lowest(), hi = thinned.Highest();
        trends += "<div><b>" + HtmlText(tag) + "</b> " + HtmlText(s.label) +
                  " <span class=\"small\">" + HtmlText(Fmt("%g", lo)) + " to " +
                  HtmlText(Fmt("%g", hi)) + "</span>" +
                  TimeChart({s}, lost, t0, t1, 220, 50, false, "trend") + "</div>";
    }
    // The heading appears when at least one tag is left over.
    if (!trends.empty()) {
        h += "<h3>Other readings</h3><div class=\"trends\">" + trends + "</div>";
    }
    // The footer takes the present time, so two reports from the same data can differ here.
    h += "</section>\n<p class=\"small\">Written by zorlw at " +
         HtmlText(HumanTime(NowUnixMicros())) + ".</p></body></html>\n";
    return h;
}

}  // namespace zorhealth
