// The walk of `zorlw scan` over the scripted port: the driver's own ClosePort, Init and
// SingleRead at each setting, against a controller that answers only at its framing. A
// pseudo-terminal carries no parity or data bits; here every framing reaches the port's
// settings as the Win32 calls set them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry/slots.h"
#include "programs/zorlw/exit_codes.h"
#include "programs/zorlw/line_options.h"
#include "programs/zorlw/scan.h"
#include "serial/lifecycle.h"
#include "tests/serial/fake_serial.h"
#include "tests/support/recording_host.h"
#include "transactions/transactions.h"

namespace {

using zortest::FakeSerial;

// The literal is split because a hex escape takes in every hex digit after it: joined up,
// "\x02186" would be one escape. The length is given so that the string holds exactly six bytes,
// the size by which the test below steps through what was written.
const std::string kRead186 = std::string(
    "\x02"
    "186\x9F\x03",
    6);
// Split after the first byte for the same reason: the digit 3 would otherwise run into the escape.
const std::string kReply3 = std::string(
    "\x02"
    "3"
    "\x33\x03",
    4);
// One timeout serves both sides: RunScan and ScanBoundMs get it in milliseconds, Init gets 100 /
// 10 = 10. Keep it a multiple of ten, or the division would give the port a shorter timeout than
// the one the bound is worked out from.
constexpr uint32_t kTimeoutMs = 100;

// The scripted port with a controller behind it at one line; the scan's probe on it.
class ScriptedController {
  public:
    explicit ScriptedController(LineParams controller) : controller_(controller) {}

    // Runs one setting through close, open and read. The port stays open on return, and the next
    // call closes it first, so a walk over the plan reuses one instance area.
    zorlw::Probe Try(const LineParams& line) {
        zorlw::Probe p;
        RequestBlock request{&area_, 0, {}, nullptr};
        // Zero until an Init has opened the port, so the first setting skips the close.
        if (area_.port != 0) {
            request.function = ZOR_FN_CLOSE_PORT;
            zor::ClosePort(fake, &request);
        }
        InitBlock init{};
        std::strcpy(init.portName, "COM7");
        init.openFlag = 1;
        init.timeout = kTimeoutMs / 10;
        init.line = line;
        request.function = ZOR_FN_INIT;
        request.params = &init;
        p.opened = zor::Init(fake, &request) == zor::HostResult::kOk;
        // Without a port there is nothing to read: the probe goes back with its cause and no write
        // is made.
        if (!p.opened) {
            p.why = "the port would not open";
            return p;
        }
        // Compares what reached the port, not the line passed in, so a framing that Init
        // translated wrongly gets no answer.
        const zor::LineState& s = fake.AppliedLineState();
        if (s.baudRate == controller_.baudRate && s.byteSize == controller_.dataBits &&
            s.parity == controller_.parity && s.stopBits == controller_.stopBits) {
            // Queued before the read, and only when all four settings agree; otherwise SingleRead
            // finds nothing and runs into its timeout.
            fake.QueueReply(kReply3);
        }
        ValueArea value{};
        IoBlock io{};
        io.address = "186";
        io.dataType = ZOR_TYPE_UNSIGNED16;
        io.value = &value;
        request.function = ZOR_FN_SINGLE_READ;
        request.params = &io;
        // The port's own clock and its running count of writes are sampled after the open, so the
        // differences below cover this read alone.
        const uint64_t before = fake.Now();
        const size_t writes = fake.Count(FakeSerial::Op::Write);
        p.result = static_cast<int32_t>(zor::SingleRead(fake, &request));
        p.ms = static_cast<double>(fake.Now() - before);
        p.attempts = static_cast<int>(fake.Count(FakeSerial::Op::Write) - writes);
        // Silence is the one failure this controller is set up to produce, so any result but
        // ZOR_OK is reported as no reply.
        p.failure =
            p.result == ZOR_OK ? zorhealth::FailureKind::kNone : zorhealth::FailureKind::kNoReply;
        p.value = p.result == ZOR_OK ? std::to_string(value.asUnsigned16.value) : "";
        return p;
    }

    // Public so that the tests can mark the port missing and look at its writes, opens and clock.
    FakeSerial fake;

