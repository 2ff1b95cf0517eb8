// The zorlw command line as a user runs it: the program loads the real driver, and the
// simulated controller in this test answers on the other end of the line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/run_program.h"
#include "tests/support/shell_text.h"

namespace {

using zore2e::RunProgram;
using zorsim::Fault;

// An empty part is found in every text, so a table row that leaves out or err empty checks nothing
// there: UnknownCommand tests its exit code alone.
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
// The name has no slash at its start, so it is looked up under /dev, and the message gives both
// the name asked for and the path tried.
const char* const kMissingPort = "ttyNOSUCH9";
const char* const kMissingText = "port ttyNOSUCH9: /dev/ttyNOSUCH9 does not exist";
#endif

// One command, what the simulator does to it and what must come of it. The members after err have
// defaults, so many rows stop there; a row that sets environment without a check passes nullptr to
// keep the positions right.
struct CliCase {
    const char* name;
    std::vector<std::string> args;  // "PORT" stands for the driver's end of the line
    std::vector<Fault> faults;
    int exitCode;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
    // Runs after zorlw has ended and looks at what the controller now holds, which shows whether a
    // write arrived and not just whether zorlw said so.
    std::function<void(zorsim::Simulator&)> check = nullptr;
    std::vector<std::string> environment = {};  // added to zorlw's, "NAME=value"
    // Tested only when it is not empty, since Has finds an empty text everywhere and the row would
    // fail.
    std::string notInErr = "";                  // a text standard error must not hold
};

// A write the driver refused before sending: nothing reached the controller.
void NothingSent(zorsim::Simulator& sim) {
    // Two signs that the line stayed quiet: no exchange was counted, and feeder 1 still has the
    // setpoint of 100 it starts with, the value WriteRefusedWithBang also expects after its
    // refusal.
    EXPECT_EQ(sim.ExchangeCount(), 0u);
    EXPECT_EQ(sim.Settings(1).feedRateSetpoint, 100);
}

// googletest finds this overload through the argument's namespace and shows a row by its name in
// failure messages, instead of dumping the bytes of the struct.
void PrintTo(const CliCase& c, std::ostream* os) {
    *os << c.name;
}

// The table is built once, on the first call, and lives as long as the process. In a tag the first
// digit is the feeder and the other two the operation: 281 is operation 81 of feeder 2, and 108
// fails because 08 is no operation. A write of 401 therefore has to show up in Settings(4), and a
// reset of feeder 2 is reported as tag 207.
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
         "zorlw: read 153: refused (the controller rejected the request or its reply was "
         "malformed); the driver: ZORLW: Wrong Check sum."},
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
         "zorlw: write 101: refused (the controller rejected the request",
         [](zorsim::Simulator& sim) { EXPECT_EQ(sim.Settings(1).feedRateSetpoint, 100); },
         {},
         "by the driver"},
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
        {"WriteBeyondTheFloatRange",
         {"write", "101", "1e40", "--port", "PORT"},
         {},
         kUsage,
         "",
         "'1e40' is too large to write: a write frame's nine characters hold at most 9 digits "
         "before the point, 8 after a minus sign",
         NothingSent},
        {"WriteOfNanIsTheDriversRefusal",
         {"write", "101", "nan", "--port", "PORT"},
         {},
         kRefused,
         "",
         "zorlw: write 101: refused by the driver, nothing was sent: ZORLW: Float value nan "
         "does not fit in a write frame.",
         NothingSent},
        {"WriteOfTooManyDigitsIsTheDriversRefusal",
         {"write", "101", "12345678901", "--port", "PORT"},
         {},
         kRefused,
         "",
         "zorlw: write 101: refused by the driver, nothing was sent: ZORLW: Float value "
         "12345678848.000000 does not fit in a write frame. (a write frame's nine characters",
         NothingSent},
        {"WriteSaysWhatTravelledRounded",
         {"write", "101", "1.23456789", "--port", "PORT"},
         {},
         kOk,
         "101 written as 1.234568\n",
         "",
         [](zorsim::Simulator& sim) {
             // The frame carried 1.234568, which has no exact binary form, so this allows the few
             // units of rounding of EXPECT_FLOAT_EQ. The other rows compare 123.5, 100, 7 and 0,
             // which are exact, with EXPECT_EQ.
             EXPECT_FLOAT_EQ(sim.Settings(1).feedRateSetpoint, 1.234568f);
         }},
        {"WriteSaysWhatTravelledAsZero",
         {"write", "101", "0.0000001", "--port", "PORT"},
         {},
         kOk,
         "101 written as 0.000000\n",
         "",
         [](zorsim::Simulator& sim) { EXPECT_EQ(sim.Settings(1).feedRateSetpoint, 0); }},
        {"TheHostLibrarysLevelFromTheEnvironment",
         {"read", "181", "--port", "PORT"},
         {},
         kOk,
         "181 100\n",
         "ZORLW:Entered ZorMain(), with function 4",
         nullptr,
         {"HOLNET_LOG_LEVEL=8"}},
        {"AnOptionOverridesTheEnvironment",
         {"read", "181", "--port", "PORT", "--log-level", "event"},
         {},
         kOk,
         "181 100\n",
         "ZORLW: LW Driver loaded successfully",
         nullptr,
         {"HOLNET_LOG_LEVEL=8"},
         "Entered ZorMain"},
        // The variable takes the option's words: "event" once read as 0, all the trace.
        {"TheEnvironmentsLevelEventIsTheOptionsEvent",
         {"read", "181", "--port", "PORT"},
         {},
         kOk,
         "181 100\n",
         "ZORLW: LW Driver loaded successfully",
         nullptr,
         {"HOLNET_LOG_LEVEL=event"},
         "Entered ZorMain"},
        {"TheEnvironmentsLevelTraceIsTheOptionsTrace",
         {"read", "181", "--port", "PORT"},
         {},
         kOk,
         "181 100\n",
         "ZORLW:Entered ZorMain(), with function 4",
         nullptr,
         {"HOLNET_LOG_LEVEL=trace"}},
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

