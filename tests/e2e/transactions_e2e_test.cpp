// The driver's reads and writes end to end: the real driver library, loaded like a host
// loads it and called only through ZorMain, against the simulated controller on a real
// line. What went over the line is checked in the simulator's exchange log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driverhost/value.h"
#include "sim/frames.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using zordriverhost::AsFloat;
using zordriverhost::AsUnsigned16;
using zordriverhost::FloatValue;
using zordriverhost::Unsigned16Value;
using zore2e::Driver;
using zore2e::Ms;
using zorsim::Exchange;
using zorsim::Fault;

// 100 ms per byte: short, and still far above a reply's time on the line.
constexpr int32_t kTimeoutUnits = 10;
constexpr double kTimeoutMs = 100;
constexpr double kPauseMs = 50;
// What a lower bound on a gap may lose: the simulator dates requests on its side of the
// line, after its thread woke and, on a COM pair, after the relay between the two ends.
// Without the pause or the timeout a gap would be short by 50 ms or more.
constexpr double kClockSlackMs = 15;
constexpr int kBaud = 9600;

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(Driver::Load(&error)) << error;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("e2e_") + info->test_suite_name() + "_" + info->name();
        for (char& c : name) {
            c = (c == '/' ? '_' : c);
        }
        Driver::StartLog(name + ".log");
        zorsim::Options o;
        o.baud = kBaud;
        // A vanished device stays away until the test brings it back.
        o.vanishFor = std::chrono::milliseconds::max();
        line_ = std::make_unique<zore2e::Line>(o);
        std::string why;
        if (!line_->Start(&why)) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(driver_.Init(line_->DriverPort(), kTimeoutUnits, kBaud), ZOR_OK)
            << "the driver cannot open " << line_->DriverPort();
    }

    zorsim::Simulator& sim() { return line_->sim(); }

    // Every request the simulator has seen; the driver's calls are synchronous, so after
    // one returns nothing of it is still on its way.
    std::vector<Exchange> Requests() { return sim().Exchanges(); }

    // The same once the simulator has finished writing every reply: the driver returns
    // on a reply's ETX, the simulator counts the bytes a moment after.
    std::vector<Exchange> RequestsAnswered() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            std::vector<Exchange> all = Requests();
            bool done = true;
            for (const Exchange& x : all) {
                done = done && x.written == x.sent.size();
            }
            if (done || std::chrono::steady_clock::now() > deadline) {
                return all;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // A clean read that must be the very next request on the line, alone.
    void ExpectCleanLine(size_t requestsBefore) {
        const uint64_t ignored = sim().GetCounters().ignoredBytes;
        ValueArea v{};
        EXPECT_EQ(driver_.Read("181", ZOR_TYPE_FLOAT, &v), ZOR_OK);
        std::vector<Exchange> all = Requests();
        ASSERT_EQ(all.size(), requestsBefore + 1) << "the driver sent more than asked";
        EXPECT_EQ(all.back().request, zorsim::ReadRequest("181"));
        EXPECT_EQ(sim().GetCounters().ignoredBytes, ignored);
    }

    std::unique_ptr<zore2e::Line> line_;
    Driver driver_;
};