  private:
    LineParams controller_;
    // Kept across calls to Try, since the close has to find the port that the Init before it
    // opened.
    InstanceArea area_{};
};

struct Scanned {
    int rc = -1;
    std::string out;
};

// RunScan prints to a FILE*, so its output goes to a temporary file that is read back whole and
// vanishes when closed.
Scanned Scan(const zorlw::ScanOptions& o, const std::vector<LineParams>& plan,
             const zorlw::Prober& probe) {
    std::FILE* f = std::tmpfile();
    Scanned s;
    s.rc = zorlw::RunScan(o, plan, kTimeoutMs, probe, f);
    // A stream must be repositioned between writing and reading; this also returns to the start of
    // the output.
    std::rewind(f);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        s.out.append(buf, n);
    }
    std::fclose(f);
    return s;
}

// Counts overlapping matches too, as the search resumes one character on: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Default options plan each driver rate with each framing. EXPECT is used because an ASSERT cannot
// return from a function that yields a value.
std::vector<LineParams> FullPlan() {
    std::vector<LineParams> plan;
    std::string error;
    EXPECT_TRUE(zorlw::PlanScan(zorlw::ScanOptions{}, &plan, &error)) << error;
    return plan;
}

TEST(ScanTest, FindsTheControllersFramingAndOnlyIt) {
    const std::vector<LineParams> plan = FullPlan();
    for (const char* framing : {"8N1", "8E1", "8O1", "7E1", "7O1", "8N2"}) {
        SCOPED_TRACE(framing);
        const zorlw::Framing& f = *std::find_if(
            zorlw::ScanFramings().begin(), zorlw::ScanFramings().end(),
            [&](const zorlw::Framing& k) { return std::strcmp(k.name, framing) == 0; });
        const LineParams at{9600, f.dataBits, f.stopBits, f.parity};
        zortest::ResetHost();
        ScriptedController controller(at);
        zorlw::ScanOptions o;
        // Keeps the walk going past the answer, so that the settings after it are shown to stay
        // silent as well.
        o.all = true;
        o.json = true;
        const Scanned s =
            Scan(o, plan, [&](const LineParams& line) { return controller.Try(line); });
        EXPECT_EQ(s.rc, zorlw::kExitOk);
        EXPECT_NE(s.out.find("\"answered\":[{\"baud\":9600,\"framing\":\"" + std::string(framing) +
                             "\"}]"),
                  std::string::npos)
            << s.out;
        // The "answered" key also names the summary list, so the count is of the value true, which
        // must occur for one setting only.
        EXPECT_EQ(Count(s.out, "\"answered\":true"), 1u) << s.out;
        // Only reads of the one tag went out, at every setting.
        const std::string& written = controller.fake.Written();
        // A whole number of frames first, so that the steps of six bytes below stay aligned.
        ASSERT_EQ(written.size() % kRead186.size(), 0u);
        for (size_t at = 0; at < written.size(); at += kRead186.size()) {
            ASSERT_EQ(written.substr(at, kRead186.size()), kRead186) << "at byte " << at;
        }
        // The walk kept within the bound it printed, by the port's own clock.
        EXPECT_LE(controller.fake.Now(), zorlw::ScanBoundMs(plan, kTimeoutMs));
        EXPECT_NE(
            s.out.find("\"bound_ms\":" + std::to_string(zorlw::ScanBoundMs(plan, kTimeoutMs))),
            std::string::npos);
    }
}

TEST(ScanTest, StopsAtTheFirstAnswerAndSaysHowToOpenIt) {
    const std::vector<LineParams> plan = FullPlan();
    zortest::ResetHost();
    // Baud rate, data bits, stop bits, parity: stop bits 0 is one stop bit and parity 2 is even,
    // hence the 7E1 expected below.
    ScriptedController controller({2400, 7, 0, 2});
    const Scanned s = Scan({}, plan, [&](const LineParams& line) { return controller.Try(line); });
    EXPECT_EQ(s.rc, zorlw::kExitOk);
    EXPECT_NE(s.out.find("  2400 7E1  answered in "), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("found: 2400 7E1 (--baud 2400 --data-bits 7 --parity even "
                         "--stop-bits 1)"),
              std::string::npos)
        << s.out;
    EXPECT_EQ(s.out.find("2400 7O1"), std::string::npos) << "tried past the answer:\n" << s.out;
    // All lines but three must be silent settings; the answer and the "found" line are among the
    // three.
    EXPECT_EQ(Count(s.out, "no reply"), Count(s.out, "\n") - 3) << s.out;
}

