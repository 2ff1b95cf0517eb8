// zorlw loopback and zorlw ports as a user at the cabinet runs them. The loopback plug is
// the simulator's (zorsim --loopback): natively on a pseudo-terminal of its own; in the
// Win32 build on ZOR_TEST_COM_B of a COM pair (scripts/with-com-pair), zorlw on
// ZOR_TEST_COM_A.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "sim/loopback.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/run_program.h"
#include "tests/support/text_files.h"

#if !defined(_WIN32)
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "serial/port.h"
#endif

namespace {

using zore2e::RunProgram;
using zortest::Has;

// A plug on the line, and the name zorlw opens its end by.
struct Plug {
    // Null when the plug did not start; a test must check it before it uses port.
    std::unique_ptr<zorsim::Loopback> loop;
    std::string port;
};

// Starts a plug with the faults in o. On failure loop is null and why holds the reason, which the
// caller gives as its skip or failure message.
Plug StartPlug(zorsim::LoopbackOptions o, std::string* why) {
    Plug p;
#if defined(_WIN32)
    if (zore2e::ComA().empty() || zore2e::ComB().empty()) {
        *why = "no COM pair: this test runs under scripts/with-com-pair";
        return p;
    }
    // The two ends must differ: the plug takes end B, whatever device the caller set, and zorlw
    // gets end A.
    o.device = zore2e::ComB();
    p.port = zore2e::ComA();
#endif
    p.loop = std::make_unique<zorsim::Loopback>(o);
    if (!p.loop->Start(why)) {
        p.loop.reset();
        return p;
    }
#if !defined(_WIN32)
    // Here the name comes from the running plug, so it is asked for after Start.
    p.port = p.loop->PortName();
#endif
    return p;
}

// found tells a report whose three counts are 0 from output that holds no totals.
struct Totals {
    uint64_t lost = 0, changed = 0, extra = 0;
    bool found = false;
};

// The totals of the JSON object, which follow the patterns.
Totals TotalsOf(const std::string& json) {
    // The key after the counts is part of the pattern, so three counts followed by anything else
    // are passed over. From "lost":3,"changed":0,"extra":0,"round_trip_ms" come 3, 0, 0 and found
    // true.
    static const std::regex totals(
        R"re("lost":(\d+),"changed":(\d+),"extra":(\d+),"round_trip_ms")re");
    std::smatch m;
    Totals t;
    if (std::regex_search(json, m, totals)) {
        t = {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), true};
    }
    return t;
}

// dropEvery and flipEvery are periods in bytes: 100 spoils one byte in 100, 1 spoils every byte,
// and 0 turns the fault off.
struct PlugCase {
    const char* what;
    uint64_t dropEvery, flipEvery;
    int exitCode;
    const char* result;
};

TEST(LoopbackE2eTest, TheExitCodeAndTheCountsSayWhatThePlugDid) {
    const PlugCase cases[] = {
        {"every byte back", 0, 0, 0, "ok"},
        {"one byte in 100 lost", 100, 0, 1, "spoiled"},
        {"one byte in 97 changed", 0, 97, 1, "spoiled"},
        {"nothing back", 1, 0, 2, "nothing_back"},
    };
    for (const PlugCase& c : cases) {
        zorsim::LoopbackOptions o;
        o.dropEvery = c.dropEvery;
        o.flipEvery = c.flipEvery;
        std::string why;
        Plug plug = StartPlug(o, &why);
        if (!plug.loop) {
            // This leaves the whole test, not just the case, so without a COM pair no case runs.
            GTEST_SKIP() << why;
        }
        const auto run = RunProgram("zorlw", {"loopback", "--port", plug.port, "--baud", "9600",
                                              "--samples", "10", "--json"});
        // Stopped before the counters are read, so the numbers compared below no longer move.
        plug.loop->Stop();
        const zorsim::LoopbackCounters n = plug.loop->Counters();
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.out << run.err;
        EXPECT_TRUE(Has(run.out, std::string("\"result\":\"") + c.result + "\"")) << c.what;
        const Totals t = TotalsOf(run.out);
        ASSERT_TRUE(t.found) << c.what << "\n" << run.out;
        // Every byte the plug spoiled is found, and nothing else. (A byte lost beside one
        // changed into its value would read as one loss: one fault a case.)
        EXPECT_EQ(t.lost, n.dropped) << c.what;
        EXPECT_EQ(t.changed, n.flipped) << c.what;
        EXPECT_EQ(t.extra, 0u) << c.what;
        EXPECT_TRUE(Has(run.err, "at most")) << c.what << ": the bound is said before it starts";
        // Exit code 2 belongs to the case with dropEvery 1: no byte returns, and the message has
        // to name the port and the plug to fit.
        if (c.exitCode == 2) {
            EXPECT_TRUE(Has(run.err, "nothing came back from " + plug.port)) << run.err;
            EXPECT_TRUE(Has(run.err, "loopback plug (TX to RX")) << run.err;
        }
    }
}