// Every test gets a new Line with its own simulator, so faults left in the queue and settings
// written by one row cannot reach the next.
class Cli : public ::testing::TestWithParam<CliCase> {
  protected:
    void SetUp() override {
        zorsim::Options o;
        o.baud = 9600;
        line_ = std::make_unique<zore2e::Line>(o);
        std::string why;
        if (!line_->Start(&why)) {
            // A skip in SetUp keeps the test body from running, so the bodies may use line_
            // without checking that it started.
            GTEST_SKIP() << why;
        }
    }

    // Puts the real port in place of the word PORT. The table cannot hold the name, because it is
    // known only after SetUp has started the line. The list is taken by value, so the row itself
    // keeps its placeholder.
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
    // The faults must be queued before zorlw starts, or its first request could be answered
    // normally. Settings changes and the exchange count are looked at through the same simulator
    // after the run.
    line_->sim().QueueFaults(c.faults);
    // The braces build a RunOptions from the row's environment; for rows that set none the list is
    // empty and zorlw sees the test's own variables.
    const zore2e::ProgramRun run =
        RunProgram("zorlw", Args(c.args), std::chrono::seconds(30), {c.environment});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    if (!c.notInErr.empty()) {
        EXPECT_FALSE(Has(run.err, c.notInErr)) << "standard error:\n" << run.err;
    }
    EXPECT_TRUE(Has(run.out, c.out)) << "standard output:\n" << run.out;
    EXPECT_TRUE(Has(run.err, c.err)) << "standard error:\n" << run.err;
    // A row with nullptr or no check leaves the function empty, and calling an empty std::function
    // throws.
    if (c.check) {
        c.check(line_->sim());
    }
}