TEST(ScanTest, NothingAnsweringOrNoPortIsACommunicationFailureWithItsCause) {
    std::vector<LineParams> plan;
    std::string error;
    zorlw::ScanOptions o;
    o.port = "COM7";
    // Two rates with the six default framings make the 12 settings named in the message.
    o.bauds = {9600, 4800};
    ASSERT_TRUE(zorlw::PlanScan(o, &plan, &error)) << error;
    zortest::ResetHost();
    // 1200 baud is not in the plan, so no setting can match.
    ScriptedController silent({1200, 8, 0, 0});
    testing::internal::CaptureStderr();
    Scanned s = Scan(o, plan, [&](const LineParams& line) { return silent.Try(line); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.rc, zorlw::kExitComm);
    EXPECT_NE(err.find("no answer to a read of 186 at any of the 12 settings tried: check the "
                       "cable"),
              std::string::npos)
        << err;

    ScriptedController missing({9600, 8, 0, 0});
    // Set before the first Try, so the very first open fails even though the plan holds this
    // controller's line.
    missing.fake.SetMissing("COM7");
    testing::internal::CaptureStderr();
    s = Scan(o, plan, [&](const LineParams& line) { return missing.Try(line); });
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.rc, zorlw::kExitComm);
    EXPECT_NE(err.find("scan COM7: the port would not open"), std::string::npos) << err;
    // A port that will not open is no matter of framing, so the scan must end after one attempt
    // instead of making twelve.
    EXPECT_EQ(missing.fake.Count(FakeSerial::Op::Open), 1u) << "went on past a missing port";
}

TEST(ScanTest, PlanIsEachRateFastestFirstTimesEachFraming) {
    std::vector<LineParams> plan;
    std::string error;
    zorlw::ScanOptions o;
    // The repeated 2400 and 8N2 must be dropped, leaving 2 x 2 = 4 settings. Rates are sorted
    // downwards, while framings keep the order given.
    o.bauds = {2400, 9600, 2400};
    o.framings = {"8N2", "7E1", "8N2"};
    ASSERT_TRUE(zorlw::PlanScan(o, &plan, &error)) << error;
    // Must hold before the loop, which indexes the four entries of want by the plan's size.
    ASSERT_EQ(plan.size(), 4u);
    const char* want[] = {"9600 8N2", "9600 7E1", "2400 8N2", "2400 7E1"};
    for (size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(std::to_string(plan[i].baudRate) + " " + zorlw::FramingName(plan[i]), want[i]);
    }

    const std::vector<LineParams> full = FullPlan();
    const std::vector<uint32_t> rates = zorlw::DriverRates();
    ASSERT_EQ(full.size(), rates.size() * zorlw::ScanFramings().size());
    EXPECT_EQ(full.back().baudRate, rates.back());
    for (size_t i = 1; i < rates.size(); ++i) {
        // Strictly falling, which rules out duplicates as well as a wrong order.
        EXPECT_GT(rates[i - 1], rates[i]);
        EXPECT_LE(rates[i - 1], UINT16_MAX) << "the driver's baud field is 16 bits";
    }

    // One refused option and the words its error must begin with; an empty list leaves that option
    // at its default.
    struct Bad {
        std::vector<int> bauds;
        std::vector<std::string> framings;
        const char* says;
    };
    const Bad bad[] = {
        {{}, {"9N1"}, "--framing 9N1: not a framing the scan tries; give one of 8N1, 8E1"},
        {{115200}, {}, "--baud 115200: the driver's baud rate field is 16 bits wide"},
    };
    for (const Bad& b : bad) {
        zorlw::ScanOptions wrong;
        wrong.bauds = b.bauds;
        wrong.framings = b.framings;
        EXPECT_FALSE(zorlw::PlanScan(wrong, &plan, &error));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(error.rfind(b.says, 0), 0u) << error;
    }
}

}  // namespace
