// `zorlw report` opened in headless Chromium: the page's figures (counts, p95, the points
// of each trend) equal those computed here from the log, nothing from the line runs or
// renders as markup, and a truncated log still makes a report of the lines before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "health/poll_log.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/run_program.h"
#include "tests/support/collected_log.h"

namespace {

using namespace zorhealth;
namespace fs = std::filesystem;

const std::string kHostileDetail =
    "ZORLW: Reply text is not a number: <img src=x onerror=alert(1)><script>x</script>";

// A poll of feeder 1's main tags: values that move, answer times that spread, and
// failures of several kinds.
std::vector<Reading> MakeReadings() {
    const char* tags[] = {"151", "181", "152", "182", "183", "153", "155"};
    std::vector<Reading> out;
    int64_t t = 1798219301000000;
    for (int sweep = 1; sweep <= 40; ++sweep) {
        for (const char* tag : tags) {
            const int i = static_cast<int>(out.size());
            Reading r;
            r.timeUs = t;
            t += 45000 + (i * 7919) % 20000;
            r.sweep = static_cast<uint64_t>(sweep);
            r.tag = tag;
            r.rttMs = 30 + (i * 37) % 60 + (i % 11 == 0 ? 250 : 0);
            r.attempts = i % 13 == 0 ? 2 : 1;
            r.lost = r.attempts - 1;
            if (i % 29 == 5) {
                r.failure = FailureKind::kNoReply;
                r.result = 2;
                r.attempts = 5;
                r.lost = 5;
                r.rttMs = 5250;
            } else if (i % 31 == 7) {
                r.failure = FailureKind::kBadChecksum;
                r.result = 1;
            } else if (i % 37 == 3) {
                r.failure = FailureKind::kNotANumber;
                r.result = 1;
                r.detail = kHostileDetail;
            } else {
                r.hasValue = true;
                r.value = 100 * std::sin(i / 9.0) + (tag[1] == '8' ? 200 : 0);
                char text[32];
                std::snprintf(text, sizeof text, "%.3f", r.value);
                r.valueText = text;
                r.value = std::strtod(text, nullptr);
            }
            // The request's line time at 9600 baud: 7 ms.
            r.hasAnswer = AnswerTimeOf(r, 7, &r.answerMs);
            out.push_back(r);
        }
    }
    return out;
}

std::string WriteLog(const std::string& path, const std::vector<Reading>& readings,
                     const std::string& tail = "") {
    LineSettings line;
    line.port = "<b>ttyUSB0</b>";
    line.baud = 9600;
    line.dataBits = 8;
    line.parity = "none";
    line.stopBits = "1";
    line.timeoutMs = 400;
    std::ofstream out(path, std::ios::binary);
    out << LineJson(line, readings.front().timeUs) << "\n";
    for (const Reading& r : readings) {
        out << ReadingJson(r, {}) << "\n";
    }
    out << tail;
    return path;
}

struct Browser {
    std::string dom;
    bool ok = false;
};

// The page as Chromium built it, and a screenshot of it.
Browser Open(const std::string& html, const std::string& screenshot) {
    const std::string url = "file://" + fs::absolute(html).string();
    // A profile of its own for each page: tests run side by side, and a profile is locked.
    const std::string profile =
        "--user-data-dir=" + fs::absolute("chromium-profile-" + screenshot).string();
    const std::vector<std::string> common = {"--headless",     "--no-sandbox",      "--disable-gpu",
                                             "--no-first-run", "--hide-scrollbars", profile};
    std::vector<std::string> args = common;
    args.push_back("--dump-dom");
    args.push_back(url);
    const zore2e::ProgramRun dump =
        zore2e::RunProgram(ZOR_CHROMIUM, args, std::chrono::seconds(60));
    args = common;
    args.push_back("--window-size=1100,3000");
    args.push_back("--screenshot=" + fs::absolute(screenshot).string());
    args.push_back(url);
    const zore2e::ProgramRun shot =
        zore2e::RunProgram(ZOR_CHROMIUM, args, std::chrono::seconds(60));
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    EXPECT_EQ(shot.exitCode, 0) << shot.err;
    return Browser{dump.out, dump.exitCode == 0};
}

// data-value of the first element with data-figure="name".
std::string Figure(const std::string& dom, const std::string& name) {
    std::smatch m;
    const std::regex re("data-figure=\"" + name + "\" data-value=\"([^\"]*)\"");
    return std::regex_search(dom, m, re) ? m[1].str() : "(missing)";
}

double NearestRank(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::max<size_t>(rank, 1) - 1];
}