struct FaultCase {
    const char* name;
    bool write;
    const char* tag;
    uint32_t kindOrType;  // write: the TagKind; read: the data type
    float value;          // what a write of a float writes
    std::vector<Fault> faults;
    int32_t result;
    size_t requests;
    // Texts the host's log must hold, and how often.
    std::vector<std::pair<std::string, size_t>> logged;
    // Least time between two requests, and from the last request to the call's return.
    double gapMs = 0;
    double afterLastMs = 0;
    int applied = -1;  // for writes: whether the last request changed the model
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

const char* const kNoFirst = "ZORLW: Failed to read first character from PLC.";
const char* const kNotStx = "ZORLW: Failed - first character isn't STX.";

const FaultCase kFaultCases[] = {
    {"ReadDecodedAtTheFirstAttempt",
     false,
     "181",
     ZOR_TYPE_FLOAT,
     0,
     {},
     ZOR_OK,
     1,
     {{"ZORLW: Failed to read reply from PLC,GAS:181.", 0}, {kNoFirst, 0}}},
    {"SilentControllerFiveRequestsFivePauses",
     false,
     "151",
     ZOR_TYPE_FLOAT,
     0,
     {Fault::kSilence, Fault::kSilence, Fault::kSilence, Fault::kSilence, Fault::kSilence},
     ZOR_COMM_FAIL,
     5,
     {{kNoFirst, 5}, {"ZORLW: Failed to read reply from PLC,GAS:151.", 1}},
     kTimeoutMs + kPauseMs,
     kTimeoutMs + kPauseMs},
    {"FourBadFirstBytesThenAGoodReply",
     false,
     "152",
     ZOR_TYPE_FLOAT,
     0,
     {Fault::kWrongFirstByte, Fault::kWrongFirstByte, Fault::kWrongFirstByte,
      Fault::kWrongFirstByte, Fault::kNone},
     ZOR_OK,
     5,
     {{kNotStx, 4}},
     kPauseMs},
    {"NoiseBeforeStxIsDrained",
     false,
     "155",
     ZOR_TYPE_UNSIGNED16,
     0,
     {Fault::kNoise},
     ZOR_OK,
     2,
     {{kNotStx, 1}},
     kPauseMs},
    {"ReplyInPieces", false, "156", ZOR_TYPE_FLOAT, 0, {Fault::kPieces}, ZOR_OK, 1, {}},
    {"WrongChecksumRefusedAtOnce",
     false,
     "153",
     ZOR_TYPE_FLOAT,
     0,
     {Fault::kBadChecksum},
     ZOR_REFUSED,
     1,
     {{"ZORLW: Wrong Check sum.", 1}, {"ZORLW: Failed to read reply from PLC,GAS:153.", 0}}},
    {"BangToAReadAfterOneAttempt",
     false,
     "154",
     ZOR_TYPE_FLOAT,
     0,
     {Fault::kBang},
     ZOR_REFUSED,
     1,
     {{"ZORLW: Wrong sent message to PLC.", 1}}},
    {"WriteToAReadOnlyTagSendsNothing",
     true,
     "151",
     ZOR_KIND_READ_ONLY,
     12.5f,
     {},
     ZOR_REFUSED,
     0,
     {{"ZORLW:Error try to operate SingleWrite() on read GAS: 151", 1}}},
    {"AckWithAWrongChecksumIsAccepted",
     true,
     "101",
     ZOR_KIND_WRITE_FLOAT,
     55.5f,
     {Fault::kBadChecksum},
     ZOR_OK,
     1,
     {},
     0,
     0,
     1},
    {"BangToAWriteIsARefusal",
     true,
     "103",
     ZOR_KIND_WRITE_FLOAT,
     15.5f,
     {Fault::kBang},
     ZOR_REFUSED,
     1,
     {{"ZORLW : Fail on writing to PLC,GAS:103.", 1}},
     0,
     0,
     0},
    {"WriteWithFiveTruncatedReplies",
     true,
     "102",
     ZOR_KIND_WRITE_FLOAT,
     70.5f,
     {Fault::kTruncated, Fault::kTruncated, Fault::kTruncated, Fault::kTruncated,
      Fault::kTruncated},
     ZOR_REFUSED,
     5,
     {{"ZORLW: Could not find end of message!", 5}, {"ZORLW: Failed to read reply from PLC", 1}},
     kPauseMs},
};

class FaultCases : public EndToEnd, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultCases, ResultRequestsAndMessages) {
    const FaultCase& c = GetParam();
    sim().QueueFaults(c.faults);
    ValueArea value = c.write ? FloatValue(c.value) : ValueArea{};
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = c.write ? driver_.Write(c.tag, c.kindOrType, &value)
                                   : driver_.Read(c.tag, c.kindOrType, &value);
    const auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(result, c.result);

