// The tap between the real driver and the simulated controller, as a user runs it:
//
//   zorlw poll (the driver) -> line pair -> zorlw tap -> the simulator's line
//
// Natively the host's line pair is two pseudo-terminals joined by a relay, and the
// simulator answers on a pseudo-terminal of its own. In the Win32 build both are COM
// pairs of the Wine prefix (scripts/with-com-pair, twice): the driver opens
// ZOR_TEST_COM_A, the tap ZOR_TEST_COM_B and ZOR_TEST_COM_C, the simulator ZOR_TEST_COM_D.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/pty_pair.h"
#include "sim/simulator.h"
#include "tests/e2e/background_program.h"
#include "tests/e2e/run_program.h"

namespace {

using namespace std::chrono_literals;
using zore2e::BackgroundProgram;
using zore2e::RunProgram;
using zorsim::Fault;

#if defined(_WIN32)
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
#endif

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string Lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The value of a member in a line of JSON: a string's contents or a bare value. `key`
// may name a path of first members, as "reply\":{\"hex".
std::string Member(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const size_t at = json.find(k);
    if (at == std::string::npos) {
        return "";
    }
    size_t i = at + k.size();
    if (i < json.size() && json[i] == '"') {
        std::string out;
        for (++i; i < json.size() && json[i] != '"'; ++i) {
            if (json[i] == '\\' && i + 1 < json.size()) {
                out += json[i++];
            }
            out += json[i];
        }
        return out;
    }
    const size_t end = json.find_first_of(",}", i);
    return json.substr(i, end - i);
}

std::vector<std::string> Lines(const std::string& text, const std::string& with) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (Has(line, with)) {
            out.push_back(line);
        }
    }
    return out;
}

// The frame of a reply as sent, without bytes before its STX.
std::string FramePart(const std::string& sent) {
    const size_t stx = sent.find('\x02');
    return stx == std::string::npos ? sent : sent.substr(stx);
}

#if !defined(_WIN32)
// tshark's fields of each packet of a capture, decoded with the project's dissector.
std::string TsharkFields(const std::string& capture, const std::string& fields) {
    const std::string command = "tshark -X lua_script:" ZOR_SOURCE_DIR
                                "/contrib/wireshark/zorlw.lua -r " +
                                capture + " -T fields " + fields + " 2>/dev/null";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    if (p != nullptr) {
        pclose(p);
    }
    return out;
}
#endif

// The line of one test: the host's pair, and the simulator on the device side.
class TapLine {
  public:
    explicit TapLine(zorsim::Options options) {
#if defined(_WIN32)
        if (Env("ZOR_TEST_COM_D").empty()) {
            why_ =
                "no COM pairs: this test runs under scripts/with-com-pair twice, which names "
                "the ports in ZOR_TEST_COM_A to ZOR_TEST_COM_D";
            return;
        }
        hostPort_ = Env("ZOR_TEST_COM_A");
        tapHostSide_ = Env("ZOR_TEST_COM_B");
        tapDeviceSide_ = Env("ZOR_TEST_COM_C");
        options.device = Env("ZOR_TEST_COM_D");
#else
        if (!pair_.Ready()) {
            why_ = pair_.Why();
            return;
        }
        hostPort_ = pair_.Name(0);
        tapHostSide_ = pair_.Name(1);
#endif
        sim_ = std::make_unique<zorsim::Simulator>(options);
        std::string error;
        if (!sim_->Start(&error)) {
            why_ = "the simulator could not start: " + error;
            return;
        }
#if !defined(_WIN32)
        tapDeviceSide_ = sim_->PortName();
#endif
        ready_ = true;
    }
    bool Ready() const {
        return ready_;
    }
    const std::string& Why() const {
        return why_;
    }
    zorsim::Simulator& sim() {
        return *sim_;
    }
    const std::string& HostPort() const {
        return hostPort_;
    }
    const std::string& TapHostSide() const {
        return tapHostSide_;
    }
    const std::string& TapDeviceSide() const {
        return tapDeviceSide_;
    }

  private:
#if !defined(_WIN32)
    zorsim::PtyPair pair_;
#endif
    std::unique_ptr<zorsim::Simulator> sim_;
    std::string hostPort_, tapHostSide_, tapDeviceSide_;
    bool ready_ = false;
    std::string why_;
};

zorsim::Options SimOptions() {
    zorsim::Options o;
    o.baud = 9600;
    return o;
}

