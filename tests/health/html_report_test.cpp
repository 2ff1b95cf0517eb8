// The HTML report as text: self-contained, every text from the line or the log escaped,
// and its figures in data attributes. (tests/browser opens it in a real browser.)
#include <gtest/gtest.h>

#include "health/html_report.h"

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

}  // namespace
