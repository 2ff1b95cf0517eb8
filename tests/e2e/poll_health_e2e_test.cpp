// What `zorlw poll` tells of the line's health, run as a user runs it against the
// simulated controller: each reading's time, attempts and failure kind in the JSON and
// CSV output, the summary with its timeout advice, the report, and outputs that cannot
// be written refused before the poll starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "health/poll_log.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/run_program.h"
#include "tests/support/collected_log.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#endif

namespace {

using namespace std::chrono_literals;
using zore2e::RunProgram;
using zorhealth::FailureKind;
using zorsim::Fault;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The number after "key": in json, searched from the first occurrence of `within` (a
// key whose object holds it); NaN when absent.
double JsonNumber(const std::string& json, const std::string& within, const std::string& key) {
    const size_t from = json.find("\"" + within + "\":");
    const size_t at = from == std::string::npos ? from : json.find("\"" + key + "\":", from);
    return at == std::string::npos ? std::nan("")
                                   : std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

// Nearest rank, as the poll counts it.
double NearestRank(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1];
}

class PollHealth : public ::testing::Test {
  protected:
    void Start(zorsim::Options o = {}) {
        if (o.baud == 0) {
            o.baud = 9600;
        }
        line_ = std::make_unique<zore2e::Line>(o);
        std::string why;
        if (!line_->Start(&why)) {
            GTEST_SKIP() << why;
        }
    }

    zore2e::ProgramRun Poll(std::vector<std::string> args) {
        std::vector<std::string> all = {"poll", "--port", line_->UserPort(), "--baud", "9600"};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram("zorlw", all, 120s);
    }

    std::unique_ptr<zore2e::Line> line_;
};

TEST_F(PollHealth, EachReadingCarriesItsTimeAttemptsAndFailureKind) {
    Start();
    // Reading 1 answers at the second attempt, 2 has a bad checksum, 3 is refused with
    // "!", 4 is answered at once.
    line_->sim().QueueFaults({Fault::kSilence, Fault::kNone, Fault::kBadChecksum, Fault::kBang});
    const zore2e::ProgramRun run =
        Poll({"181", "--sweeps", "4", "--json", "--timeout", "200", "--csv", "poll-kinds.csv"});
    ASSERT_EQ(run.exitCode, 1) << "some readings failed, as ping counts them\n" << run.err;

    std::istringstream in(run.out);
    zortest::CollectedLog log;
#if defined(_WIN32)
    // The Win32 build has no reader of the log: its lines are checked below.
    (void)in;
#else
    ASSERT_TRUE(zortest::ReadCollected(in, &log)) << log.error.what << "\n" << run.out;
    ASSERT_TRUE(log.hasLine);
    EXPECT_EQ(log.line.baud, 9600);
    EXPECT_EQ(log.line.timeoutMs, 200);
    ASSERT_EQ(log.readings.size(), 4u);
    struct Expected {
        FailureKind kind;
        int attempts;
    };
    const Expected expected[] = {{FailureKind::kNone, 2},
                                 {FailureKind::kBadChecksum, 1},
                                 {FailureKind::kRefused, 1},
                                 {FailureKind::kNone, 1}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.readings[i].failure, expected[i].kind);
        EXPECT_EQ(log.readings[i].attempts, expected[i].attempts);
        EXPECT_GT(log.readings[i].rttMs, 0);
        EXPECT_EQ(log.readings[i].hasValue, expected[i].kind == FailureKind::kNone);
    }
    // The attempt that got no answer cost at least the 200 ms timeout.
    EXPECT_GE(log.readings[0].rttMs, 200);
#endif

    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 6u);
    // A failed reading shows no value as if it were fresh: the last good one goes apart.
    EXPECT_TRUE(Has(lines[2], "\"value\":null,")) << lines[2];
    EXPECT_TRUE(
        Has(lines[2], "\"failure\":\"bad_checksum\",\"detail\":\"ZORLW: Wrong Check sum.\","))
        << lines[2];
    EXPECT_TRUE(Has(lines[2], "\"last_value\":100,\"last_age_s\":")) << lines[2];
    EXPECT_TRUE(Has(lines[1], "\"attempts\":2,\"failure\":null")) << lines[1];
    EXPECT_EQ(lines[5].rfind("{\"summary\":{\"readings\":4,\"ok\":2,\"retried\":1,", 0), 0u)
        << lines[5];

    EXPECT_TRUE(Has(run.err,
                    "4 readings, 2 ok, 1 retried, 2 failed (1 bad checksum, 1 refused by "
                    "the controller)\n"))
        << run.err;
    // The retry's first attempt was a lost request, not a late answer.
    EXPECT_TRUE(Has(run.err, "requests: 5 sent, 1 lost (no reply; 20.0 %)")) << run.err;
    EXPECT_TRUE(Has(lines[1], "\"lost\":1,\"answer_ms\":null,")) << lines[1];
    EXPECT_FALSE(Has(run.err, "timeout warning: ")) << run.err;