struct Session {
    zore2e::ProgramRun poll, tap;
    std::string logPath, capturePath;
};

class TapEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        line_ = std::make_unique<TapLine>(SimOptions());
        if (!line_->Ready()) {
            GTEST_SKIP() << line_->Why();
        }
        const std::string base = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        logPath_ = "tap_e2e_" + base + ".log";
        capturePath_ = "tap_e2e_" + base + ".pcap";
        std::remove(logPath_.c_str());
        std::remove(capturePath_.c_str());
    }
    void TearDown() override {
#if !defined(_WIN32)
        // Every capture the tap wrote reads whole in tshark (the Win32 build's writer is
        // checked by test_linetap_win32_capture).
        std::ifstream capture(capturePath_);
        if (capture.good() && std::system("command -v tshark >/dev/null 2>&1") == 0) {
            const std::string command = "tshark -r " + capturePath_ + " >/dev/null 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << "tshark cannot read " << capturePath_;
        }
#endif
        std::remove(logPath_.c_str());
        std::remove(capturePath_.c_str());
    }

    // The tap in the background, stopped by --count once it has seen `count` exchanges,
    // and one sweep of zorlw poll through it.
    Session Run(const std::vector<std::string>& tags, int count,
                const std::vector<std::string>& extraTapArgs = {}) {
        Session s;
        std::vector<std::string> tapArgs = {"tap",
                                            "--host-side",
                                            line_->TapHostSide(),
                                            "--device-side",
                                            line_->TapDeviceSide(),
                                            "--baud",
                                            "9600",
                                            "--json",
                                            "--pcap",
                                            capturePath_,
                                            "--host-timeout",
                                            "1000"};
        if (count > 0) {
            tapArgs.push_back("--count");
            tapArgs.push_back(std::to_string(count));
        }
        tapArgs.insert(tapArgs.end(), extraTapArgs.begin(), extraTapArgs.end());
        BackgroundProgram tap("zorlw", tapArgs);
        EXPECT_TRUE(tap.Started());
        EXPECT_TRUE(tap.WaitForError("zorlw: tap: forwarding", 30s));
        std::vector<std::string> pollArgs = {"poll"};
        pollArgs.insert(pollArgs.end(), tags.begin(), tags.end());
        for (const char* a :
             {"--baud", "9600", "--sweeps", "1", "--json", "--log-level", "trace", "--log-file"}) {
            pollArgs.push_back(a);
        }
        pollArgs.push_back(logPath_);
        pollArgs.push_back("--port");
        pollArgs.push_back(line_->HostPort());
        s.poll = RunProgram("zorlw", pollArgs, 60s);
        if (count <= 0) {
            line_->sim().WaitForReplies(line_->sim().ExchangeCount(), 5s);
            std::this_thread::sleep_for(200ms);  // the last reply's way through the tap
            EXPECT_TRUE(tap.Terminate());
        }
        s.tap = tap.Wait(30s);
        s.logPath = logPath_;
        s.capturePath = capturePath_;
        return s;
    }

    std::unique_ptr<TapLine> line_;
    std::string logPath_, capturePath_;
};

