// Files from elsewhere read by zorlw, run as a user runs it: a poll log with fields out of
// range and a host log with impossible calls end in a named error or a sensible reading,
// never in a crash, a hang or memory without end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/background_program.h"
#include "tests/e2e/run_program.h"
#include "tests/support/text_files.h"

namespace {

using zortest::Count;
using zortest::Has;
using namespace std::chrono_literals;
using zore2e::RunProgram;

const std::string kLine =
    "{\"line\":{\"port\":\"p\",\"simulated\":true,\"baud\":9600,\"data_bits\":8,\"parity\":"
    "\"none\",\"stop_bits\":\"1\",\"timeout_ms\":1000},\"start\":\"2026-12-18T17:40:01.000Z\"}\n";

std::string Reading(const std::string& tag, const std::string& fields) {
    return "{\"time\":\"2026-12-18T17:40:01.123Z\",\"sweep\":1,\"tag\":\"" + tag +
           "\",\"result\":0,\"failure\":null,\"detail\":null," + fields + "}\n";
}

const std::string kGood = Reading("151", "\"value\":99.25,\"rtt_ms\":33.2,\"attempts\":1");

struct ReportCase {
    const char* name;
    std::string third;  // the log's third line
    int exitCode;
    const char* says;  // in standard error
};

class HostileLog : public ::testing::TestWithParam<ReportCase> {};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(HostileLog, EndsInANamedErrorOrAReport) {
    const ReportCase& c = GetParam();
    const std::string log = std::string("hostile_") + c.name + ".jsonl";
    const std::string html = std::string("hostile_") + c.name + ".html";
    std::ofstream(log, std::ios::binary) << kLine << kGood << c.third;
    const auto start = std::chrono::steady_clock::now();
    const zore2e::ProgramRun run = RunProgram("zorlw", {"report", log, "-o", html}, 20s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0);
#if defined(_WIN32)
    EXPECT_EQ(run.exitCode, 69) << run.err;
    EXPECT_TRUE(Has(run.err, "not in the Win32 build")) << run.err;
#else
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(Has(run.err, c.says)) << run.err;
    std::ifstream in(html);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Has(text, "</html>")) << "the lines before still make the report";
    EXPECT_TRUE(Has(text, "data-figure=\"readings\" data-value=\"" +
                              std::string(c.exitCode == 0 ? "2" : "1") + "\""));
#endif
    std::remove(log.c_str());
    std::remove(html.c_str());
}

const ReportCase kReportCases[] = {
    {"NegativeTime", Reading("152", "\"value\":1,\"rtt_ms\":-5,\"attempts\":1"), 65,
     "line 3: \"rtt_ms\" -5 is outside 0 to 86400000"},
    {"InfiniteTime", Reading("152", "\"value\":1,\"rtt_ms\":1e999,\"attempts\":1"), 65, "line 3: "},
    {"TimeBeyondADay", Reading("152", "\"value\":1,\"rtt_ms\":1e12,\"attempts\":1"), 65,
     "line 3: \"rtt_ms\""},
    {"TinyTime", Reading("152", "\"value\":1,\"rtt_ms\":5e-324,\"attempts\":1"), 0, ""},
    {"NoAttempt", Reading("152", "\"value\":1,\"rtt_ms\":3,\"attempts\":0"), 65,
     "line 3: \"attempts\" 0 is outside 1 to 5"},
    {"SixAttempts", Reading("152", "\"value\":1,\"rtt_ms\":3,\"attempts\":6"), 65,
     "line 3: \"attempts\""},
    {"UnknownResult",
     "{\"time\":\"2026-12-18T17:40:01.123Z\",\"sweep\":1,\"tag\":\"152\",\"result\":3,"
     "\"rtt_ms\":3,\"attempts\":1}\n",
     65, "line 3: \"result\" 3 is not 0, 1 or 2"},
    {"ValueBeyondAFloat", Reading("152", "\"value\":1e39,\"rtt_ms\":3,\"attempts\":1"), 65,
     "line 3: \"value\""},
    {"NotATag", Reading("9x9", "\"value\":1,\"rtt_ms\":3,\"attempts\":1"), 65, "line 3: \"tag\""},
    // Values one ulp apart: the chart's axis must still step.
    {"ValuesAnUlpApart",
     Reading("152", "\"value\":100000000000000016,\"rtt_ms\":3,\"attempts\":1") +
         Reading("152", "\"value\":1e17,\"rtt_ms\":3,\"attempts\":1"),
     0, ""},
};