// The suite takes its rows from Cases(), one test a row, so a new case needs a new row there and
// no other code.
INSTANTIATE_TEST_SUITE_P(Zorlw, Cli, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CliCase>& info) {
                             // The row's name ends the test's name, as in
                             // Zorlw/Cli.ExitCodeAndMessage/ReadTwoSettings, so it must be unique
                             // in the table and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// Uses the parameterized fixture for its line alone. There is no row behind a TEST_F, so GetParam
// must not be called here.
TEST_F(Cli, APortInUseByAnotherProgram) {
    std::string error;
    // Brings the driver into the test process, which then holds the port while zorlw, a process of
    // its own, tries to open it.
    ASSERT_TRUE(zore2e::Driver::Load(&error)) << error;
    zore2e::Driver holder;
    ASSERT_EQ(holder.Init(line_->DriverPort(), 100), ZOR_OK);
    {
        // Tries a second open first, to learn whether this system enforces exclusive use at all.
        // The block ends the life of second before zorlw runs, so holder is the one left with the
        // port.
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
#if defined(__linux__)
    // The holder is named: here this test, which holds the port through the driver.
    EXPECT_TRUE(Has(run.err, " is in use by process " + std::to_string(getpid()) + " ("))
        << run.err;
#else
    EXPECT_TRUE(Has(run.err, " is in use by ")) << run.err;
#endif
    // The count covers the Init calls of this test as well as zorlw's attempt: opening the port
    // makes no exchange, and zorlw gave up before it sent a request.
    EXPECT_EQ(line_->sim().ExchangeCount(), 0u);
}

#if defined(_WIN32)
// The FTDI driver's settings of a port, as it keeps them in the registry, for a made-up
// adapter; removed again at the end.
class FtdiPortSettings {
  public:
    // The port's name is part of the key, so the made-up adapter belongs to this port alone.
    // Creating keys under HKEY_LOCAL_MACHINE normally takes administrator rights; when that fails
    // ok() is false and the test stops with a message.
    explicit FtdiPortSettings(const std::string& port)
        : key_(std::string("SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+ZOR") +
               port) {
        const std::string params = key_ + "\\0000\\Device Parameters";
        // The order of the && chain matters: the value is set only if the key was created and
        // params_ is valid. The size has one added because the data of a REG_SZ value includes its
        // ending zero.
        ok_ = RegCreateKeyExA(HKEY_LOCAL_MACHINE, params.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &params_, nullptr) == ERROR_SUCCESS &&
              RegSetValueExA(params_, "PortName", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(port.c_str()),
                             static_cast<DWORD>(port.size() + 1)) == ERROR_SUCCESS;
    }
    ~FtdiPortSettings() {
        if (ok_) {
            RegCloseKey(params_);
        }
        // key_ stops at the adapter, above 0000 and Device Parameters, so deleting its tree takes
        // both levels and the values in them.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, key_.c_str());
    }
    bool ok() const { return ok_; }
    // Overwrites the value at each call, so one made-up adapter can go through several settings.
    bool SetLatency(DWORD ms) {
        return RegSetValueExA(params_, "LatencyTimer", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&ms), sizeof ms) == ERROR_SUCCESS;
    }

  private:
    std::string key_;
    HKEY params_ = nullptr;
    bool ok_ = false;
};

// An FTDI adapter's latency timer above 2 ms costs time on every reading: zorlw says so
// and how to change it, and goes on.
TEST_F(Cli, AnFtdiAdapterWithAHighLatencyTimerIsWarnedAbout) {
    // Lives through all the steps, and its destructor clears the registry also when an ASSERT
    // below leaves the test early.
    FtdiPortSettings ftdi(line_->UserPort());
    ASSERT_TRUE(ftdi.ok()) << "cannot write the FTDI settings into the registry";
    const std::string warning =
        "zorlw: warning: " + line_->UserPort() + " is an FTDI USB adapter whose latency timer is ";
    struct Step {
        DWORD latency;
        bool warned;
    };
    // The limit is above 2 ms: 16 must be warned about, 2 sits on the limit and must not be, and 1
    // is below it.
    for (const Step step : {Step{16, true}, Step{2, false}, Step{1, false}}) {
        ASSERT_TRUE(ftdi.SetLatency(step.latency));
        const zore2e::ProgramRun run =
            RunProgram("zorlw", {"read", "181", "--port", line_->UserPort()});
        EXPECT_EQ(run.exitCode, kOk) << run.err;
        EXPECT_EQ(run.out, "181 100\n");
        // Compares whether the warning is there with whether it should be, so the same line checks
        // its presence at 16 ms and its absence at 2 and 1. The number is part of the text
        // searched for, so a warning with another value does not count.
        EXPECT_EQ(Has(run.err, warning + std::to_string(step.latency) + " ms"), step.warned)
            << run.err;
        if (step.warned) {
            EXPECT_TRUE(Has(run.err, "Advanced, Latency Timer")) << run.err;
        }
    }
}
#endif

// What needs no controller on the line.
struct OfflineCase {
    // As in CliCase, this ends up in the test's name, so it has to be unique and made of letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
    bool noTerminal = false;  // zorlw runs without a controlling terminal
};

// The same service for this table: a failing row is shown by its name.
void PrintTo(const OfflineCase& c, std::ostream* os) {
    *os << c.name;
}

// Has no SetUp and starts no line, so unlike the Cli tests these rows are not skipped where a line
// cannot be had.
class Offline : public ::testing::TestWithParam<OfflineCase> {};

TEST_P(Offline, ExitCodeAndMessage) {
    const OfflineCase& c = GetParam();
    zore2e::RunOptions options;
    // Lets PickWithoutATerminal meet a missing terminal, and its exit code 3, even when the tests
    // themselves are started from one.
    options.noTerminal = c.noTerminal;
    const zore2e::ProgramRun run = RunProgram("zorlw", c.args, std::chrono::seconds(30), options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, c.out)) << "standard output:\n" << run.out;
    EXPECT_TRUE(Has(run.err, c.err)) << "standard error:\n" << run.err;
}