// The tap's exchanges are the simulator's, request for request and reply for reply, and
// their values are the poll's readings.
TEST_F(TapEndToEnd, ExchangesEqualTheSimulatorsLogAndThePollsReadings) {
    const std::vector<std::string> tags = {"151", "152", "155", "181", "286", "353"};
    const Session s = Run(tags, static_cast<int>(tags.size()));
    ASSERT_EQ(s.poll.exitCode, 0) << s.poll.err;
    ASSERT_EQ(s.tap.exitCode, 0) << s.tap.err;
    const auto exchanges = Lines(s.tap.out, "\"type\":\"exchange\"");
    const auto log = line_->sim().Exchanges();
    ASSERT_EQ(exchanges.size(), tags.size()) << s.tap.out;
    ASSERT_EQ(log.size(), tags.size());
    const auto readings = Lines(s.poll.out, "\"sweep\":");
    ASSERT_EQ(readings.size(), tags.size()) << s.poll.out;
    for (size_t i = 0; i < tags.size(); ++i) {
        const std::string& x = exchanges[i];
        EXPECT_EQ(Member(x, "request\":{\"hex"), Lower(zorsim::Hex(log[i].request))) << x;
        EXPECT_EQ(Member(x, "reply\":{\"hex"), Lower(zorsim::Hex(log[i].sent))) << x;
        EXPECT_EQ(Member(x, "tag"), tags[i]);
        EXPECT_EQ(Member(readings[i], "tag"), tags[i]);
        EXPECT_EQ(Member(readings[i], "result"), "0");
        // The poll prints the float the driver stored, the tap the float it reads: the same.
        EXPECT_EQ(Member(x, "value"), Member(readings[i], "value")) << x << "\n" << readings[i];
        EXPECT_EQ(Member(x, "text"), log[i].valueText);
    }
    EXPECT_TRUE(Lines(s.tap.out, "\"type\":\"anomaly\"").empty()) << s.tap.out;
    const auto summary = Lines(s.tap.out, "\"type\":\"summary\"");
    ASSERT_EQ(summary.size(), 1u) << s.tap.out;
    EXPECT_EQ(Member(summary[0], "exchanges"), "6");

#if !defined(_WIN32)
    // Debian's tshark with the project's dissector reads the same exchanges from the capture.
    const std::string fields = TsharkFields(s.capturePath,
                                            "-e zorlw.direction -e zorlw.tag -e zorlw.value_text "
                                            "-e zorlw.checksum.status");
    const auto packets = Lines(fields, "\t");
    ASSERT_EQ(packets.size(), 2 * tags.size()) << fields;
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(packets[2 * i], "0\t" + tags[i] + "\t\tgood");
        EXPECT_EQ(packets[2 * i + 1], "1\t\t" + Member(exchanges[i], "text") + "\tgood");
    }
#endif
}

// Under the simulator's faults the tap names each anomaly; the late reply is named with
// the request the host takes it for.
TEST_F(TapEndToEnd, NamesEachFaultsAnomaly) {
    zorsim::FeederSettings settings = line_->sim().Settings(1);
    settings.feedRateSetpoint = 12.99f;  // "12.99" sums to 0x103: its checksum byte is ETX
    line_->sim().SetSettings(1, settings);
    // 151: noise, then its repeat is answered; 153: a wrong checksum; 155: in pieces;
    // 181: the checksum byte 0x03; 152: late, taken for the answer to its repeat.
    line_->sim().QueueFaults({Fault::kNoise, Fault::kNone, Fault::kBadChecksum, Fault::kPieces,
                              Fault::kNone, Fault::kLate, Fault::kNone});
    const Session s = Run({"151", "153", "155", "181", "152"}, 7);
    ASSERT_EQ(s.tap.exitCode, 0) << s.tap.err;
    const auto exchanges = Lines(s.tap.out, "\"type\":\"exchange\"");
    const auto log = line_->sim().Exchanges();
    ASSERT_EQ(exchanges.size(), 7u) << s.tap.out;
    ASSERT_EQ(log.size(), 7u);
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(Member(exchanges[i], "request\":{\"hex"), Lower(zorsim::Hex(log[i].request)));
        EXPECT_EQ(Member(exchanges[i], "reply\":{\"hex"),
                  Lower(zorsim::Hex(FramePart(log[i].sent))))
            << exchanges[i];
    }
    const auto anomalies = Lines(s.tap.out, "\"type\":\"anomaly\"");
    std::vector<std::string> names;
    for (const auto& a : anomalies) {
        names.push_back(Member(a, "anomaly"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"bytes-before-stx", "bad-checksum",
                                               "checksum-is-etx", "late-reply"}))
        << s.tap.out;
    ASSERT_EQ(anomalies.size(), 4u);
    EXPECT_EQ(Member(anomalies[1], "request"), "3");
    EXPECT_EQ(Member(anomalies[2], "request"), "5");
    EXPECT_EQ(Member(anomalies[3], "request"), "6");
    EXPECT_EQ(Member(anomalies[3], "mistaken_for"), "7");
    EXPECT_EQ(Member(anomalies[3], "mistaken_tag"), "152");
    EXPECT_GT(std::stod(Member(anomalies[3], "response_ms")), 1000.0);
    EXPECT_EQ(Member(exchanges[4], "value"), "12.99");
    EXPECT_GE(std::stod(Member(exchanges[3], "response_ms")), 20.0) << "the pieces' gaps";

    // What the host took: 181 read through its checksum ETX, and 152 read the late reply
    // that the tap paired with the first request.
    const auto readings = Lines(s.poll.out, "\"sweep\":");
    ASSERT_EQ(readings.size(), 5u) << s.poll.out;
    EXPECT_EQ(Member(readings[0], "result"), "0");
    EXPECT_EQ(Member(readings[1], "result"), "1");
    EXPECT_EQ(Member(readings[3], "value"), "12.99");
    EXPECT_EQ(Member(readings[4], "value"), Member(exchanges[5], "value"));
}