TEST(LoopbackE2eTest, TheHumanFormShowsEachPatternAndTheRoundTrips) {
    std::string why;
    Plug plug = StartPlug({}, &why);
    if (!plug.loop) {
        GTEST_SKIP() << why;
    }
    // Seven data bits give 2^7 = 128 values, 00 to 7F, hence the 128 sent and 128 back expected
    // below.
    const auto run = RunProgram("zorlw", {"loopback", "--port", plug.port, "--data-bits", "7",
                                          "--parity", "even", "--samples", "5"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Seven data bits: the values stop at 7F, and so do the runs.
    for (const char* part :
         {"every value 00-7F               128 sent, 128 back\n", "run of 7F", "protocol frames",
          "round trip of 1 byte: p50 ", "round trip of a 6-byte frame: p50 ", "(5 samples)",
          "bytes came back unchanged\n"}) {
        EXPECT_TRUE(Has(run.out, part)) << part << " in\n" << run.out;
    }
}

TEST(LoopbackE2eTest, APortThatIsNotThereIsNamedWithTheWayOut) {
#if defined(_WIN32)
    const std::string port = "COM199";
#else
    // This name has exactly the 11 characters the driver's field holds, so it passes the length
    // check and fails only when the port is opened, with exit code 2.
    const std::string port = "./zsnothere";
#endif
    const char* because = "does not exist (check --port: `zorlw ports` lists the";
    const auto run = RunProgram("zorlw", {"loopback", "--port", port});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Has(run.err, because)) << run.err;
    // Even with /dev/ taken off, serial/by-id/usb-x has 18 characters and the field holds 11. That
    // is a usage error, 64, found before a port is opened.
    const auto tooLong = RunProgram("zorlw", {"loopback", "--port", "/dev/serial/by-id/usb-x"});
    EXPECT_EQ(tooLong.exitCode, 64);
    EXPECT_TRUE(Has(tooLong.err, "port name field holds 11")) << tooLong.err;
}

#if !defined(_WIN32)
TEST(LoopbackE2eTest, APortInUseNamesTheProcessThatHoldsIt) {
    std::string why;
    Plug plug = StartPlug({}, &why);
    ASSERT_TRUE(plug.loop) << why;
    zor::PortHandle held = zor::kNoPort;
    // This test process opens the port itself, so its own id is the one zorlw has to print.
    ASSERT_EQ(zor::PortOpen(plug.port.c_str(), LineParams{9600, 8, 0, 0}, 8, &held),
              zor::PortResult::kOk);
    const auto run = RunProgram("zorlw", {"loopback", "--port", plug.port});
    // The port must stay held until zorlw has ended; closed sooner, it would be free for zorlw to
    // open.
    zor::PortClose(held);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Has(run.err, "is in use by process " + std::to_string(getpid())) &&
                Has(run.err, "(close it, or pick another --port)"))
        << run.err;
}