    const std::vector<std::string> csv = Lines(Slurp("poll-kinds.csv"));
    ASSERT_EQ(csv.size(), 5u);
    EXPECT_EQ(csv[0], "time,sweep,tag,result,value,rtt_ms,attempts,failure,detail,event\r");
    EXPECT_TRUE(Has(csv[3], ",3,181,1,,")) << csv[3];
    EXPECT_TRUE(Has(csv[3], ",1,refused,ZORLW: Wrong sent message to PLC.,\r")) << csv[3];
}

// A controller that answers in 300 +/- 100 ms against a 400 ms timeout draws the warning;
// one that answers in 5 ms against 1000 ms does not.
TEST_F(PollHealth, TheTimeoutAdviceFollowsTheAnswerTimes) {
    struct Case {
        int turnaroundMs, jitterMs, timeoutMs;
        bool warn;
    };
    for (Case k : {Case{300, 100, 400, true}, Case{5, 0, 1000, false}}) {
        SCOPED_TRACE(k.timeoutMs);
        zorsim::Options o;
        o.turnaround = std::chrono::milliseconds(k.turnaroundMs);
        o.turnaroundJitter = std::chrono::milliseconds(k.jitterMs);
        o.seed = 11;
        Start(o);
        const zore2e::ProgramRun run =
            Poll({"181", "151", "--sweeps", "4", "--timeout", std::to_string(k.timeoutMs)});
        // A late answer may cost a reading (exit 1), never the poll.
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << run.err;
        EXPECT_TRUE(Has(run.err, " line health ---\n")) << run.err;
        EXPECT_EQ(Has(run.err, "timeout warning: "), k.warn) << run.err;
        EXPECT_EQ(Has(run.err,
                      "a controller that answers after the timeout makes this driver take its "
                      "reply as the answer to the next request; set --timeout above "),
                  k.warn)
            << run.err;
        line_.reset();
    }
}

// The answer time is the controller's: a call answered at its first attempt, less the
// request's line time. A controller that answers in 20 +/- 15 ms at 2400 baud and loses
// some requests, polled with a 200 ms timeout: the p95 of the answers is that of the
// drawn turnaround and the reply's line time from the simulator's own log, the lost
// requests are a loss rate with their own advice, and the timeout is not to be raised (a
// lost request's timeout and its retry are no answer time).
TEST_F(PollHealth, AnswerTimesAreTheControllersAndLostRequestsALossRate) {
    zorsim::Options o;
    o.baud = 2400;
    o.turnaround = 20ms;
    o.turnaroundJitter = 15ms;
    o.seed = 21;
    o.faultProbability[zorsim::FaultIndex(Fault::kSilence)] = 0.05;
    Start(o);
    line_->sim().QueueFaults({Fault::kNone, Fault::kSilence, Fault::kNone, Fault::kSilence});
    const zore2e::ProgramRun run =
        RunProgram("zorlw",
                   {"poll", "151", "181", "152", "--port", line_->UserPort(), "--baud", "2400",
                    "--timeout", "200", "--sweeps", "20", "--json"},
                   120s);
    ASSERT_EQ(run.exitCode, 0) << "every lost request was retried\n" << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 62u) << run.out;
    const std::string& summary = lines.back();

    // Each reading took as many exchanges as it made attempts; the first of each that the
    // controller answered is an answer time.
    const std::vector<zorsim::Exchange> exchanges = line_->sim().Exchanges();
    const double byteMs = 10 * 1000.0 / 2400;
    std::vector<double> expected;
    std::vector<double> beyond;  // what each answer took beyond the simulator's figure
    size_t next = 0, lost = 0;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        const int attempts = static_cast<int>(JsonNumber(lines[i], "attempts", "attempts"));
        ASSERT_LE(next + static_cast<size_t>(attempts), exchanges.size()) << lines[i];
        const zorsim::Exchange& first = exchanges[next];
        if (attempts == 1) {
            ASSERT_EQ(first.fault, Fault::kNone);
            expected.push_back(std::chrono::duration<double, std::milli>(first.turnaround).count() +
                               static_cast<double>(first.sent.size()) * byteMs);
            beyond.push_back(JsonNumber(lines[i], "answer_ms", "answer_ms") - expected.back());
        }
        for (int a = 0; a < attempts; ++a) {
            lost += exchanges[next + static_cast<size_t>(a)].fault == Fault::kSilence;
        }
        next += static_cast<size_t>(attempts);
    }
    ASSERT_EQ(next, exchanges.size());
    ASSERT_GE(lost, 2u);

    EXPECT_EQ(JsonNumber(summary, "answer_ms", "count"), static_cast<double>(expected.size()))
        << summary;