// The same fault can have a different exit code by command: tag 108 is kRefused, 1, for parse,
// whose job is to judge tags, but kUsage, 64, for a read in Cases(). Port names are counted as the
// driver gets them: ./feeders/line-one/feeder1 keeps all its 26 characters, while
// /dev/serial/by-id/usb-x loses /dev/ and counts 18. Rows whose text or behaviour depends on the
// system stand under #if, some with the same name on both sides.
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
    {"HelpListsTheReportsExitCodes", {"--help"}, kOk, "   66  the input cannot be read", ""},
    {"ParseHelpListsTheOperationsWithTheDefaultType",
     {"parse", "--help"},
     kOk,
     "51 - Read present feed rate  [float]",
     ""},
    {"ParseHelpNamesTheDefaultType",
     {"parse", "--help"},
     kOk,
     "float or u16 (default: the operation's, as listed below)",
     ""},
    {"ParseTakesItsTypeFromTheOperations",
     {"parse", "155"},
     kOk,
     "155: kind 1 (read-only), operation 55, 16 bits",
     ""},
    {"ABaudAboveTheDriversField",
     {"read", "151", "--port", kMissingPort, "--baud", "115200"},
     kUsage,
     "",
     "zorlw: --baud 115200: the driver's baud rate field is 16 bits wide (at most 65535), so "
     "the highest rate it can open is 57600"},
    {"NoSweepsIsNoPoll",
     {"poll", "--sweeps", "0"},
     kUsage,
     "",
     "--sweeps: 0 sweeps polls nothing: give 1 or more"},
    {"CsvAndJsonBothOnStandardOutput",
     {"poll", "--sweeps", "1", "--csv", "-", "--json"},
     kUsage,
     "",
     "zorlw: --csv - and --json both want standard output: give --csv a file"},
#if defined(_WIN32)
    {"TheSimulatorOnThePortItself",
     {"poll", "--sweeps", "1", "--port", "COM3", "--sim-device", "com3"},
     kUsage,
     "",
     "zorlw: --port and --sim-device both name com3"},
#else
    {"TheSimulatorOnThePortItself",
     {"poll", "--sweeps", "1", "--port", "ttyS0", "--sim-device", "/dev/ttyS0"},
     kUsage,
     "",
     "zorlw: --port and --sim-device both name /dev/ttyS0"},
    {"ABaudTermiosCannotSet",
     {"read", "151", "--port", kMissingPort, "--baud", "10000"},
     kUsage,
     "",
     "zorlw: --baud 10000: not a rate this system's serial ports can be set to (termios sets "
     "standard rates only); the nearest are 9600 and 19200"},
    {"ABaudTermiosCannotSetForThePoll",
     {"poll", "--sweeps", "1", "--baud", "10000"},
     kUsage,
     "",
     "the nearest are 9600 and 19200"},
