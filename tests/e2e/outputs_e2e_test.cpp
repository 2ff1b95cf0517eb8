// The files zorlw writes, run as a user runs it: never through a planted link, never in
// place of what it reads, left alone when the port does not open, and whole or absent on
// a full disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/e2e/run_program.h"
#include "tests/support/small_disk.h"
#include "tests/support/text_files.h"

namespace {

using zortest::Has;
using zortest::Slurp;
using namespace std::chrono_literals;
using zore2e::RunProgram;

// Opens in binary mode so the bytes land exactly as given, with no newline translation on Windows,
// and replaces whatever the file held. The temporary stream closes at the end of the statement, so
// the text is on disk before the next RunProgram reads it.
void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

#if defined(_WIN32)
const char* const kMissingPort = "COM99";
#else
// Cases with this port end before a poll can run. The exit code then tells which check came first:
// 64 for a refused pair of outputs, 2 for a port that does not open.
const char* const kMissingPort = "ttyNOSUCH9";
#endif

// The smallest log these tests need: a header line with the line's settings, then one good reading
// of tag 151. A report made from it ends with exit code 0, and tests that compare the file with
// this string show that the log was not touched.
const std::string kLog =
    "{\"line\":{\"port\":\"p\",\"simulated\":true,\"baud\":9600,\"data_bits\":8,\"parity\":"
    "\"none\",\"stop_bits\":\"1\",\"timeout_ms\":1000},\"start\":\"2026-12-18T17:40:01.000Z\"}\n"
    "{\"time\":\"2026-12-18T17:40:01.123Z\",\"sweep\":1,\"tag\":\"151\",\"result\":0,\"value\":"
    "99.25,\"rtt_ms\":33.2,\"attempts\":1,\"failure\":null,\"detail\":null}\n";

// An output in place of what the command reads, or of another output: refused (64)
// before anything is written.
TEST(Outputs, AnOutputThatIsAnInputOrAnotherOutputIsRefused) {
    Put("outputs_same.jsonl", kLog);
    Put("outputs_same.csv", "keep");
    // A copy left by an earlier run would fail the check below that nothing is created.
    std::remove("outputs_new.csv");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    // The poll cases name a port that cannot open, yet 64 is expected and not 2, so the outputs
    // must be compared before the port is tried. The "./" spellings show that comparing the
    // arguments as text is not enough, and the last case does so for a file that does not exist
    // yet.
    const Case cases[] = {
#if !defined(_WIN32)  // zorlw.exe has no `report` (exit 69)
        {"the report over its log",
         {"report", "outputs_same.jsonl", "-o", "outputs_same.jsonl"},
         "-o outputs_same.jsonl is the same file as the log outputs_same.jsonl"},
        {"the report over its log by another name",
         {"report", "outputs_same.jsonl", "-o", "./outputs_same.jsonl"},
         "is the same file as the log"},
#endif
        {"the CSV and the report",
         {"poll", "151", "--sweeps", "1", "--port", kMissingPort, "--csv", "outputs_same.csv",
          "--report", "outputs_same.csv"},
         "--report outputs_same.csv is the same file as --csv outputs_same.csv"},
        {"the host library's log and the report",
         {"poll", "151", "--sweeps", "1", "--port", kMissingPort, "--log-file", "outputs_same.csv",
          "--report", "outputs_same.csv"},
         "--report outputs_same.csv is the same file as --log-file outputs_same.csv"},
        {"a new file named twice",
         {"poll", "151", "--sweeps", "1", "--port", kMissingPort, "--csv", "outputs_new.csv",
          "--report", "./outputs_new.csv"},
         "is the same file as --csv outputs_new.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zore2e::ProgramRun run = RunProgram("zorlw", c.args);
        EXPECT_EQ(run.exitCode, 64) << run.err;
        EXPECT_TRUE(Has(run.err, c.says)) << run.err;
        EXPECT_EQ(Slurp("outputs_same.jsonl"), kLog);
        EXPECT_EQ(Slurp("outputs_same.csv"), "keep");
        // Opened for reading, since an output stream would itself create the file whose absence is
        // checked.
        std::ifstream fresh("outputs_new.csv");
        EXPECT_FALSE(fresh.good()) << "nothing is created";
    }
    std::remove("outputs_same.jsonl");
    std::remove("outputs_same.csv");
}

// A port that does not open leaves every output as it was.
TEST(Outputs, APortThatDoesNotOpenLeavesTheOutputsAlone) {
    // Both files start with old content, so a run that truncated them on opening would show as an
    // empty file.
    Put("outputs_kept.csv", "old rows");
    Put("outputs_kept.html", "old report");
    const zore2e::ProgramRun run =
        RunProgram("zorlw", {"poll", "151", "--sweeps", "1", "--port", kMissingPort, "--csv",
                             "outputs_kept.csv", "--report", "outputs_kept.html"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(Slurp("outputs_kept.csv"), "old rows");
    EXPECT_EQ(Slurp("outputs_kept.html"), "old report");
    std::remove("outputs_kept.csv");
    std::remove("outputs_kept.html");
}

#if !defined(_WIN32)

// The link is the name handed to zorlw; the victim is the file it points to, whose content must
// not change.
struct Planted {
    std::string victim, link;
};

// For "outputs_link.csv" this makes "outputs_link.csv.victim" and a link to it. The link's target
// is relative, so it resolves beside the link, in the working directory where Put wrote the
// victim.
Planted PlantLink(const std::string& name) {
    Planted p{name + ".victim", name};
    Put(p.victim, "precious");
    // symlink fails when the name already exists. Removing a link deletes the link itself, never
    // its target.
    std::remove(p.link.c_str());
    EXPECT_EQ(symlink(p.victim.c_str(), p.link.c_str()), 0);
    return p;
}

// The CSV, the host library's log (by option and by variable): never written through a
// planted link.
TEST(Outputs, NoOutputIsWrittenThroughALink) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int exitCode;
        const char* says;
    };
    const Planted csv = PlantLink("outputs_link.csv");
    const Planted log = PlantLink("outputs_link.log");
    // A link given by option ends the run with 73. One given by the environment variable still
    // draws the message, but the command goes on and exits 0.
    const Case cases[] = {
        {"--csv", {"poll", "151", "--sweeps", "1", "--csv", csv.link}, {}, 73, "symbolic link"},
        {"--log-file",
         {"parse", "151", "--log-level", "trace", "--log-file", log.link},
         {},
         73,
         "symbolic link"},
        {"HOLNET_LOG_FILE",
         {"parse", "151", "--log-level", "trace"},
         {"HOLNET_LOG_FILE=" + log.link},
         0,
         "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zore2e::RunOptions options;
        options.environment = c.environment;
        const zore2e::ProgramRun run = RunProgram("zorlw", c.args, 30s, options);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_TRUE(Has(run.err, c.says)) << run.err;
        EXPECT_EQ(Slurp(csv.victim), "precious");
        EXPECT_EQ(Slurp(log.victim), "precious");
    }
    for (const Planted& p : {csv, log}) {
        std::remove(p.link.c_str());
        std::remove(p.victim.c_str());
    }
}

// The report's new file cannot be guessed: links planted at every name the next
// processes would have used for it redirect nothing.
TEST(Outputs, TheReportsNewFileCannotBeForetold) {
    Put("outputs_planted.jsonl", kLog);
    Put("outputs_planted.victim", "precious");
    int last = 0;
    // When this file cannot be read, last stays 0 and the links start at 1.
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
    std::vector<std::string> links;
    // With last at 1000 this plants the names ending in part1001 to part1399, leaving room for
    // other processes that start before zorlw does.
    for (int pid = last + 1; pid < last + 400; ++pid) {
        links.push_back("outputs_planted.html.part" + std::to_string(pid));
        symlink("outputs_planted.victim", links.back().c_str());
    }
    const zore2e::ProgramRun run =
        RunProgram("zorlw", {"report", "outputs_planted.jsonl", "-o", "outputs_planted.html"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The victim's content shows that no link was followed, and the next check that the report
    // still reached its own name despite the planted ones.
    EXPECT_EQ(Slurp("outputs_planted.victim"), "precious");
    EXPECT_TRUE(Has(Slurp("outputs_planted.html"), "</html>"));
    for (const std::string& l : links) {
        std::remove(l.c_str());
    }
    for (const char* p :
         {"outputs_planted.jsonl", "outputs_planted.victim", "outputs_planted.html"}) {
        std::remove(p);
    }
}

#endif

// A full disk: the CSV ends on a whole row and the report is whole or absent, and each
// message names the cause.
TEST(Outputs, AFullDiskEndsOnAWholeRowAndNamesTheCause) {
    zortest::SmallDisk disk(4096);
    if (!disk.Ready()) {
        GTEST_SKIP() << disk.Why();
    }
#if !defined(_WIN32)
    const std::string csv = disk.Path("poll.csv");
    // Without --sweeps the poll has no count to stop at, so it is the full disk that ends it, with
    // 60 s as the limit.
    const zore2e::ProgramRun poll =
        RunProgram("zorlw", {"poll", "151", "155", "--baud", "57600", "--csv", csv}, 60s);
    EXPECT_EQ(poll.exitCode, 73) << poll.err;
    EXPECT_TRUE(Has(poll.err, "No space left on device")) << poll.err;
    const std::string rows = Slurp(csv);
    // The CSV's header line takes 66 bytes with its line end, so more than 100 means that readings
    // were written too.
    EXPECT_GT(rows.size(), 100u);
    EXPECT_EQ(rows.substr(rows.size() - 2), "\r\n") << "the CSV ends inside a row";

    // The log lies in the working directory, off the small disk, so only writing the report can
    // run out of space.
    Put("outputs_full.jsonl", kLog);
    disk.Fill();
    const std::string html = disk.Path("health.html");
    const zore2e::ProgramRun report =
        RunProgram("zorlw", {"report", "outputs_full.jsonl", "-o", html});
    EXPECT_EQ(report.exitCode, 73) << report.err;
    EXPECT_TRUE(Has(report.err, "No space left on device")) << report.err;
    std::ifstream absent(html);
    EXPECT_FALSE(absent.good());
    std::remove("outputs_full.jsonl");
#endif
}

#if !defined(_WIN32)
// --local-time, wherever it is given, turns the times for people to the zone's (TZ's
// here, with its offset); the JSON, the CSV and the host library's log stay UTC.
TEST(Outputs, LocalTimeIsForPeopleAndUtcStaysForMachines) {
    // Nepal's offset of 5 h 45 min has no summer time and is not a whole hour: 17:40 UTC is 23:25
    // there.
    zore2e::RunOptions kathmandu;
    kathmandu.environment = {"TZ=Asia/Kathmandu"};
    // Matches a time with milliseconds and a Z, such as 17:40:01.123Z.
    const std::regex kUtcStamp(R"(\d\d:\d\d:\d\d\.\d\d\dZ)");
    // This one run makes the JSON, the CSV and the log that the cases below read, so a failure
    // here ends the test.
    const zore2e::ProgramRun poll =
        RunProgram("zorlw",
                   {"poll", "151", "--sweeps", "2", "--json", "--csv", "outputs_local.csv",
                    "--log-file", "outputs_local.log", "--log-level", "trace", "--local-time"},
                   30s, kathmandu);
    ASSERT_EQ(poll.exitCode, 0) << poll.err;
    Put("outputs_local.jsonl", poll.out);
    struct Case {
        const char* name;
        std::vector<std::string> args;  // "" for a file that is read, not a run
        // Null when the text to check is the run's standard output.
        const char* file;
        bool local;
    };
    const Case cases[] = {
        {"the poll's JSON", {}, "outputs_local.jsonl", false},
        {"the poll's CSV", {}, "outputs_local.csv", false},
        {"the host library's log", {}, "outputs_local.log", false},
        {"the trace's lines", {"trace", "--local-time", "outputs_local.log"}, nullptr, true},
        {"the trace's lines, the flag first",
         {"--local-time", "trace", "outputs_local.log"},
         nullptr,
         true},
        {"the trace's JSON",
         {"trace", "--json", "--local-time", "outputs_local.log"},
         nullptr,
         false},
        {"the trace without the flag", {"trace", "outputs_local.log"}, nullptr, false},
        {"the report",
         {"report", "outputs_local.jsonl", "-o", "outputs_local.html", "--local-time"},
         "outputs_local.html",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        // Three kinds of case: no arguments reads a file the poll left, arguments with a file run
        // zorlw and read what it wrote, and arguments without one take its standard output.
        if (!c.args.empty()) {
            const zore2e::ProgramRun run = RunProgram("zorlw", c.args, 30s, kathmandu);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            text = c.file ? Slurp(c.file) : run.out;
        } else {
            text = Slurp(c.file);
        }
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(Has(text, "+05:45"), c.local) << text.substr(0, 600);
        // A human output has no UTC stamp left; the report's data for its charts may.
        if (std::string(c.name) != "the report") {
            // Checked both ways: a machine output must hold a UTC stamp, not merely lack the
            // offset.
            EXPECT_EQ(std::regex_search(text, kUtcStamp), !c.local) << text.substr(0, 600);
        }
    }
    for (const char* f :
         {"outputs_local.jsonl", "outputs_local.csv", "outputs_local.log", "outputs_local.html"}) {
        std::remove(f);
    }
}
#endif

}  // namespace
