// The zorlw command line as a user runs it: the program loads the real driver, and the
// simulated controller in this test answers on the other end of the line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/run_program.h"

namespace {

using zore2e::RunProgram;
using zorsim::Fault;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Exit codes of zorlw.
constexpr int kOk = 0, kRefused = 1, kComm = 2, kUsage = 64;

#if defined(_WIN32)
const char* const kMissingPort = "COM99";
// COM10 and above go to the driver as \\.\COM10, and the message names what was opened.
const char* const kMissingText = "zorlw: port \\\\.\\COM99 does not exist";
#else
const char* const kMissingPort = "ttyNOSUCH9";
const char* const kMissingText = "port ttyNOSUCH9: /dev/ttyNOSUCH9 does not exist";
#endif

struct CliCase {
    const char* name;
    std::vector<std::string> args;  // "PORT" stands for the driver's end of the line
    std::vector<Fault> faults;
    int exitCode;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
    std::function<void(zorsim::Simulator&)> check = nullptr;
};

void PrintTo(const CliCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<CliCase>& Cases() {
    static const std::vector<CliCase> cases = {
        {"ReadTwoSettings",
         {"read", "181", "281", "--port", "PORT"},
         {},
         kOk,
         "181 100\n281 200\n",
         ""},
        {"ReadAnUnsigned16", {"read", "386", "--port", "PORT"}, {}, kOk, "386 3\n", ""},
        {"ReadOfANonAddress",
         {"read", "108", "--port", "PORT"},
         {},
         kUsage,
         "",
         "zorlw: tag 108 is not an address: the operation code must be one of 01-07, 51-59, "
         "81-86"},
        {"ReadOfTheResetCode",
         {"read", "107", "--port", "PORT"},
         {},
         kUsage,
         "",
         "a read of code 07 would reset the total of feeder 1"},
        {"ReadOfASilentController",
         {"read", "151", "--port", "PORT", "--timeout", "100"},
         {Fault::kSilence, Fault::kSilence, Fault::kSilence, Fault::kSilence, Fault::kSilence},
         kComm,
         "",
         "zorlw: read 151: communication failure"},
        {"ReadWithAWrongChecksum",
         {"read", "153", "--port", "PORT"},
         {Fault::kBadChecksum},
         kRefused,
         "",
         "zorlw: read 153: refused"},
        {"WriteAFloat",
         {"write", "401", "123.5", "--port", "PORT"},
         {},
         kOk,
         "401 written\n",
         "",
         [](zorsim::Simulator& sim) { EXPECT_EQ(sim.Settings(4).feedRateSetpoint, 123.5); }},
        {"WriteAnUnsigned16",
         {"write", "406", "7", "--port", "PORT"},
         {},
         kOk,
         "406 written\n",
         "",
         [](zorsim::Simulator& sim) { EXPECT_EQ(sim.Settings(4).learnFileNumber, 7); }},
        {"WriteRefusedWithBang",
         {"write", "101", "5", "--port", "PORT"},
         {Fault::kBang},
         kRefused,
         "",
         "zorlw: write 101: refused",
         [](zorsim::Simulator& sim) { EXPECT_EQ(sim.Settings(1).feedRateSetpoint, 100); }},
        {"WriteToAReadOnlyTag",
         {"write", "151", "5", "--port", "PORT"},
         {},
         kUsage,
         "",
         "tag 151 is read-only"},
        {"WriteOfNotANumber",
         {"write", "101", "abc", "--port", "PORT"},
         {},
         kUsage,
         "",
         "'abc' is not a number"},
        {"ResetAFeeder",
         {"reset", "2", "--port", "PORT"},
         {},
         kOk,
         "207 written\n",
         "",
         [](zorsim::Simulator& sim) { EXPECT_LT(sim.Measure(2).amountFed, 1.0); }},
        {"PollTwiceAsJson",
         {"poll", "181", "--sweeps", "2", "--json", "--port", "PORT"},
         {},
         kOk,
         "\"sweep\":2,\"tag\":\"181\",\"result\":0,\"value\":100,",
         ""},
        {"MissingPort", {"read", "151", "--port", kMissingPort}, {}, kComm, "", kMissingText},
        {"NoPortOption", {"read", "151"}, {}, kUsage, "", "--port is required"},
    };
    return cases;
}

class Cli : public ::testing::TestWithParam<CliCase> {
  protected:
    void SetUp() override {
        zorsim::Options o;
        o.baud = 9600;
        line_ = std::make_unique<zore2e::Line>(o);
        std::string why;
        if (!line_->Start(&why)) {
            GTEST_SKIP() << why;
        }
    }

    std::vector<std::string> Args(std::vector<std::string> args) const {
        for (std::string& a : args) {
            if (a == "PORT") {
                a = line_->UserPort();
            }
        }
        return args;
    }

    std::unique_ptr<zore2e::Line> line_;
};

TEST_P(Cli, ExitCodeAndMessage) {
    const CliCase& c = GetParam();
    line_->sim().QueueFaults(c.faults);
    const zore2e::ProgramRun run = RunProgram("zorlw", Args(c.args));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, c.out)) << "standard output:\n" << run.out;
    EXPECT_TRUE(Has(run.err, c.err)) << "standard error:\n" << run.err;
    if (c.check) {
        c.check(line_->sim());
    }
}

