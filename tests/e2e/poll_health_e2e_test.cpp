// What `zorlw poll` tells of the line's health, run as a user runs it against the
// simulated controller: each reading's time, attempts and failure kind in the JSON and
// CSV output, the summary with its timeout advice, the report, and outputs that cannot
// be written refused before the poll starts.
#include <gtest/gtest.h>

#include <algorithm>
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
    // The retry draws the warning.
    EXPECT_TRUE(Has(run.err, "timeout warning: ")) << run.err;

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