// The driver's failure kinds of the simulator's faults; "" for a reply it accepts.
std::string FailureOf(Fault fault) {
    switch (fault) {
        case Fault::kSilence:
            return "no_reply";
        case Fault::kWrongFirstByte:
            return "bad_first_byte";
        case Fault::kTruncated:
            return "incomplete_reply";
        case Fault::kBadChecksum:
            return "bad_checksum";
        default:
            return "";
    }
}

// The driver's log, read back, shows what it can carry of a run whose exchanges are known:
// each read is a call, its attempts with their failures and pauses, the bytes a cut reply
// held, and the poll's result follows from the call's last attempt.
TEST_F(TapEndToEnd, TraceOfALogWhoseExchangesAreKnown) {
    // 151: silence, then answered; 152: not STX, then answered; 153: cut short, then
    // answered; 155: a wrong checksum, which the driver does not retry.
    line_->sim().QueueFaults({Fault::kSilence, Fault::kNone, Fault::kWrongFirstByte, Fault::kNone,
                              Fault::kTruncated, Fault::kNone, Fault::kBadChecksum});
    const std::vector<std::string> tags = {"151", "152", "153", "155"};
    const Session s = Run(tags, 7);
    EXPECT_EQ(s.poll.exitCode, 1) << "the poll's exit for a failed reading\n" << s.poll.err;
    const auto log = line_->sim().Exchanges();
    ASSERT_EQ(log.size(), 7u);
    const zore2e::ProgramRun trace = RunProgram("zorlw", {"trace", s.logPath, "--json"});
    ASSERT_EQ(trace.exitCode, 0) << trace.err;
    const auto traced = Lines(trace.out, "\"type\":\"exchange\"");
    ASSERT_EQ(traced.size(), log.size()) << trace.out;
    const auto readings = Lines(s.poll.out, "\"sweep\":");
    ASSERT_EQ(readings.size(), tags.size()) << s.poll.out;
    size_t call = 0;
    int attempt = 1;
    for (size_t i = 0; i < log.size(); ++i) {
        const std::string& x = traced[i];
        const std::string failure = FailureOf(log[i].fault);
        const bool retried = failure != "" && failure != "bad_checksum";
        EXPECT_EQ(Member(x, "function"), "SingleRead") << x;
        EXPECT_EQ(Member(x, "attempt"), std::to_string(attempt)) << x;
        EXPECT_EQ(Member(x, "failure"), failure.empty() ? "null" : failure) << x;
        EXPECT_EQ(Member(x, "pause_ms"), retried ? "50" : "") << x;
        EXPECT_EQ(Member(x, "received_hex"),
                  log[i].fault == Fault::kTruncated ? Lower(zorsim::Hex(log[i].sent)) : "")
            << x;
        EXPECT_EQ(log[i].tag, tags[call]);
        if (i > 0) {
            EXPECT_EQ(Member(x, "call") == Member(traced[i - 1], "call"), attempt > 1) << x;
        }
        if (retried) {
            ++attempt;
            continue;
        }
        EXPECT_EQ(Member(readings[call], "tag"), tags[call]);
        EXPECT_EQ(Member(readings[call], "result"), failure.empty() ? "0" : "1") << readings[call];
        ++call;
        attempt = 1;
    }
    EXPECT_EQ(call, tags.size());
    EXPECT_EQ(Member(Lines(trace.out, "\"type\":\"summary\"").at(0), "skipped"), "0") << trace.out;
}