#if defined(_WIN32)
    // The COM pair under Wine (a relay between two pseudo-terminals, and Wine's serial
    // layer at both ends) adds its own delay to every exchange, about 12 ms: its median is
    // taken out here, as it is no time of the controller's. It stays well under a request's
    // line time (25 ms), which the answer time leaves out.
    const double line = NearestRank(beyond, 0.5);
    EXPECT_LT(line, 20);
#else
    const double line = 0;
#endif
    const double p95 = NearestRank(expected, 0.95);
    EXPECT_NEAR(JsonNumber(summary, "answer_ms", "p95") - line, p95,
                std::max(2 * byteMs, p95 / 100))
        << summary;
    EXPECT_EQ(JsonNumber(summary, "requests", "sent"), static_cast<double>(exchanges.size()));
    EXPECT_EQ(JsonNumber(summary, "requests", "lost"), static_cast<double>(lost)) << summary;

    // The advice: the timeout leaves room; the lost requests are the line's or the
    // controller's.
    EXPECT_FALSE(Has(run.err, "timeout warning")) << run.err;
    EXPECT_FALSE(Has(run.err, "set --timeout above")) << run.err;
    EXPECT_TRUE(Has(run.err, "the timeout leaves room")) << run.err;
    EXPECT_TRUE(Has(run.err, std::to_string(lost) + " lost (no reply")) << run.err;
    EXPECT_TRUE(Has(run.err, "check the wiring")) << run.err;
}

TEST_F(PollHealth, AnUnwritableOutputIsRefusedBeforeThePollStarts) {
    Start();
    for (const char* option : {"--report", "--csv"}) {
        SCOPED_TRACE(option);
        const zore2e::ProgramRun run = Poll({"181", "--sweeps", "1", option, "no-such-dir/out"});
        EXPECT_EQ(run.exitCode, 73);
        EXPECT_TRUE(Has(run.err, "cannot write no-such-dir/out: ")) << run.err;
        EXPECT_TRUE(Has(run.err, std::string("(") + option + ")")) << run.err;
    }
    EXPECT_EQ(line_->sim().ExchangeCount(), 0u);
}

TEST_F(PollHealth, TheReportIsWrittenWholeAtTheEnd) {
    Start();
    std::remove("poll-report.html");
    const zore2e::ProgramRun run =
        Poll({"181", "152", "--sweeps", "2", "--report", "poll-report.html"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string html = Slurp("poll-report.html");
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_TRUE(Has(html, "data-figure=\"readings\" data-value=\"4\"")) << html.substr(0, 400);
    EXPECT_TRUE(Has(html, "</html>\n"));
}

#if !defined(_WIN32)
// SIGTERM (or Ctrl-C) mid-poll still ends with the summary and a whole report.
TEST_F(PollHealth, AnInterruptedPollKeepsItsSummaryAndItsReport) {
    Start();
    std::remove("poll-interrupted.html");
    const int pid = zore2e::StartProgram("zorlw",
                                         {"poll", "181", "--port", line_->UserPort(), "--baud",
                                          "9600", "--report", "poll-interrupted.html"},
                                         "poll-interrupted.out", "poll-interrupted.err");
    ASSERT_GT(pid, 0);
    // Interrupt once it has read a few times.
    EXPECT_TRUE(line_->sim().WaitForExchanges(5, 30s));
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string err = Slurp("poll-interrupted.err");
    EXPECT_TRUE(Has(err, " line health ---\n")) << err;
    const std::string html = Slurp("poll-interrupted.html");
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_TRUE(Has(html, "</html>\n"));
}

// The terminal closed (SIGHUP) mid-poll of the built-in simulator ends the poll as SIGTERM
// does: the report and the CSV whole, nothing half-written beside them, and the
// simulator's link removed.
TEST(PollSignals, AClosedTerminalEndsThePollAsSigtermDoes) {
    const std::string dir = "poll-hangup";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    const int pid = zore2e::StartProgram(
        "zorlw", {"poll", "181", "--report", dir + "/r.html", "--csv", dir + "/c.csv"},
        dir + ".out", dir + ".err");
    ASSERT_GT(pid, 0);
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (Lines(Slurp(dir + "/c.csv")).size() < 4 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGHUP);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string err = Slurp(dir + ".err");
    EXPECT_TRUE(Has(err, " line health ---\n")) << err;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"c.csv", "r.html"}));
    EXPECT_TRUE(Has(Slurp(dir + "/r.html"), "</html>\n"));
    const std::string csv = Slurp(dir + "/c.csv");
    EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
    const size_t at = err.find("(link ./");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string link = err.substr(at + 6, err.find(')', at) - at - 6);
    EXPECT_FALSE(std::filesystem::is_symlink(link)) << link << " is left behind";
}
#endif

}  // namespace