#endif
    {"AnEmptyPort", {"read", "151", "--port", ""}, kUsage, "", "zorlw: --port is empty"},
    {"APortNameTooLongForTheDriver",
     {"read", "151", "--port", "./feeders/line-one/feeder1"},
     kUsage,
     "",
     "port name './feeders/line-one/feeder1' is 26 characters, and the driver's port name "
     "field holds 11"},
#if defined(_WIN32)
    {"TheBannerOutsideAConsoleIsUtf8", {"info"}, kOk, "\u250c\u2500\u2500", ""},
#else
    {"ADevPathGoesToTheDriverAsItsName",
     {"read", "151", "--port", "/dev/ttyNOSUCH9"},
     kComm,
     "",
     "zorlw: port ttyNOSUCH9: /dev/ttyNOSUCH9 does not exist"},
    {"ALongPathSaysHowToMakeALink",
     {"read", "151", "--port", "/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0"},
     kUsage,
     "",
     "give a shorter link to the device, for example `ln -s "
     "/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0 ./feeder1` and --port ./feeder1"},
    {"APortThatIsNoSerialLine",
     {"read", "151", "--port", "/dev/null"},
     kComm,
     "",
     "zorlw: port /dev/null: /dev/null is not a serial line"},
    {"TheConsoleIsNoSerialLine",
     {"read", "151", "--port", "/dev/console"},
     kComm,
     "",
     "zorlw: port console: /dev/console is not a serial line (a terminal of the system"},
    {"ThePseudoTerminalMultiplexerIsNoSerialLine",
     {"read", "151", "--port", "/dev/ptmx"},
     kComm,
     "",
     "zorlw: port /dev/ptmx: /dev/ptmx is not a serial line (a terminal of the system"},
    // A name that begins with ../ is a path from the working folder, as ./ is; any other
    // name without a leading / is under /dev, folders and all.
    {"AParentFolderPathIsAPath",
     {"read", "151", "--port", "../q1NOSUCH"},
     kComm,
     "",
     "zorlw: port ../q1NOSUCH: ../q1NOSUCH does not exist"},
    {"ANameWithAFolderIsUnderDev",
     {"read", "151", "--port", "pts/9999"},
     kComm,
     "",
     "zorlw: port pts/9999: /dev/pts/9999 does not exist"},
    {"OneAndAHalfStopBitsOnPosix",
     {"read", "151", "--port", "ttyS0", "--stop-bits", "1.5"},
     kUsage,
     "",
     "--stop-bits 1.5: POSIX serial ports cannot send 1.5 stop bits"},
    // Every command with a line refuses what this system cannot open, the tap as well, and
    // the poll before its built-in simulator starts.
    {"OneAndAHalfStopBitsOnPosixForTheTap",
     {"tap", "--host-side", "ttyS0", "--device-side", "ttyS1", "--stop-bits", "1.5"},
     kUsage,
     "",
     "zorlw: tap: --stop-bits 1.5: POSIX serial ports cannot send 1.5 stop bits"},
    {"OneAndAHalfStopBitsOnPosixForAWrite",
     {"write", "101", "1", "--port", "ttyS0", "--stop-bits", "1.5"},
     kUsage,
     "",
     "zorlw: --stop-bits 1.5: POSIX serial ports cannot send 1.5 stop bits"},
    {"OneAndAHalfStopBitsOnPosixForThePoll",
     {"poll", "--sweeps", "1", "--stop-bits", "1.5"},
     kUsage,
     "",
     "zorlw: --stop-bits 1.5: POSIX serial ports cannot send 1.5 stop bits"},
    {"PickWithoutATerminal",
     {"pick"},
     3,
     "",
     "zorlw: no terminal to show the tag format form on",
     true},
#endif
    {"SimulatorBadOption", {"sim", "--fault", "nonsense=1"}, kUsage, "", "--fault nonsense=1"},
#if defined(_WIN32)
    {"GatewayIsNotInTheWin32Build",
     {"gateway", "--port", "COM1", "--no-modbus"},
     69,
     "",
     "zorlw: gateway: not in the Win32 build: the gateway is built on Linux's libmodbus"},