    const std::vector<Exchange> all = RequestsAnswered();
    ASSERT_EQ(all.size(), c.requests);
    // The simulator dates a request by when its last byte would be on a real line, from
    // when its thread saw the first: the driver's waits began up to a request's line time
    // earlier.
    const double lineMs =
        all.empty() ? 0.0
                    : std::chrono::duration<double, std::milli>(zorsim::ByteTime(kBaud)).count() *
                          static_cast<double>(all.front().request.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].tag, c.tag) << "request " << i;
        EXPECT_EQ(all[i].written, all[i].sent.size()) << "request " << i << " answered in full";
        if (i > 0) {
            EXPECT_GE(Ms(all[i - 1].received, all[i].received), c.gapMs - lineMs - kClockSlackMs)
                << "between requests " << i - 1 << " and " << i;
        }
    }
    if (!all.empty()) {
        EXPECT_GE(Ms(all.back().received, end), c.afterLastMs - lineMs - kClockSlackMs);
    }
    EXPECT_LT(Ms(start, end), 10000.0) << "the call must end";
    for (const auto& [text, times] : c.logged) {
        EXPECT_EQ(Driver::CountLogged(text), times) << text;
    }
    if (!c.write && c.result == ZOR_OK) {
        // What the controller said is what the host got.
        const std::string& text = all.back().valueText;
        if (c.kindOrType == ZOR_TYPE_FLOAT) {
            EXPECT_EQ(AsFloat(value), std::strtof(text.c_str(), nullptr)) << text;
        } else {
            EXPECT_EQ(AsUnsigned16(value), std::strtoul(text.c_str(), nullptr, 10)) << text;
        }
    }
    if (c.applied >= 0) {
        EXPECT_EQ(all.back().applied, c.applied == 1);
    }
    ExpectCleanLine(c.requests);
}

INSTANTIATE_TEST_SUITE_P(Simulator, FaultCases, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(EndToEnd, CommandSendsTheSameSixBytesWhateverTheValueAreaHolds) {
    const double fedBefore = sim().Measure(2).amountFed;
    ASSERT_GT(fedBefore, 0.5);
    ValueArea values[3] = {ValueArea{}, FloatValue(12.5f), ValueArea{}};
    std::memset(values[2].bytes, 0xFF, sizeof values[2].bytes);
    for (ValueArea& v : values) {
        EXPECT_EQ(driver_.Write("207", ZOR_KIND_COMMAND, &v), ZOR_OK);
    }
    const std::vector<Exchange> all = Requests();
    ASSERT_EQ(all.size(), 3u);
    for (const Exchange& x : all) {
        EXPECT_EQ(zorsim::Hex(x.request), zorsim::Hex(zorsim::ReadRequest("207")));
        EXPECT_EQ(x.kind, zorsim::RequestKind::kCommand);
        EXPECT_TRUE(x.applied);
    }
    EXPECT_LT(sim().Measure(2).amountFed, fedBefore) << "the total was reset";
}

struct SettingCase {
    const char* writeTag;
    uint32_t kind;
    double value;
    const char* readTag;
    double zorsim::FeederSettings::*member;  // null: the learn file number
};

TEST_F(EndToEnd, WritesAreAppliedAndReadBack) {
    const SettingCase cases[] = {
        {"301", ZOR_KIND_WRITE_FLOAT, 123.5, "381", &zorsim::FeederSettings::feedRateSetpoint},
        {"302", ZOR_KIND_WRITE_FLOAT, 77.25, "382", &zorsim::FeederSettings::highRefillLevel},
        {"303", ZOR_KIND_WRITE_FLOAT, 15.125, "383", &zorsim::FeederSettings::lowRefillLevel},
        {"304", ZOR_KIND_WRITE_FLOAT, 90.5, "384", &zorsim::FeederSettings::overfillShutdown},
        {"305", ZOR_KIND_WRITE_FLOAT, 4.75, "385", &zorsim::FeederSettings::underlevelShutdown},
        {"306", ZOR_KIND_WRITE_UNSIGNED16, 12345, "386", nullptr},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.writeTag);
        const bool isFloat = c.kind == ZOR_KIND_WRITE_FLOAT;
        ValueArea v = isFloat ? FloatValue(static_cast<float>(c.value))
                              : Unsigned16Value(static_cast<uint16_t>(c.value));
        ASSERT_EQ(driver_.Write(c.writeTag, c.kind, &v), ZOR_OK);
        const zorsim::FeederSettings s = sim().Settings(3);
        EXPECT_EQ(c.member ? s.*c.member : s.learnFileNumber, c.value);
        ValueArea back{};
        ASSERT_EQ(driver_.Read(c.readTag, isFloat ? ZOR_TYPE_FLOAT : ZOR_TYPE_UNSIGNED16, &back),
                  ZOR_OK);
        EXPECT_EQ(isFloat ? AsFloat(back) : AsUnsigned16(back), c.value);
    }
    // Feeder 3 alone was written.
    EXPECT_EQ(sim().Settings(2).feedRateSetpoint, 200);
}