// No poll log at all: a folder cannot be read (66), an empty file holds no log (65), and
// neither leaves a report behind.
TEST(HostileLogs, AFolderOrAnEmptyFileMakesNoReport) {
#if defined(_WIN32)
    GTEST_SKIP() << "the Win32 build has no poll log reader";
#else
    const std::string folder = "hostile_folder.jsonl", empty = "hostile_empty.jsonl";
    std::filesystem::create_directory(folder);
    std::ofstream(empty, std::ios::binary).close();
    const struct {
        const std::string& log;
        int exitCode;
        std::string says;
    } cases[] = {{folder, 66, "cannot read " + folder + ": it is a folder, not a poll log"},
                 {empty, 65, empty + " is empty: no poll log"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        const std::string html = "hostile_none.html";
        const zore2e::ProgramRun run = RunProgram("zorlw", {"report", c.log, "-o", html}, 20s);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_TRUE(Has(run.err, c.says)) << run.err;
        EXPECT_FALSE(std::filesystem::exists(html)) << "no report of nothing";
        std::remove(html.c_str());
    }
    std::filesystem::remove(folder);
    std::remove(empty.c_str());
#endif
}

INSTANTIATE_TEST_SUITE_P(Report, HostileLog, ::testing::ValuesIn(kReportCases),
                         [](const ::testing::TestParamInfo<ReportCase>& info) {
                             return std::string(info.param.name);
                         });

std::string Trace(const std::vector<std::string>& texts) {
    const std::string path = std::string("hostile_trace_") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ".log";
    {
        std::ofstream out(path, std::ios::binary);
        for (const std::string& t : texts) {
            out << "2026-12-18T17:51:42.917Z  8 " << t << "\n";
        }
    }
    const zore2e::ProgramRun run = RunProgram("zorlw", {"trace", path}, 20s);
    std::remove(path.c_str());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

constexpr const char* kSilent = "ZORLW: Failed to read first character from PLC.";

TEST(HostileTrace, AnEntryLineWithTheLargestFunctionNumber) {
    const std::string out = Trace({"ZORLW:Entered ZorMain(), with function 2147483647",
                                   "ZORLW:Entered ZorMain(), with function -2147483648",
                                   "ZORLW:Entered ZorMain(), with function 99999999999999999999"});
    EXPECT_TRUE(Has(out, "calls: 3")) << out;
}

TEST(HostileTrace, ACallKeepsAtMostFiveAttempts) {
    std::vector<std::string> log(23, kSilent);
    const std::string out = Trace(log);
    EXPECT_FALSE(Has(out, "attempt 6")) << out;
    // 23 failures without an entry line: five calls, each attempt marked, and the last
    // call's fourth attempt, whose end the log does not hold.
    EXPECT_EQ(Count(out, "entry line missing"), 24u) << out;
    EXPECT_TRUE(Has(out, "attempt 4 -> result not in the log")) << out;
    EXPECT_EQ(Count(out, " attempt 5 "), 4u) << out;
    EXPECT_TRUE(Has(out, "calls: 5")) << out;
}

TEST(HostileTrace, ACallWhoseEndIsNotInTheLogIsNoSuccess) {
    const std::string out = Trace({"ZORLW:Entered ZorMain(), with function 4", kSilent});
    EXPECT_TRUE(Has(out, "attempt 1 -> no_reply")) << out;
    EXPECT_TRUE(Has(out, "attempt 2 -> result not in the log")) << out;
    EXPECT_FALSE(Has(out, "answered and accepted")) << out;
}

// What is no host library log is refused, naming what it holds and the form read; a call
// of a log without the trace is shown with its result, and the log's lack said once.
TEST(HostileTrace, InputThatIsNoHostLogIsRefusedByWhatItHolds) {
    struct Case {
        const char* name;
        std::string bytes;  // the file's; nullptr-like "" with directory: a directory
        bool directory;
        int exitCode;
        const char* says;  // in standard error
    };
    const std::string pcap("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00", 12);
    const std::vector<Case> cases = {
        {"binary",
         std::string("\x7f"
                     "ELF\x01\x01\x00\x00junk\n",
                     13),
         false, 65, "holds binary data"},
        {"capture", pcap, false, 65, "holds a packet capture"},
        {"poll log", kLine + kGood, false, 65, "holds lines of JSON"},
        {"another host's lines",
         "12/18/2026 17:51:42 ZORLW: Failed to read reply from PLC,GAS:151.\n", false, 65,
         "the driver's messages in another line format"},
        {"empty", "", false, 65, "holds no lines"},
        {"directory", "", true, 66, "is a directory"},
    };
    for (const Case& c : cases) {
        const std::string path = "hostile_trace_input";
        std::filesystem::remove_all(path);
        if (c.directory) {
            std::filesystem::create_directory(path);
        } else {
            std::ofstream(path, std::ios::binary) << c.bytes;
        }
        const zore2e::ProgramRun run = RunProgram("zorlw", {"trace", path}, 20s);
        std::filesystem::remove_all(path);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
        EXPECT_TRUE(Has(run.err, c.says)) << c.name << "\n" << run.err;
        if (c.exitCode == 65) {
            EXPECT_TRUE(Has(run.err, "2026-12-18T17:51:42.917Z  8 ZORLW:")) << run.err;
        }
        EXPECT_EQ(run.out, "") << c.name;
    }
}

TEST(HostileTrace, ALogWithoutTraceLinesSaysSoOnceAndShowsEachFailedCall) {
    const std::string path = "hostile_trace_events.log";
    {
        std::ofstream out(path, std::ios::binary);
        // A line of another program first, as a host's log may hold.
        out << "2026-12-18T17:51:40.000Z 32 HOLNET: started\n";
        for (const char* tag : {"151", "251"}) {
            out << "2026-12-18T17:51:42.917Z 32 ZORLW: Failed to read reply from PLC,GAS:" << tag
                << ".\n";
        }
    }
    const zore2e::ProgramRun run = RunProgram("zorlw", {"trace", path}, 20s);
    std::remove(path.c_str());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Count(run.out, "this log has no trace lines"), 1u) << run.out;
    EXPECT_TRUE(Has(run.out, "HOLNET_LOG_LEVEL=8")) << run.out;
    EXPECT_TRUE(Has(run.out, "call 1 (function not logged) 151 -> unexplained\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "call 2 (function not logged) 251 -> unexplained\n")) << run.out;
    EXPECT_FALSE(Has(run.out, "attempt 1")) << run.out;
    EXPECT_FALSE(Has(run.out, "; pause")) << run.out;
    EXPECT_FALSE(Has(run.out, "accepted")) << run.out;
}

#if !defined(_WIN32)
// --follow reads what is added to the log, as tail -f, and a stop ends it with its summary.
TEST(HostileTrace, FollowShowsCallsAsTheLogGrows) {
    const std::string path = "hostile_trace_follow.log";
    std::ofstream(path, std::ios::binary)
        << "2026-12-18T17:51:42.000Z  8 ZORLW:Entered ZorMain(), with function 4\n";
    zore2e::BackgroundProgram follow("zorlw", {"trace", "--follow", path});
    ASSERT_TRUE(follow.WaitForError("following", 20s));
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "2026-12-18T17:51:42.100Z  8 " << kSilent << "\n"
            << "2026-12-18T17:51:42.200Z 32 ZORLW: Failed to read reply";
        out.flush();
        // A line still being written is not read before its end.
        out << " from PLC,GAS:151.\n";
    }
    // The call is shown once the driver gave up, which names the tag, with no later call.
    EXPECT_TRUE(follow.WaitForOutput("151 attempt 1 -> no_reply; pause 50 ms", 20s));
    EXPECT_TRUE(follow.Terminate());
    const zore2e::ProgramRun run = follow.Wait(20s);
    std::remove(path.c_str());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "calls: 1\n")) << run.out;
    EXPECT_FALSE(Has(run.out, "no trace lines")) << run.out;
}
#endif

}  // namespace