#else
    {"GatewayHelpListsItsExitCodes",
     {"gateway", "--help"},
     kOk,
     "   69  a server cannot listen (the message names the address)",
     ""},
    {"GatewayListensOnAnAddressAndAPort",
     {"gateway", "--port", "ttyS0", "--listen", "1502"},
     kUsage,
     "",
     "'1502' is no ADDR:PORT"},
    {"GatewayAllowsNetworks",
     {"gateway", "--port", "ttyS0", "--allow", "10.0.0.0/33"},
     kUsage,
     "",
     "--allow: '10.0.0.0/33': the prefix is no number from 0 to 32"},
    {"GatewayRefusesAFeederThatIsNone",
     {"gateway", "--port", "ttyS0", "--feeders", "1,5"},
     kUsage,
     "",
     "--feeders"},
    {"GatewayJsonLogIsTheHostLog",
     {"gateway", "--port", "ttyS0", "--no-modbus", "--json-log", "same.log", "--log-file",
      "same.log"},
     kUsage,
     "",
     "zorlw: gateway: --json-log same.log is the same file as --log-file same.log"},
    {"GatewayPortTooLongForTheDriver",
     {"gateway", "--port", "/dev/serial/by-id/usb-x", "--no-modbus"},
     kUsage,
     "",
     "zorlw: gateway: port name '/dev/serial/by-id/usb-x' is 18 characters, and the driver's "
     "port name field holds 11"},
#endif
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

// The instantiation may share the prefix Zorlw with the one above, because the fixture's name,
// Offline, keeps the full test names apart.
INSTANTIATE_TEST_SUITE_P(Zorlw, Offline, ::testing::ValuesIn(kOfflineCases),
                         [](const ::testing::TestParamInfo<OfflineCase>& info) {
                             return std::string(info.param.name);
                         });

// Each search starts one character after the last hit, so overlapping hits count too: "aa" is in
// "aaa" twice.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The lines of `text` that hold `part`, in order.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        // A last line without a line feed runs to the end of the text. from then becomes one more
        // than the size, which ends the loop.
        end = end == std::string::npos ? text.size() : end;
        // The line feed is left off but a CR before it stays, which is why the CSV checks below
        // look for ",port_lost\r" with the CR at the end.
        const std::string line = text.substr(from, end - from);
        if (Has(line, part)) {
            out.push_back(line);
        }
        from = end + 1;
    }
    return out;
}

// A number that follows `key` in a JSON line ("\"lost_s\":").
double NumberAfter(const std::string& line, const std::string& key) {
    // strtod stops at the first character that is no part of a number, so a line with
    // "lost_s":2.135,"reason" gives 2.135. A missing key gives -1, which none of the durations
    // read here can be.
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + key.size(), nullptr);
}