TEST_F(EndToEnd, APortThatIsNotOpenIsACommunicationFailure) {
    ValueArea v{};
    Driver fresh;  // a new InstanceArea: port 0
    EXPECT_EQ(fresh.Read("151", ZOR_TYPE_FLOAT, &v), ZOR_COMM_FAIL);
    EXPECT_EQ(Driver::CountLogged("ZORLW:Fail to flush comm port."), 5u);
    EXPECT_EQ(Driver::CountLogged(kNoFirst), 5u);

    ASSERT_EQ(driver_.Call(ZOR_FN_CLOSE_PORT), ZOR_OK);
    EXPECT_EQ(driver_.area().port, 0u);
    EXPECT_EQ(driver_.Read("151", ZOR_TYPE_FLOAT, &v), ZOR_COMM_FAIL);
    ValueArea w = FloatValue(50.0f);
    EXPECT_EQ(driver_.Write("101", ZOR_KIND_WRITE_FLOAT, &w), ZOR_COMM_FAIL);
    EXPECT_EQ(sim().ExchangeCount(), 0u);

    // The settings stayed in the InstanceArea: the same port opens again.
    ASSERT_EQ(driver_.Call(ZOR_FN_REOPEN_PORT), ZOR_OK);
    ExpectCleanLine(0);
}

// Natively the driver's own device goes away: the pseudo-terminal closes under the open
// port and comes back under the same name. A COM pair cannot take the driver's end away,
// so in the Win32 build the controller's end goes instead and the line falls silent.
TEST_F(EndToEnd, DeviceThatVanishesMidPollAndComesBack) {
    sim().QueueFaults({Fault::kNone, Fault::kNone, Fault::kVanish});
    const char* tags[] = {"151", "152", "153"};
    const int32_t expected[] = {ZOR_OK, ZOR_OK, ZOR_COMM_FAIL};
    for (int i = 0; i < 3; ++i) {
        ValueArea v{};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(driver_.Read(tags[i], ZOR_TYPE_FLOAT, &v), expected[i]) << tags[i];
        EXPECT_LT(Ms(start, std::chrono::steady_clock::now()), 10000.0) << "no hang";
    }
    EXPECT_FALSE(sim().Present());
    EXPECT_EQ(sim().ExchangeCount(), 3u) << "nothing reaches a device that is gone";
    EXPECT_EQ(Driver::CountLogged("ZORLW: Failed to read reply from PLC,GAS:153."), 1u);
    ValueArea v{};
    EXPECT_EQ(driver_.Read("154", ZOR_TYPE_FLOAT, &v), ZOR_COMM_FAIL);
#if defined(_WIN32)
    std::printf("the driver's end of a COM pair cannot vanish: the controller's end went away\n");
    sim().Return();
    ASSERT_TRUE(sim().WaitPresent(true, 5s));
    // Windows keeps a port in exclusive use until its handle is closed.
    ASSERT_EQ(driver_.Call(ZOR_FN_CLOSE_PORT), ZOR_OK);
    ASSERT_EQ(driver_.Call(ZOR_FN_REOPEN_PORT), ZOR_OK);
#else
    // Gone: there is nothing to reopen.
    EXPECT_EQ(driver_.Call(ZOR_FN_REOPEN_PORT), ZOR_COMM_FAIL);
    sim().Return();
    ASSERT_TRUE(sim().WaitPresent(true, 5s));
    ASSERT_EQ(driver_.Call(ZOR_FN_REOPEN_PORT), ZOR_OK);
#endif
    ExpectCleanLine(3);
}