TEST_F(TapEndToEnd, RefusesTheSamePortOnBothSidesAndNamesASideThatWillNotOpen) {
    const zore2e::ProgramRun same = RunProgram("zorlw", {"tap", "--host-side", line_->TapHostSide(),
                                                         "--device-side", line_->TapHostSide()});
    EXPECT_EQ(same.exitCode, 64);
    EXPECT_TRUE(Has(same.err, "--host-side and --device-side are the same port")) << same.err;
#if defined(_WIN32)
    const std::string missing = "COM99";
#else
    const std::string missing = "ttyNOSUCH9";
#endif
    const zore2e::ProgramRun gone =
        RunProgram("zorlw", {"tap", "--host-side", line_->TapHostSide(), "--device-side", missing});
    EXPECT_EQ(gone.exitCode, 2);
    EXPECT_TRUE(Has(gone.err, "cannot open the device side (--device-side")) << gone.err;
    EXPECT_TRUE(Has(gone.err, "does not exist")) << gone.err;
    EXPECT_TRUE(Has(gone.err, missing + ": it did not open)")) << gone.err;
    EXPECT_FALSE(Has(gone.err, "result ")) << "the serial layer's number is no word for a user";
    const zore2e::ProgramRun quiet = RunProgram(
        "zorlw", {"tap", "--host-side", line_->TapHostSide(), "--device-side", missing, "--quiet"});
    EXPECT_EQ(quiet.exitCode, 64);
    EXPECT_TRUE(Has(quiet.err, "--quiet prints nothing: give --pcap FILE")) << quiet.err;
}

#if !defined(_WIN32)

// SIGTERM (as Ctrl-C) stops the tap: both ports closed, the capture flushed, a summary.
TEST_F(TapEndToEnd, SigtermPrintsTheSummaryAndFlushesTheCapture) {
    const Session s = Run({"151", "152"}, 0, {"--quiet"});
    EXPECT_EQ(s.poll.exitCode, 0) << s.poll.err;
    EXPECT_EQ(s.tap.exitCode, 0) << s.tap.err;
    EXPECT_EQ(s.tap.out, "") << "--quiet prints no exchange";
    EXPECT_TRUE(Has(s.tap.err, "exchanges: 2 (2 answered, 0 without reply)")) << s.tap.err;
    EXPECT_TRUE(Has(s.tap.err, "response ms: min ")) << s.tap.err;
    std::ifstream in(s.capturePath, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The header and four packets: two requests of 6 bytes, two replies, each with the
    // 16-byte record header and the direction byte.
    EXPECT_GE(bytes.str().size(), 24u + 4 * 17u + 6 + 6);
    // The port is free again: the driver opens it for itself.
    const zore2e::ProgramRun read =
        RunProgram("zorlw", {"read", "151", "--port", line_->TapDeviceSide(), "--baud", "9600"});
    EXPECT_EQ(read.exitCode, 0) << read.err;
}

// A side that vanishes mid-tap is reported, and the tap exits 2 with its capture whole;
// without a capture the message speaks of none.
TEST_F(TapEndToEnd, AVanishingDeviceSideEndsTheTapWithTwo) {
    {
        BackgroundProgram tap("zorlw", {"tap", "--host-side", line_->TapHostSide(), "--device-side",
                                        line_->TapDeviceSide()});
        ASSERT_TRUE(tap.WaitForError("zorlw: tap: forwarding", 30s));
        line_->sim().Vanish();
        const zore2e::ProgramRun run = tap.Wait(30s);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_TRUE(Has(run.err, "went away")) << run.err;
        EXPECT_FALSE(Has(run.err, "capture")) << run.err;
    }
    line_ = std::make_unique<TapLine>(SimOptions());
    ASSERT_TRUE(line_->Ready()) << line_->Why();
    BackgroundProgram tap("zorlw", {"tap", "--host-side", line_->TapHostSide(), "--device-side",
                                    line_->TapDeviceSide(), "--pcap", capturePath_});
    ASSERT_TRUE(tap.WaitForError("zorlw: tap: forwarding", 30s));
    const zore2e::ProgramRun read =
        RunProgram("zorlw", {"read", "151", "--port", line_->HostPort()});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    line_->sim().Vanish();
    const zore2e::ProgramRun run = tap.Wait(30s);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(Has(run.err, "the device side (" + line_->TapDeviceSide() + ") went away"))
        << run.err;
    EXPECT_TRUE(Has(run.err, "the capture holds everything up to then")) << run.err;
    EXPECT_TRUE(Has(run.out, "exchanges: 1 (1 answered")) << run.out;
    if (std::system("command -v tshark >/dev/null 2>&1") == 0) {
        const std::string out = TsharkFields(capturePath_, "-e frame.len");
        EXPECT_EQ(out.substr(0, 2), "7\n") << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    }
}

#endif

}  // namespace