std::string Ms3(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// A median or a p95 as the report shows it: within its buckets' width of the exact value,
// 1 % or 0.1 ms, whichever is more.
void ExpectQuantile(const std::string& shown, double exact) {
    EXPECT_NEAR(std::atof(shown.c_str()), exact, std::max(0.1, exact * 0.01)) << shown;
}

TEST(ReportInBrowser, ShowsTheFiguresOfTheLog) {
    const std::vector<Reading> readings = MakeReadings();
    const std::string log = WriteLog("browser-poll.jsonl", readings);
    const zore2e::ProgramRun run =
        zore2e::RunProgram("zorlw", {"report", log, "-o", "browser-report.html"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Browser page = Open("browser-report.html", "report-screenshot.png");
    ASSERT_TRUE(page.ok);
    EXPECT_GT(fs::file_size("report-screenshot.png"), 10000u);

    // What the log holds, counted here.
    std::map<FailureKind, uint64_t> kinds;
    std::map<std::string, size_t> points;
    std::vector<double> answered;
    uint64_t ok = 0, retried = 0;
    for (const Reading& r : readings) {
        ++kinds[r.failure];
        ok += r.failure == FailureKind::kNone;
        const bool answer = r.failure != FailureKind::kNoReply;
        retried += answer && r.attempts > 1;
        if (r.hasAnswer) {
            answered.push_back(r.answerMs);
        }
        if (r.hasValue) {
            ++points[r.tag];
        }
    }
    const std::string& dom = page.dom;
    EXPECT_EQ(Figure(dom, "readings"), std::to_string(readings.size()));
    EXPECT_EQ(Figure(dom, "ok"), std::to_string(ok));
    EXPECT_EQ(Figure(dom, "retried"), std::to_string(retried));
    for (FailureKind k : {FailureKind::kNoReply, FailureKind::kBadChecksum,
                          FailureKind::kNotANumber, FailureKind::kRefused}) {
        EXPECT_EQ(Figure(dom, FailureName(k)), std::to_string(kinds[k])) << FailureName(k);
    }
    ExpectQuantile(Figure(dom, "answer_p95"), NearestRank(answered, 0.95));
    ExpectQuantile(Figure(dom, "answer_median"), NearestRank(answered, 0.5));
    EXPECT_EQ(Figure(dom, "answer_max"), Ms3(*std::max_element(answered.begin(), answered.end())));
    // Each tag's values are drawn once, every point of the log in it.
    for (const auto& [tag, n] : points) {
        const std::regex re("data-tag=\"" + tag + "\" data-points=\"([0-9]+)\"");
        auto found = std::sregex_iterator(dom.begin(), dom.end(), re);
        ASSERT_NE(found, std::sregex_iterator()) << tag;
        EXPECT_EQ((*found)[1].str(), std::to_string(n)) << tag;
        EXPECT_EQ(std::distance(found, std::sregex_iterator()), 1) << tag;
    }
    // An answer took over half the 400 ms timeout: the page warns.
    EXPECT_NE(dom.find("id=\"advice\" data-warn=\"true\""), std::string::npos);
    // The line's bytes are text on the page, never elements.
    EXPECT_EQ(dom.find("<img"), std::string::npos);
    EXPECT_EQ(dom.find("<script"), std::string::npos);
    EXPECT_EQ(dom.find("<b>ttyUSB0"), std::string::npos);
    EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(dom.find("&lt;b&gt;ttyUSB0&lt;/b&gt;"), std::string::npos);
}

TEST(ReportInBrowser, ATruncatedLogStillMakesAReportOfTheLinesBeforeIt) {
    std::vector<Reading> readings = MakeReadings();
    readings.resize(50);
    const std::string half = ReadingJson(readings.back(), {}).substr(0, 40);
    const std::string log = WriteLog("browser-truncated.jsonl", readings, half);
    const zore2e::ProgramRun run =
        zore2e::RunProgram("zorlw", {"report", log, "-o", "browser-truncated.html"});
    EXPECT_EQ(run.exitCode, 65);
    EXPECT_NE(run.err.find("browser-truncated.jsonl line 52: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the report shows the 50 readings before it"), std::string::npos);
    const Browser page = Open("browser-truncated.html", "report-truncated-screenshot.png");
    ASSERT_TRUE(page.ok);
    EXPECT_NE(page.dom.find("id=\"log-error\" data-line=\"52\""), std::string::npos);
    EXPECT_EQ(Figure(page.dom, "readings"), "50");
}

TEST(ReportCommand, RefusesAnUnwritableOutputAndAMissingLog) {
    WriteLog("browser-small.jsonl", MakeReadings());
    zore2e::ProgramRun run =
        zore2e::RunProgram("zorlw", {"report", "browser-small.jsonl", "-o", "no-such/x.html"});
    EXPECT_EQ(run.exitCode, 73);
    EXPECT_NE(run.err.find("cannot write no-such/x.html: "), std::string::npos) << run.err;
    run = zore2e::RunProgram("zorlw", {"report", "no-such.jsonl", "-o", "x.html"});
    EXPECT_EQ(run.exitCode, 66);
    EXPECT_NE(run.err.find("cannot read no-such.jsonl: "), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists("x.html"));
}

// A real poll of a simulated controller whose answers spread and sometimes fail: the
// report the poll wrote and the one `zorlw report` makes of its JSON output show the
// figures of that output.
TEST(ReportInBrowser, ARealPollsReportShowsTheFiguresOfItsLog) {
    zorsim::Options o;
    o.baud = 9600;
    o.turnaround = std::chrono::milliseconds(20);
    o.turnaroundJitter = std::chrono::milliseconds(15);
    o.seed = 5;
    o.faultProbability[zorsim::FaultIndex(zorsim::Fault::kBadChecksum)] = 0.05;
    o.faultProbability[zorsim::FaultIndex(zorsim::Fault::kNoise)] = 0.05;
    o.faultProbability[zorsim::FaultIndex(zorsim::Fault::kTruncated)] = 0.03;
    zore2e::Line line(o);
    std::string why;
    ASSERT_TRUE(line.Start(&why)) << why;
    const zore2e::ProgramRun poll = zore2e::RunProgram(
        "zorlw",
        {"poll", "151", "181", "152", "182", "183", "153", "--port", line.UserPort(), "--baud",
         "9600", "--timeout", "100", "--sweeps", "8", "--json", "--report", "poll-report.html"},
        std::chrono::seconds(120));
    // 1 when a fault cost a reading (as ping counts them).
    ASSERT_TRUE(poll.exitCode == 0 || poll.exitCode == 1) << poll.exitCode << poll.err;
    { std::ofstream("poll-report.jsonl", std::ios::binary) << poll.out; }
    const zore2e::ProgramRun report =
        zore2e::RunProgram("zorlw", {"report", "poll-report.jsonl", "-o", "poll-log-report.html"});
    ASSERT_EQ(report.exitCode, 0) << report.err;

    // The log's figures, counted here from its lines.
    std::istringstream in(poll.out);
    zortest::CollectedLog log;
    ASSERT_TRUE(zortest::ReadCollected(in, &log)) << log.error.what;
    ASSERT_EQ(log.readings.size(), 48u);
    std::vector<double> answered;
    uint64_t ok = 0;
    std::map<std::string, size_t> points;
    for (const Reading& r : log.readings) {
        ok += r.failure == FailureKind::kNone;
        if (r.hasAnswer) {
            answered.push_back(r.answerMs);
        }
        points[r.tag] += r.hasValue;
    }
    for (const char* html : {"poll-report.html", "poll-log-report.html"}) {
        SCOPED_TRACE(html);
        const Browser page = Open(html, std::string(html) + ".png");
        ASSERT_TRUE(page.ok);
        EXPECT_EQ(Figure(page.dom, "readings"), "48");
        EXPECT_EQ(Figure(page.dom, "ok"), std::to_string(ok));
        if (!answered.empty()) {
            ExpectQuantile(Figure(page.dom, "answer_p95"), NearestRank(answered, 0.95));
        }
        for (const auto& [tag, n] : points) {
            EXPECT_NE(
                page.dom.find("data-tag=\"" + tag + "\" data-points=\"" + std::to_string(n) + "\""),
                std::string::npos)
                << tag;
        }
    }
}

// The figures that check-report looks for in the page of sample-poll.jsonl (both builds'
// report_in_chromium) are the log's: counted here from its lines.
TEST(ReportInBrowser, TheSampleLogHasTheFiguresTheBrowserCheckExpects) {
    std::ifstream in(ZOR_SAMPLE_LOG, std::ios::binary);
    zortest::CollectedLog log;
    ASSERT_TRUE(zortest::ReadCollected(in, &log)) << log.error.what;
    std::map<std::string, std::string> figures;
    std::map<std::string, size_t> points;
    std::vector<double> answered;
    uint64_t ok = 0, retried = 0;
    std::map<std::string, uint64_t> kinds;
    for (const Reading& r : log.readings) {
        const bool answer = r.failure == FailureKind::kNone ||
                            r.failure == FailureKind::kNotANumber ||
                            r.failure == FailureKind::kBadChecksum;
        ok += r.failure == FailureKind::kNone;
        retried += answer && r.attempts > 1;
        // The sample predates answer times: a call answered at once counts its whole time.
        if (answer && r.attempts == 1) {
            answered.push_back(r.rttMs);
        }
        ++kinds[FailureName(r.failure)];
        points[r.tag] += r.hasValue;
    }
    figures["readings"] = std::to_string(log.readings.size());
    figures["ok"] = std::to_string(ok);
    figures["retried"] = std::to_string(retried);
    figures["failed"] = std::to_string(log.readings.size() - ok);
    for (const char* kind : {"not_a_number", "no_reply", "bad_checksum"}) {
        figures[kind] = std::to_string(kinds[kind]);
    }
    // The quantiles the browser check expects are the report's, within resolution of the
    // exact ones.
    const std::map<std::string, double> quantiles = {{"answer_median", NearestRank(answered, 0.5)},
                                                     {"answer_p95", NearestRank(answered, 0.95)}};
    figures["answer_max"] = Ms3(*std::max_element(answered.begin(), answered.end()));
    for (const auto& [tag, n] : points) {
        figures["points:" + tag] = std::to_string(n);
    }
    std::istringstream expected(ZOR_SAMPLE_FIGURES);
    size_t checked = 0;
    for (std::string item; expected >> item; ++checked) {
        const size_t eq = item.find('=');
        ASSERT_NE(eq, std::string::npos) << item;
        const auto q = quantiles.find(item.substr(0, eq));
        if (q != quantiles.end()) {
            ExpectQuantile(item.substr(eq + 1), q->second);
            continue;
        }
        EXPECT_EQ(figures[item.substr(0, eq)], item.substr(eq + 1)) << item;
    }
    EXPECT_EQ(checked, 10 + points.size());
}

}  // namespace