// On a slow line the request itself takes longer than the read timeout to travel (6 bytes
// at 50 baud: 1.2 s, a 15-byte write at 110 baud: 1.36 s). The wait for the first byte
// of the reply must not start before the request has left: otherwise every attempt times
// out and the answers land in later attempts and later transactions.
class SlowLine : public ::testing::TestWithParam<uint16_t> {};

TEST_P(SlowLine, EveryReadIsItsOwnAnswerAndEveryWriteIsAppliedFirst) {
    const uint16_t baud = GetParam();
    std::string error;
    ASSERT_TRUE(Driver::Load(&error)) << error;
    Driver::StartLog("e2e_SlowLine_" + std::to_string(baud) + ".log");
    zorsim::Options o;
    o.baud = baud;  // zero turnaround: the reply starts as the request ends
    zore2e::Line line(o);
    std::string why;
    if (!line.Start(&why)) {
        GTEST_SKIP() << why;
    }
    Driver driver;
    ASSERT_EQ(driver.Init(line.DriverPort(), 100, baud), ZOR_OK);  // T = 1 s
    zorsim::Simulator& sim = line.sim();

    struct Step {
        const char* tag;
        bool write;
        uint32_t typeOrKind;
        float value;
    };
    const Step steps[] = {
        {"151", false, ZOR_TYPE_FLOAT, 0},           {"155", false, ZOR_TYPE_UNSIGNED16, 0},
        {"101", true, ZOR_KIND_WRITE_FLOAT, 123.5f}, {"156", false, ZOR_TYPE_FLOAT, 0},
        {"181", false, ZOR_TYPE_FLOAT, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.tag);
        const uint64_t before = sim.ExchangeCount();
        ValueArea v = step.write ? FloatValue(step.value) : ValueArea{};
        const int32_t result = step.write ? driver.Write(step.tag, step.typeOrKind, &v)
                                          : driver.Read(step.tag, step.typeOrKind, &v);
        EXPECT_EQ(result, ZOR_OK);
        if (step.write) {
            // Applied before the call returned.
            EXPECT_EQ(sim.Settings(1).feedRateSetpoint, step.value);
        }
        const std::vector<Exchange> all = sim.Exchanges();
        ASSERT_EQ(all.size(), before + 1) << "one request per call";
        const Exchange& x = all.back();
        EXPECT_EQ(x.tag, step.tag);
        if (!step.write) {
            if (step.typeOrKind == ZOR_TYPE_FLOAT) {
                EXPECT_EQ(AsFloat(v), std::strtof(x.valueText.c_str(), nullptr)) << x.valueText;
            } else {
                EXPECT_EQ(AsUnsigned16(v), std::strtoul(x.valueText.c_str(), nullptr, 10))
                    << x.valueText;
            }
        }
    }
    EXPECT_EQ(Driver::CountLogged(kNoFirst), 0u);
}

INSTANTIATE_TEST_SUITE_P(Baud, SlowLine, ::testing::Values(50, 75, 110, 150),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