// The controller's port goes away mid-poll and comes back under the same name: the poll
// closes the port and opens it again with Init until it answers, and says so once each
// way. The outage is a record of its own in every output, as long as it lasted; the port
// opened again has the timeout asked for, not ReopenPort's 1 s: a request on it that goes
// unanswered is retried after 100 ms, not 1000.
TEST(ZorlwPoll, ReconnectsWhenThePortComesBack) {
    zorsim::Options o;
    o.baud = 9600;
    // With the longest duration there is, the device does not come back by itself within the test:
    // the call of Return below ends the outage.
    o.vanishFor = std::chrono::milliseconds::max();
    zore2e::Line line(o);
    std::string why;
    if (!line.Start(&why)) {
        GTEST_SKIP() << why;
    }
    const std::string csvPath = "zor_e2e_reconnect.csv";
    // Clears away what an earlier run may have left, so that the rows counted below are this
    // run's.
    std::remove(csvPath.c_str());
    zorsim::Simulator& sim = line.sim();
    zore2e::ProgramRun run;
    // RunProgram returns only when zorlw has ended, so it needs a thread of its own while this one
    // takes the port away. The thread writes run, which must not be read before the join. Forty
    // sweeps 100 ms apart take about 4 s even without trouble, so an outage of 2 s that starts
    // after a few readings falls inside the poll.
    std::thread poll([&]() {
        run =
            RunProgram("zorlw", {"poll", "181", "--sweeps", "40", "--interval", "100", "--json",
                                 "--timeout", "100", "--csv", csvPath, "--port", line.UserPort()});
    });
    // Some exchanges have to succeed first, so that the outage meets a poll at work and not a port
    // that cannot be opened at the start.
    ASSERT_TRUE(sim.WaitForExchanges(5, std::chrono::seconds(10)));
    sim.Vanish();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sim.Return();
    // Once the port answers again, one request goes unanswered.
    EXPECT_TRUE(sim.WaitForExchanges(sim.ExchangeCount() + 1, std::chrono::seconds(20)));
    // Queued only after an exchange on the port opened again, so the silence falls on a later
    // reading and not on the one that found the port back, which the checks at the end expect to
    // have succeeded.
    sim.QueueFaults({Fault::kSilence});
    poll.join();
    // Cuts out the record of the final sweep and what follows it. A good result there shows that
    // the poll went on to its end after the outage.
    const std::string last = run.out.substr(run.out.rfind("\"sweep\":40,"));
    EXPECT_TRUE(Has(last, "\"result\":0,")) << run.out;
    EXPECT_TRUE(Has(run.out, "\"result\":2,\"value\":null,")) << "a failed reading is stale";
    // Many readings can fail during one outage, but the loss is announced once and so is the
    // return.
    EXPECT_EQ(Count(run.err, "lost the port"), 1u) << run.err;
    EXPECT_EQ(Count(run.err, "is back"), 1u) << run.err;
    EXPECT_EQ(run.exitCode, kRefused) << "some readings failed";

    const std::vector<std::string> lost = LinesWith(run.out, "\"event\":\"port_lost\"");
    const std::vector<std::string> back = LinesWith(run.out, "\"event\":\"port_back\"");
    ASSERT_EQ(lost.size(), 1u) << run.out;
    ASSERT_EQ(back.size(), 1u) << run.out;
    // rfind with position 0 can match only at the very start, so a result of 0 means that the line
    // begins with this text.
    EXPECT_EQ(lost[0].rfind("{\"time\":\"", 0), 0u) << lost[0];
    EXPECT_TRUE(Has(lost[0], "\"lost_s\":0.000,\"reason\":\"")) << lost[0];
    // The length of the outage stands in the record of the return; the record of the loss has
    // 0.000, as nothing has passed by then.
    const double lostS = NumberAfter(back[0], "\"lost_s\":");
    // The device was away for 2 s; the reading that met it took some of them.
    EXPECT_GT(lostS, 0.5) << back[0];
    EXPECT_LT(lostS, 20) << back[0];
    EXPECT_TRUE(Has(back[0], "read timeout 100 ms")) << back[0];
    // The summary is the last object of the output, so searching from the end finds it, and the
    // text up to the end is all its own.
    const std::string summary = run.out.substr(run.out.rfind("{\"summary\":"));
    EXPECT_TRUE(Has(summary, "\"port\":{\"lost\":1,\"lost_s\":")) << summary;
    EXPECT_TRUE(Has(run.err, "port lost 1 time, ")) << run.err;

    // The reading that met the unanswered request, after the port came back, answered at
    // its second attempt.
    const size_t after = run.out.find("\"event\":\"port_back\"");
    const size_t answered = run.out.find("\"attempts\":2,", after);
    ASSERT_NE(answered, std::string::npos) << run.out;
    // Widens the hit to its whole line: from just after the line feed before it up to the line
    // feed after it.
    const std::string reading =
        run.out.substr(run.out.rfind('\n', answered) + 1,
                       run.out.find('\n', answered) - run.out.rfind('\n', answered) - 1);
    // This is where the timeout shows. With 100 ms, the lost first attempt and the answered second
    // one stay well below 1000; with 1 s, the first attempt alone would use it up.
    EXPECT_LT(NumberAfter(reading, "\"rtt_ms\":"), 1000) << reading;

    // Binary mode keeps the CR LF line ends as they were written, on Windows too, and the checks
    // below look for them.
    std::ifstream in(csvPath, std::ios::binary);
    const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Closed before the removal, since Windows does not delete a file that is still open this way.
    in.close();
    std::remove(csvPath.c_str());
    EXPECT_EQ(csv.rfind("time,sweep,tag,result,value,rtt_ms,attempts,failure,detail,event\r\n", 0),
              0u)
        << csv;
    ASSERT_EQ(LinesWith(csv, ",port_lost\r").size(), 1u) << csv;
    const std::vector<std::string> backRows = LinesWith(csv, ",port_back\r");
    ASSERT_EQ(backRows.size(), 1u) << csv;
    // An event has no reading, so the seven columns from sweep to failure are empty: the time,
    // ending in Z, is followed by eight commas and then the detail.
    EXPECT_TRUE(Has(backRows[0], "Z,,,,,,,,\"back after ")) << backRows[0];

    // The first reading on the port opened again is no answer time; a later one answered at
    // its first attempt is. The port's return is recorded after the reading that found it
    // back.
    const size_t backLine = run.out.rfind('\n', run.out.find("\"event\":\"port_back\""));
    ASSERT_NE(backLine, std::string::npos) << run.out;
    // backLine is the line feed just before the port_back record. The one before that marks the
    // start of the preceding line, which is the reading that found the port back; were there none,
    // npos + 1 would wrap to 0, the start of the output.
    const size_t firstStart = run.out.rfind('\n', backLine - 1) + 1;
    const std::string first = run.out.substr(firstStart, backLine - firstStart);
    EXPECT_TRUE(Has(first, "\"result\":0,")) << first;
    EXPECT_TRUE(Has(first, "\"answer_ms\":null,")) << first;
    bool answeredLater = false;
    // One later reading with an answer time is enough. Readings with "attempts":1 are the ones
    // looked at, since a retried reading need not have an answer time.
    for (const std::string& later : LinesWith(run.out.substr(backLine + 1), "\"attempts\":1,")) {
        answeredLater = answeredLater || !Has(later, "\"answer_ms\":null,");
    }
    EXPECT_TRUE(answeredLater) << run.out;
}