TEST(LoopbackE2eTest, AnFtdiLatencyTimerAboveTwoMillisecondsGetsTheWayToLowerIt) {
    std::string why;
    Plug plug = StartPlug({}, &why);
    ASSERT_TRUE(plug.loop) << why;
    // The plug's terminal dressed as an FTDI adapter's port in a sysfs of the test's own.
    const std::string tty = plug.loop->DevicePath().substr(plug.loop->DevicePath().rfind('/') + 1);
    // mkdtemp writes the unique ending over the X characters, so it needs a writable array and not
    // a literal.
    char folder[] = "/tmp/zorlw-latency-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string device = std::string(folder) + "/class/tty/" + tty + "/device";
    std::filesystem::create_directories(device);
    // The temporary stream closes at the end of this statement, so the value is in the file before
    // zorlw starts.
    std::ofstream(device + "/latency_timer") << "16\n";
    zore2e::RunOptions env;
    // The variable makes zorlw read the timer from this tree. The advice it prints still names the
    // path under /sys, as the check below expects.
    env.environment = {std::string("ZORLW_SYSFS_ROOT=") + folder};
    const auto text = RunProgram("zorlw", {"loopback", "--port", plug.port, "--samples", "3"},
                                 std::chrono::seconds(30), env);
    const auto json =
        RunProgram("zorlw", {"loopback", "--port", plug.port, "--samples", "3", "--json"},
                   std::chrono::seconds(30), env);
    // Both runs have ended, and removing the tree ahead of the checks leaves nothing in /tmp when
    // one fails.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(Has(text.out, "advice: " + tty +
                                  " is an FTDI USB adapter whose latency timer is "
                                  "16 ms"))
        << text.out;
    EXPECT_TRUE(Has(text.out, "/sys/bus/usb-serial/devices/" + tty + "/latency_timer")) << text.out;
    EXPECT_TRUE(Has(json.out, "\"latency_timer_ms\":16,\"advice\":\"" + tty + " is an FTDI"))
        << json.out;
}

TEST(PortsE2eTest, PseudoTerminalsOnlyWithAllAndTheRootsFromTheEnvironment) {
    std::string why;
    Plug plug = StartPlug({}, &why);
    ASSERT_TRUE(plug.loop) << why;
    // No sysfs at all: only what /dev holds of pseudo-terminals.
    char folder[] = "/tmp/zorlw-nosys-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    zore2e::RunOptions env;
    env.environment = {std::string("ZORLW_SYSFS_ROOT=") + folder};
    // The plug's terminal exists during both runs, so its absence here and its presence with --all
    // come from the option. An empty list is no error: exit code 0, nothing on standard output and
    // the hint on standard error.
    const auto none = RunProgram("zorlw", {"ports"}, std::chrono::seconds(30), env);
    const auto all =
        RunProgram("zorlw", {"ports", "--all", "--json"}, std::chrono::seconds(30), env);
    std::filesystem::remove(folder);
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(Has(none.err, "no serial port found (pseudo-terminals are listed with --all)"))
        << none.err;
    EXPECT_EQ(all.exitCode, 0);
    // Skips the five characters of "/dev/", since the JSON gives the name without them and the
    // path with them.
    const std::string pts = plug.loop->DevicePath().substr(5);  // "pts/7"
    EXPECT_TRUE(Has(all.out, "{\"name\":\"" + pts + "\",\"path\":\"/dev/" + pts +
                                 "\",\"by_id\":null,\"driver\":\"pty\","))
        << all.out;
}
#else
TEST(PortsE2eTest, TheComPortsTheTestMapped) {
    if (zore2e::ComA().empty()) {
        GTEST_SKIP() << "no COM pair: this test runs under scripts/with-com-pair";
    }
    const auto run = RunProgram("zorlw", {"ports", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const std::string& com : {zore2e::ComA(), zore2e::ComB()}) {
        // The path \\.\COM5 stands in JSON with each backslash doubled, as \\\\.\\COM5, and the
        // C++ literal doubles them once more.
        EXPECT_TRUE(
            Has(run.out, "{\"name\":\"" + com + "\",\"path\":\"\\\\\\\\.\\\\" + com + "\","))
            << com << " in\n"
            << run.out;
    }
}
#endif

}  // namespace
