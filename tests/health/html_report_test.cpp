// The HTML report as text: self-contained, every text from the line or the log escaped,
// and its figures in data attributes. (tests/browser opens it in a real browser.)
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "health/html_report.h"
#include "health/svg_charts.h"

namespace {

using namespace zorhealth;

ReportData HostileLog() {
    ReportData log;
    LineSettings line;
    line.port = "<script>alert(1)</script>";
    line.baud = 2400;
    line.dataBits = 8;
    line.parity = "none";
    line.stopBits = "1";
    line.timeoutMs = 1000;
    log.SetLine(line);
    Reading last;
    for (int i = 0; i < 30; ++i) {
        Reading r;
        r.timeUs = 1798219301000000 + i * 100000;
        r.tag = i % 2 ? "151" : "181";
        r.rttMs = 30 + i;
        r.attempts = 1;
        r.hasValue = true;
        r.value = 100 + i % 3;
        r.valueText = "100";
        log.Add(r);
        last = r;
    }
    Reading bad = last;
    bad.tag = "152";
    bad.hasValue = false;
    bad.result = 1;
    bad.failure = FailureKind::kNotANumber;
    bad.detail = "ZORLW: Reply text is not a number: <img src=x onerror=alert(1)>\x01";
    log.Add(bad);
    return log;
}

TEST(HtmlReport, IsSelfContainedAndEscapesEverythingFromTheLine) {
    const std::string h = RenderHtmlReport(HostileLog());
    EXPECT_EQ(h.find("<script"), std::string::npos);
    EXPECT_EQ(h.find("<img"), std::string::npos);
    EXPECT_NE(h.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // Nothing is fetched: the only address is the SVG namespace, which is a name.
    size_t at = 0;
    while ((at = h.find("http", at)) != std::string::npos) {
        EXPECT_EQ(h.compare(at, 26, "http://www.w3.org/2000/svg"), 0) << h.substr(at, 40);
        at += 4;
    }
    EXPECT_EQ(h.find("src=\""), std::string::npos);
    EXPECT_EQ(h.find("@import"), std::string::npos);
    EXPECT_EQ(h.find("url("), std::string::npos);
}

TEST(HtmlReport, CarriesItsFiguresInDataAttributes) {
    const std::string h = RenderHtmlReport(HostileLog());
    EXPECT_NE(h.find("data-figure=\"readings\" data-value=\"31\""), std::string::npos);
    EXPECT_NE(h.find("data-figure=\"ok\" data-value=\"30\""), std::string::npos);
    EXPECT_NE(h.find("data-figure=\"not_a_number\" data-value=\"1\""), std::string::npos);
    // Feeder 1's feed rate against its setpoint: 15 points each.
    EXPECT_NE(h.find("data-tag=\"151\" data-points=\"15\""), std::string::npos);
    EXPECT_NE(h.find("data-tag=\"181\" data-points=\"15\""), std::string::npos);
    EXPECT_NE(h.find("id=\"advice\" data-warn=\"false\""), std::string::npos);
}

TEST(HtmlReport, SaysWhereALogStoppedBeingReadable) {
    const std::string h =
        RenderHtmlReport(HostileLog(), PollLogError{33, "the line ends early (truncated?) <b>"});
    EXPECT_NE(h.find("id=\"log-error\" data-line=\"33\""), std::string::npos);
    EXPECT_NE(h.find("(truncated?) &lt;b&gt;"), std::string::npos);
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

constexpr int64_t kSecond = 1000000;

// A poll of a feed rate (a feeder chart) and a density (a small trend), one failure, and
// the port lost from 5 s to 13 s: the outage is a band on every chart over time, counted
// with its time lost in the summary, and no reading of its own.
TEST(HtmlReport, AnOutageIsABandOnEveryTimeChartAndCountedInTheSummary) {
    ReportData data = HostileLog();
    const int64_t t0 = data.FirstTime();
    data.Add(PortChange{t0 + 5 * kSecond, PortEvent::kLost, 0, "no reply"});
    data.Add(PortChange{t0 + 13 * kSecond, PortEvent::kBack, 8, "back after 8.0 s"});
    Reading late;
    late.timeUs = t0 + 14 * kSecond;
    late.tag = "155";
    late.attempts = 1;
    late.hasValue = true;
    late.value = 1.5;
    late.valueText = "1.5";
    data.Add(late);
    const std::string h = RenderHtmlReport(data);
    EXPECT_NE(h.find("data-figure=\"readings\" data-value=\"32\""), std::string::npos);
    EXPECT_NE(h.find("data-figure=\"port_lost\" data-value=\"1\""), std::string::npos);
    EXPECT_NE(h.find("data-figure=\"lost_s\" data-value=\"8.000\""), std::string::npos);
    // The feeder's chart, the failures over time and the small trend of 155.
    const size_t charts = CountOf(h, "<svg") - CountOf(h, "class=\"histogram\"");
    EXPECT_EQ(charts, 3u);
    EXPECT_EQ(CountOf(h, "<rect class=\"port-lost\" data-lost-s=\"8.000\""), charts);

    // Still lost when the poll ends: lost until then.
    ReportData open = HostileLog();
    open.Add(PortChange{t0 + 5 * kSecond, PortEvent::kLost, 0, "no reply"});
    open.End(t0 + 20 * kSecond);
    EXPECT_EQ(open.Health().Outages().lost, 1u);
    EXPECT_DOUBLE_EQ(open.Health().Outages().lostS, 15);
    EXPECT_NE(SummaryText(open.Health(), open.Line(), AdviseTimeout(open.Health(), 1000))
                  .find("port lost 1 time, 15.0 s in all\n"),
              std::string::npos);
}

// The histogram marks the read timeout in force: on the scale when it is near the answers,
// named at the edge when far beyond; the small ones name the scale they share.
TEST(SvgCharts, TheHistogramMarksTheTimeoutAndNamesItsScale) {
    TimeSamples answers;
    for (double ms : {30.0, 42.0, 55.0, 61.0}) {
        answers.Add(ms);
    }
    const std::string near = Histogram(answers, 900, 220, true, "h", 100);
    EXPECT_NE(near.find("<line class=\"timeout\" data-timeout-ms=\"100\""), std::string::npos)
        << near;
    EXPECT_NE(near.find(">read timeout 100 ms<"), std::string::npos);
    EXPECT_NE(near.find(">answer time, ms<"), std::string::npos);
    EXPECT_NE(near.find(">answers<"), std::string::npos);
    const std::string far = Histogram(answers, 900, 220, true, "h", 1000);
    EXPECT_EQ(far.find("<line class=\"timeout\""), std::string::npos);
    EXPECT_NE(far.find(">read timeout 1000 ms, beyond the scale<"), std::string::npos);
    // A small one reaches the scale it is given, and says so.
    const std::string small = Histogram(answers, 120, 40, false, "", 1000, 200);
    EXPECT_NE(small.find(">0<"), std::string::npos) << small;
    EXPECT_TRUE(std::regex_search(small, std::regex(">2[0-9.]+ ms<"))) << small;
}

// A time axis has ticks between its start and its end, at round steps.
TEST(SvgCharts, TimeAxesShowTicksBetweenStartAndEnd) {
    Series s{"151", "feed rate", "#000", {{0, 1}, {60 * kSecond, 2}}, 2};
    const std::string chart = TimeChart({s}, {}, 0, 60 * kSecond, 900, 194, true, "values");
    for (const char* tick : {">0 s<", ">10 s<", ">30 s<", ">50 s<", ">60.0 s<"}) {
        EXPECT_NE(chart.find(tick), std::string::npos) << tick;
    }
    EXPECT_NE(chart.find(">time since the first reading<"), std::string::npos);
}

}  // namespace