#if defined(_WIN32)
// Without pseudo-terminals the built-in simulator answers on the other end of a COM pair.
TEST(ZorlwPoll, BuiltInSimulatorOnTheOtherEndOfAComPair) {
    if (zore2e::ComA().empty() || zore2e::ComB().empty()) {
        GTEST_SKIP() << "no COM pair: run under scripts/with-com-pair";
    }
    // The poll starts the simulator itself, so the test makes no Line: --port names the end zorlw
    // reads from and --sim-device the end its simulator answers on.
    const zore2e::ProgramRun run =
        RunProgram("zorlw", {"poll", "181", "--sweeps", "1", "--json", "--port", zore2e::ComA(),
                             "--sim-device", zore2e::ComB()});
    EXPECT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_TRUE(Has(run.out, "\"sweep\":1,\"tag\":\"181\",\"result\":0,\"value\":100,")) << run.out;
    EXPECT_TRUE(Has(run.err, "polling the built-in feeder simulator on ")) << run.err;
}
#endif

#if !defined(_WIN32)
// `zorlw poll --json | head -1`: when the reader goes away the poll ends as after Ctrl-C,
// and the built-in simulator's link goes with it.
TEST(ZorlwPoll, AReaderThatGoesAwayEndsThePollAndLeavesNoLink) {
    // The process id keeps test processes that run at once in one folder from writing to the same
    // file.
    const std::string err = "zor_e2e_reader_gone_" + std::to_string(getpid()) + ".err";
    // A shell is needed for the pipe. Standard error goes to a file, because head takes only
    // standard output, and the message that names the link is wanted later. Both paths are quoted,
    // so a folder with spaces stays one word.
    const std::string command = zortest::Quote(zore2e::ProgramFolder() + "/zorlw") +
                                " poll 181 --json 2>" + zortest::Quote(err) + " | head -1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    // head passes on one line and ends, so a later write by zorlw meets a pipe that nobody reads.
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(line[0], '{') << line;
    // pclose returns once zorlw has ended too: its standard error is the file's.
    pclose(p);
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(err.c_str());
    const size_t at = text.find("(link ./");
    ASSERT_NE(at, std::string::npos) << text;
    // Skips the six characters of "(link " and stops before the closing bracket: "(link ./feeder)"
    // gives ./feeder.
    const std::string link = text.substr(at + 6, text.find(')', at) - at - 6);
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and fail as well when only the terminal
    // behind it is gone, so a link left behind would go unnoticed.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << link << " is left behind";
}
#endif

}  // namespace