INSTANTIATE_TEST_SUITE_P(Zorlw, Cli, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CliCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Cli, APortInUseByAnotherProgram) {
    std::string error;
    ASSERT_TRUE(zore2e::Driver::Load(&error)) << error;
    zore2e::Driver holder;
    ASSERT_EQ(holder.Init(line_->DriverPort(), 100), ZOR_OK);
    {
        zore2e::Driver second;
        if (second.Init(line_->DriverPort(), 100) == ZOR_OK) {
            GTEST_SKIP() << "this system opens " << line_->UserPort()
                         << " a second time although the driver opens it for exclusive use "
                            "(Wine does so with COM ports; Windows refuses the second open): "
                            "there is no port in use to show";
        }
    }
    const zore2e::ProgramRun run =
        RunProgram("zorlw", {"read", "151", "--port", line_->UserPort()});
    EXPECT_EQ(run.exitCode, kComm);
    EXPECT_TRUE(Has(run.err, "zorlw: port ")) << run.err;
    EXPECT_TRUE(Has(run.err, " is in use by another program")) << run.err;
    EXPECT_EQ(line_->sim().ExchangeCount(), 0u);
}

// What needs no controller on the line.
struct OfflineCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
};

void PrintTo(const OfflineCase& c, std::ostream* os) {
    *os << c.name;
}

class Offline : public ::testing::TestWithParam<OfflineCase> {};

TEST_P(Offline, ExitCodeAndMessage) {
    const OfflineCase& c = GetParam();
    const zore2e::ProgramRun run = RunProgram("zorlw", c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, c.out)) << "standard output:\n" << run.out;
    EXPECT_TRUE(Has(run.err, c.err)) << "standard error:\n" << run.err;
}

const OfflineCase kOfflineCases[] = {
    {"Info", {"info"}, kOk, "T.R.K,Loss-In-Weight System.", ""},
    {"ParseARead", {"parse", "151"}, kOk, "151: kind 1 (read-only), operation 51, 32 bits", ""},
    {"ParseAnUnsigned16Write",
     {"parse", "306", "--type", "u16"},
     kOk,
     "306: kind 3 (write u16), operation 6, 16 bits",
     ""},
    {"ParseANonAddress",
     {"parse", "108"},
     kRefused,
     "",
     "zorlw: tag 108 is not an address: the operation code must be one of 01-07, 51-59, 81-86"},
    {"ParseTheWrongType",
     {"parse", "101", "--type", "u16"},
     kRefused,
     "",
     "tag 101 has the type float, not u16 (pass --type float)"},
    {"ParseAFifthFeeder", {"parse", "551"}, kRefused, "", "the feeder digit must be 1 to 4"},
    {"TraceAfterTheCommand",
     {"parse", "151", "--log-level", "trace"},
     kOk,
     "",
     "ZORLW: GAS 151 pass the Parse function."},
    {"SimulatorHelp", {"sim", "--help"}, kOk, "--device", ""},
    {"SimulatorBadOption", {"sim", "--fault", "nonsense=1"}, kUsage, "", "--fault nonsense=1"},
    {"UnknownCommand", {"frobnicate"}, kUsage, "", ""},
#if defined(_WIN32)
    {"PollWithoutAPortOnWindows",
     {"poll", "--sweeps", "1"},
     kUsage,
     "",
     "give the controller's port with --port"},
#else
    {"PollTheBuiltInSimulator",
     {"poll", "181", "286", "--sweeps", "1", "--json"},
     kOk,
     "\"sweep\":1,\"tag\":\"286\",\"result\":0,\"value\":2,",
     "zorlw: polling the built-in feeder simulator on /dev/pts/"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Zorlw, Offline, ::testing::ValuesIn(kOfflineCases),
                         [](const ::testing::TestParamInfo<OfflineCase>& info) {
                             return std::string(info.param.name);
                         });

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The controller's port goes away mid-poll and comes back under the same name: the poll
// closes and reopens the port until it answers again, and says so once each way.
TEST(ZorlwPoll, ReconnectsWhenThePortComesBack) {
    zorsim::Options o;
    o.baud = 9600;
    o.vanishFor = std::chrono::milliseconds::max();
    zore2e::Line line(o);
    std::string why;
    if (!line.Start(&why)) {
        GTEST_SKIP() << why;
    }
    zorsim::Simulator& sim = line.sim();
    zore2e::ProgramRun run;
    std::thread poll([&]() {
        run = RunProgram("zorlw", {"poll", "181", "--sweeps", "40", "--interval", "100", "--json",
                                   "--timeout", "100", "--port", line.UserPort()});
    });
    ASSERT_TRUE(sim.WaitForExchanges(5, std::chrono::seconds(10)));
    sim.Vanish();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sim.Return();
    poll.join();
    const std::string last = run.out.substr(run.out.rfind("\"sweep\":40,"));
    EXPECT_TRUE(Has(last, "\"result\":0,")) << run.out;
    EXPECT_TRUE(Has(run.out, "\"result\":2,\"value\":null,")) << "a failed reading is stale";
    EXPECT_EQ(Count(run.err, "lost the port"), 1u) << run.err;
    EXPECT_EQ(Count(run.err, "is back"), 1u) << run.err;
    EXPECT_EQ(run.exitCode, kRefused) << "some readings failed";
}

#if defined(_WIN32)
// Without pseudo-terminals the built-in simulator answers on the other end of a COM pair.
TEST(ZorlwPoll, BuiltInSimulatorOnTheOtherEndOfAComPair) {
    if (zore2e::ComA().empty() || zore2e::ComB().empty()) {
        GTEST_SKIP() << "no COM pair: run under scripts/with-com-pair";
    }
    const zore2e::ProgramRun run =
        RunProgram("zorlw", {"poll", "181", "--sweeps", "1", "--json", "--port", zore2e::ComA(),
                             "--sim-device", zore2e::ComB()});
    EXPECT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_TRUE(Has(run.out, "\"sweep\":1,\"tag\":\"181\",\"result\":0,\"value\":100,")) << run.out;
    EXPECT_TRUE(Has(run.err, "polling the built-in feeder simulator on ")) << run.err;
}
#endif

}  // namespace
