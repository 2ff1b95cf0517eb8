// The simulated controller's answers, frame by frame, and its model over controlled time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/controller.h"
#include "sim/frames.h"

namespace {

using namespace std::chrono_literals;
using zorsim::Answer;
using zorsim::Bytes;
using zorsim::Controller;
using zorsim::ModelTime;
using zorsim::RequestKind;

// Takes ints because a value such as 0x97 does not fit a signed char, and a braced list of chars
// would reject it as narrowing.
Bytes Hex(std::initializer_list<int> bytes) {
    Bytes b;
    for (int v : bytes) {
        b.push_back(static_cast<char>(v));
    }
    return b;
}

// std::stod throws when the text does not start with a number, so a malformed reply fails the test
// instead of passing as zero.
double Number(const std::string& text) {
    return std::stod(text);
}

TEST(SimFrames, ChecksumAndFramesAreByteExact) {
    // The checksum is the sum of the character codes: 0x31 + 0x35 + 0x31 = 0x97. In a frame it
    // stands between the text and the ETX, and STX and ETX are not part of it.
    EXPECT_EQ(zorsim::Checksum("151"), 0x97);
    EXPECT_EQ(zorsim::ReadRequest("151"), Hex({0x02, 0x31, 0x35, 0x31, 0x97, 0x03}));
    EXPECT_EQ(zorsim::Frame("12.5"), Hex({0x02, 0x31, 0x32, 0x2E, 0x35, 0xC6, 0x03}));
    EXPECT_EQ(zorsim::AckReply(), Hex({0x02, 0x06, 0x06, 0x03}));
    EXPECT_EQ(zorsim::BangReply(), Hex({0x02, 0x21, 0x21, 0x03}));
    // The sum covers the tag and the value together: 0x92 for 101 and 0x1B6 for 12.500000 make
    // 0x248, of which the low byte 0x48 is sent.
    EXPECT_EQ(zorsim::WriteRequest("101", "12.500000"),
              Hex({0x02, 0x31, 0x30, 0x31, 0x31, 0x32, 0x2E, 0x35, 0x30, 0x30, 0x30, 0x30, 0x30,
                   0x48, 0x03}));
    EXPECT_EQ(zorsim::WriteRequest("106", "00003"),
              Hex({0x02, 0x31, 0x30, 0x36, 0x30, 0x30, 0x30, 0x30, 0x33, 0x8A, 0x03}));
    // The sum wraps at 8 bits.
    EXPECT_EQ(zorsim::Checksum(std::string(27, '9')), (27 * 0x39) & 0xFF);
}

// The second argument is the number of decimals. 0.0005 rounds up to 0.001, while -0.0001 rounds
// to zero and must lose its sign too, giving 0 and not -0.
TEST(SimFrames, FloatTextHasNoTrailingZerosAndFitsAReply) {
    const std::pair<double, const char*> cases[] = {
        {12.5, "12.5"},   {123.456, "123.456"}, {100.0, "100"},           {0.0, "0"},
        {-1.25, "-1.25"}, {-0.0001, "0"},       {12345678.0, "12345678"}, {0.0005, "0.001"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(zorsim::FloatText(value, 3), text) << value;
    }
    // Written out in full, 1e300 would need 301 digits. The text has to be short enough for a
    // reply and still read back as the same number, which calls for an exponent.
    EXPECT_LE(zorsim::FloatText(1e300, 3).size(), zorsim::kMaxReplyText);
    EXPECT_DOUBLE_EQ(Number(zorsim::FloatText(1e300, 3)), 1.0e300);
}

// The first digit of a tag picks the feeder and the other two the field, so 281 is field 81 of
// feeder 2. Field 86 is 1 for feeder 1 and 4 for feeder 4, which shows that defaults differ by
// feeder.
TEST(SimController, ReadsBackTheDefaultSettingsOfEachFeeder) {
    Controller c;
    const std::pair<const char*, const char*> cases[] = {
        {"181", "100"}, {"182", "80"},  {"183", "20"}, {"184", "95"},  {"185", "5"},
        {"186", "1"},   {"281", "200"}, {"486", "4"},  {"381", "300"},
    };
    for (const auto& [tag, text] : cases) {
        Answer a = c.Handle(zorsim::ReadRequest(tag), 0s);
        EXPECT_EQ(a.reply, zorsim::Frame(text)) << tag;
        EXPECT_EQ(a.kind, RequestKind::kRead);
        EXPECT_EQ(a.tag, tag);
        EXPECT_EQ(a.valueText, text);
    }
    // The same reply is spelled out in bytes, so that the check does not rest on Frame alone: 0x31
    // + 0x30 + 0x30 = 0x91.
    EXPECT_EQ(c.Handle(zorsim::ReadRequest("181"), 0s).reply,
              Hex({0x02, 0x31, 0x30, 0x30, 0x91, 0x03}));
}

// A setting written with code 01 to 06 is read back with that code plus 80, so 202 is read through
// 282. Codes 01 to 05 take nine characters of float text, and 06 takes five digits.
TEST(SimController, WritesAreAcknowledgedAndReadBack) {
    struct Case {
        const char* write;
        const char* value;
        const char* read;
        const char* readBack;
    };
    // The values cover the edges of the text form: a sign, leading zeros, a point at the very end,
    // nine digits with no point, and 65535 as the largest unsigned number. The reply is the
    // shortened text, not the text that was written.
    const Case cases[] = {
        {"101", "12.500000", "181", "12.5"},      {"202", "123.25000", "282", "123.25"},
        {"303", "-1.500000", "383", "-1.5"},      {"404", "00.000000", "484", "0"},
        {"105", "12345678.", "185", "12345678"},  {"106", "00003", "186", "3"},
        {"206", "65535", "286", "65535"},         {"301", "01.500000", "381", "1.5"},
        {"401", "123456792", "481", "123456792"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.write);
        // A new controller for each case keeps an earlier write from making a later read-back
        // pass.
        Controller c;
        Answer w = c.Handle(zorsim::WriteRequest(k.write, k.value), 0s);
        EXPECT_EQ(w.reply, zorsim::AckReply());
        EXPECT_EQ(w.kind, RequestKind::kWrite);
        EXPECT_TRUE(w.applied);
        EXPECT_EQ(w.valueText, k.value);
        EXPECT_EQ(c.Handle(zorsim::ReadRequest(k.read), 1s).reply, zorsim::Frame(k.readBack));
    }
    // The setting lands in the feeder and the field named, nowhere else.
    Controller c;
    c.Handle(zorsim::WriteRequest("302", "077.50000"), 0s);
    c.Handle(zorsim::WriteRequest("306", "00042"), 0s);
    // The expectation starts from the defaults of feeder 3 and changes just the two written
    // fields, so a write that spilled into a neighbouring field would show.
    zorsim::FeederSettings expected = zorsim::DefaultSettings(3);
    expected.highRefillLevel = 77.5;
    expected.learnFileNumber = 42;
    zorsim::FeederSettings got = c.Settings(3);
    EXPECT_EQ(got.feedRateSetpoint, expected.feedRateSetpoint);
    EXPECT_EQ(got.highRefillLevel, expected.highRefillLevel);
    EXPECT_EQ(got.lowRefillLevel, expected.lowRefillLevel);
    EXPECT_EQ(got.learnFileNumber, expected.learnFileNumber);
    for (int feeder : {1, 2, 4}) {
        EXPECT_EQ(c.Settings(feeder).highRefillLevel, 80.0);
        EXPECT_EQ(c.Settings(feeder).learnFileNumber, feeder);
    }
    // No such feeder: nothing to read, nothing written, nothing thrown.
    c.SetSettings(5, expected);
    // Feeders run from 1 to 4. A number outside that range yields zeroed settings and
    // measurements, and the write to feeder 5 above is dropped.
    EXPECT_EQ(c.Settings(0).learnFileNumber, 0);
    EXPECT_EQ(c.Measure(5, 0s).hopperLevel, 0.0);
}

TEST(SimController, WrongRequestsGetBangAndChangeNothing) {
    // Builds a proper frame and then replaces the byte before the ETX, so the checksum is the only
    // thing wrong with it.
    auto withSum = [](const std::string& text, int sum) {
        Bytes b = zorsim::Frame(text);
        b[b.size() - 2] = static_cast<char>(sum);
        return b;
    };
    struct Case {
        const char* why;
        Bytes request;
    };
    // Each request is meant to break one rule, often just past a limit: code 08 follows the reset
    // 07, 60 follows 59, and 87 follows 86. 70000 has the right five digits but exceeds 65535, and
    // the blanks before nan make up nine characters, so neither can be refused for its length. The
    // last case has the fifteen bytes of a float write: STX, three of tag, nine of value, checksum
    // and ETX.
    const std::vector<Case> cases = {
        {"wrong checksum of a read", withSum("151", 0x98)},
        {"wrong checksum of a write", withSum("10112.500000", 0x49)},
        {"feeder 5", zorsim::ReadRequest("551")},
        {"feeder 0", zorsim::ReadRequest("081")},
        {"code 08", zorsim::ReadRequest("108")},
        {"code 60", zorsim::ReadRequest("160")},
        {"code 87", zorsim::ReadRequest("187")},
        {"code 00", zorsim::ReadRequest("100")},
        {"letters", zorsim::ReadRequest("1a1")},
        {"a read of a write code", zorsim::ReadRequest("101")},
        {"a read of code 06", zorsim::ReadRequest("106")},
        {"a read with a value", zorsim::WriteRequest("151", "12.500000")},
        {"the reset with a value", zorsim::WriteRequest("107", "00001")},
        {"06 with nine characters", zorsim::WriteRequest("106", "00003.000")},
        {"01 with five digits", zorsim::WriteRequest("101", "00012")},
        {"float text with letters", zorsim::WriteRequest("101", "12.5abcde")},
        {"float text with two points", zorsim::WriteRequest("101", "1.2.50000")},
        {"float text of blanks", zorsim::WriteRequest("101", "      nan")},
        {"float text of a sign only", zorsim::WriteRequest("101", "-........")},
        {"unsigned above 65535", zorsim::WriteRequest("106", "70000")},
        {"unsigned with a letter", zorsim::WriteRequest("106", "12a45")},
        {"seven bytes", zorsim::Frame("1511")},
        {"no ETX at the end", Hex({0x02, 0x31, 0x35, 0x31, 0x97, 0x04})},
        {"no STX at the start", Hex({0x01, 0x31, 0x35, 0x31, 0x97, 0x03})},
        {"STX ETX", Hex({0x02, 0x03})},
        {"fifteen bytes without ETX", Bytes(1, '\x02') + Bytes(14, '1')},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        Controller c;
        Answer a = c.Handle(k.request, 0s);
        EXPECT_EQ(a.reply, zorsim::BangReply());
        EXPECT_EQ(a.kind, RequestKind::kBad);
        EXPECT_FALSE(a.problem.empty());
        EXPECT_FALSE(a.applied);
        // All feeders are looked at, since a bad request might be applied to another feeder than
        // the one it names. The two fields compared are those that codes 01 and 06 write.
        for (int feeder = 1; feeder <= zorsim::kFeeders; ++feeder) {
            zorsim::FeederSettings d = zorsim::DefaultSettings(feeder);
            zorsim::FeederSettings s = c.Settings(feeder);
            EXPECT_EQ(s.feedRateSetpoint, d.feedRateSetpoint);
            EXPECT_EQ(s.learnFileNumber, d.learnFileNumber);
        }
    }
}

// Everything up to the reset and the reads after it happens at 10 s of model time. Nothing is fed
// between those calls, so the totals can be compared exactly.
TEST(SimController, ResetClearsTheTotalOfItsFeederOnly) {
    Controller c;
    double before = Number(c.Handle(zorsim::ReadRequest("153"), 10s).valueText);
    double other = Number(c.Handle(zorsim::ReadRequest("253"), 10s).valueText);
    EXPECT_GT(before, 0.0);
    // The reset carries no value, so it has the same form as a read request. Its code 07 alone
    // makes it a command, answered with an acknowledgement instead of a number.
    Answer reset = c.Handle(zorsim::ReadRequest("107"), 10s);
    EXPECT_EQ(reset.reply, zorsim::AckReply());
    EXPECT_EQ(reset.kind, RequestKind::kCommand);
    EXPECT_TRUE(reset.applied);
    EXPECT_EQ(c.Handle(zorsim::ReadRequest("153"), 10s).valueText, "0");
    // The average feed rate of code 56 starts over together with the total.
    EXPECT_EQ(c.Handle(zorsim::ReadRequest("156"), 10s).valueText, "0");
    EXPECT_EQ(Number(c.Handle(zorsim::ReadRequest("253"), 10s).valueText), other);
    // It counts again from the reset: 36 s at 100 kg/h is about 1 kg.
    EXPECT_NEAR(Number(c.Handle(zorsim::ReadRequest("153"), 46s).valueText), 1.0, 0.01);
}

TEST(SimController, JudgedButNotAppliedChangesNothing) {
    Controller c;
    // The last argument false asks for the verdict without the effect: the reply is the same
    // acknowledgement as for a real write, but applied stays false and the setpoint keeps its
    // default of 100.
    Answer w = c.Handle(zorsim::WriteRequest("101", "12.500000"), 0s, false);
    EXPECT_EQ(w.reply, zorsim::AckReply());
    EXPECT_FALSE(w.applied);
    EXPECT_EQ(c.Settings(1).feedRateSetpoint, 100.0);
    // The total is taken at 5 s before the reset is judged and again at the same 5 s, so a
    // difference could only come from the reset.
    double total = c.Measure(1, 5s).amountFed;
    EXPECT_FALSE(c.Handle(zorsim::ReadRequest("107"), 5s, false).applied);
    EXPECT_EQ(c.Measure(1, 5s).amountFed, total);
}

TEST(SimController, FeedingDrainsTheHopperIntoTheTotal) {
    Controller c;
    zorsim::FeederMeasurements m0 = c.Measure(1, 0s);
    zorsim::FeederMeasurements m1 = c.Measure(1, 60s);
    // Not refilling (40 kg falling by under 2 kg): what left the hopper is what was fed.
    EXPECT_FALSE(m1.outputStatus & zorsim::kStatusRefilling);
    EXPECT_NEAR(m0.hopperLevel - m1.hopperLevel, m1.amountFed - m0.amountFed, 1e-9);
    // 100 kg/h over 60 s is 100 * 60 / 3600, about 1.667 kg.
    EXPECT_NEAR(m1.amountFed - m0.amountFed, 100.0 * 60 / 3600, 0.02);
    // The momentary rate scatters with a sigma near 1, so it gets a margin of 5, while the two
    // averages smooth that out and must lie within 0.5.
    EXPECT_NEAR(m1.feedRate, 100.0, 5.0);
    EXPECT_NEAR(m1.meanFeedRate, 100.0, 0.5);
    EXPECT_NEAR(m1.averageFeedRate, 100.0, 0.5);
    EXPECT_GT(m1.sigma, 0.5);
    EXPECT_LT(m1.sigma, 1.5);
    EXPECT_DOUBLE_EQ(m1.twoStd, 2 * m1.sigma);
    EXPECT_NEAR(m1.controlOutput, 10.0, 1.0);
    // Equality, not a bit test: running must be the only bit set, with no refill, level or
    // shutdown bit beside it.
    EXPECT_EQ(m1.outputStatus, zorsim::kStatusRunning);
    // The texts of 51 to 59 carry these values.
    const std::pair<const char*, double> reads[] = {
        {"151", m1.feedRate},      {"152", m1.hopperLevel},     {"153", m1.amountFed},
        {"154", m1.controlOutput}, {"156", m1.averageFeedRate}, {"157", m1.meanFeedRate},
        {"158", m1.twoStd},        {"159", m1.sigma},
    };
    // The margin is just over half of 0.01, so a reply text rounded to two decimals still passes.
    for (const auto& [tag, value] : reads) {
        EXPECT_NEAR(Number(c.Handle(zorsim::ReadRequest(tag), 60s).valueText), value, 0.0051)
            << tag;
    }
    // The status goes out as a decimal number of its bits, and 1 is the running bit alone.
    EXPECT_EQ(c.Handle(zorsim::ReadRequest("155"), 60s).valueText, "1");
    // Measurements change only at whole steps of the model.
    EXPECT_EQ(c.Handle(zorsim::ReadRequest("151"), 60s + 99ms).valueText,
              c.Handle(zorsim::ReadRequest("151"), 60s).valueText);
}

struct LevelTrace {
    // The two extremes start far outside any real level, so the first sample replaces both.
    double minLevel = 1e9;
    double maxLevel = -1e9;
    int refillsStarted = 0;
    int refillsStopped = 0;
    // Broken rules are collected as text instead of failing on the spot, so that the calling test
    // decides and can print the first one.
    std::vector<std::string> faults;
};

// Samples a feeder every step for the given time and checks the refill rules on the way.
LevelTrace Trace(Controller& c, int feeder, ModelTime length) {
    LevelTrace t;
    // The settings are read once, so the caller has to set them before the trace and leave them
    // alone during it.
    zorsim::FeederSettings s = c.Settings(feeder);
    // The state at time 0 is the starting point, so a refill already under way then is not counted
    // as started.
    bool refilling = c.Measure(feeder, 0s).outputStatus & zorsim::kStatusRefilling;
    // A refill can begin or end at any step, and sampling each one means that no change is missed.
    // The time only moves forward.
    for (ModelTime at = Controller::kStep; at <= length; at += Controller::kStep) {
        zorsim::FeederMeasurements m = c.Measure(feeder, at);
        t.minLevel = std::min(t.minLevel, m.hopperLevel);
        t.maxLevel = std::max(t.maxLevel, m.hopperLevel);
        bool now = m.outputStatus & zorsim::kStatusRefilling;
        if (now && !refilling) {
            ++t.refillsStarted;
            // A change is seen in the sample after it happened, when the level has already moved
            // on, hence the slack of 0.2 kg here and at the stop.
            if (m.hopperLevel > s.lowRefillLevel + 0.2) {
                t.faults.push_back("refill started above the low level");
            }
        }
        if (!now && refilling) {
            ++t.refillsStopped;
            // A refill ends at whichever limit is lower. With a high level of 80 and an overfill
            // shutdown of 60, stopping at 59.9 is right and stopping at 59.7 is a fault.
            if (m.hopperLevel < std::min(s.highRefillLevel, s.overfillShutdown) - 0.2) {
                t.faults.push_back("refill stopped below the high level");
            }
        }
        bool low = m.outputStatus & zorsim::kStatusAtLowRefill;
        // The level bits must agree with the level in every sample, whether refilling or not, and
        // a level equal to the limit counts as reached.
        if (low != (m.hopperLevel <= s.lowRefillLevel)) {
            t.faults.push_back("low refill bit wrong");
        }
        bool high = m.outputStatus & zorsim::kStatusAtHighRefill;
        if (high != (m.hopperLevel >= s.highRefillLevel)) {
            t.faults.push_back("high refill bit wrong");
        }
        refilling = now;
    }
    return t;
}

TEST(SimController, RefillsBetweenTheLowAndTheHighLevel) {
    Controller c;
    zorsim::FeederSettings s = zorsim::DefaultSettings(2);
    s.feedRateSetpoint = 1800;  // 0.5 kg/s out, 1 kg/s in while refilling
    c.SetSettings(2, s);
    // While refilling the hopper gains 0.5 kg/s, otherwise it loses 0.5 kg/s. The 60 kg between 20
    // and 80 take 120 s each way, so 600 s hold two and a half cycles, enough for two starts and
    // two stops.
    LevelTrace t = Trace(c, 2, 600s);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    EXPECT_GE(t.refillsStarted, 2);
    EXPECT_GE(t.refillsStopped, 2);
    EXPECT_GE(t.minLevel, 20.0 - 0.1);
    EXPECT_LE(t.maxLevel, 80.0 + 0.1);
    // Together with the bounds above, this shows that the level really reaches both ends of its
    // range and does not merely stay inside it.
    EXPECT_LT(t.minLevel, 20.5);
    EXPECT_GT(t.maxLevel, 79.5);
}

TEST(SimController, OverfillShutdownEndsTheRefillEarly) {
    Controller c;
    zorsim::FeederSettings s = zorsim::DefaultSettings(3);
    s.feedRateSetpoint = 1800;
    // The shutdown level now ends each refill, so the peaks must lie between 59.5 and 60.1 kg.
    s.overfillShutdown = 60;
    c.SetSettings(3, s);
    LevelTrace t = Trace(c, 3, 600s);
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    EXPECT_GE(t.refillsStopped, 2);
    EXPECT_LE(t.maxLevel, 60.0 + 0.1);
    EXPECT_GT(t.maxLevel, 59.5);
}

TEST(SimController, UnderlevelShutdownStopsTheFeeder) {
    Controller c;
    zorsim::FeederSettings s = zorsim::DefaultSettings(4);
    // 3600 kg/h is 1 kg/s, so 300 s are ample time to drain the hopper to the shutdown level.
    s.feedRateSetpoint = 3600;
    s.lowRefillLevel = 2;  // below the shutdown: no refill comes to save it
    s.underlevelShutdown = 10;
    c.SetSettings(4, s);
    c.Measure(4, 0s);
    // One call spans the whole 300 s. The model has to stop at the step where the level passes 10
    // kg: the lower bound of 9.8 fails if feeding runs on to the end.
    zorsim::FeederMeasurements m = c.Measure(4, 300s);
    EXPECT_LE(m.hopperLevel, 10.0);
    EXPECT_GT(m.hopperLevel, 9.8);
    EXPECT_EQ(m.feedRate, 0.0);
    EXPECT_EQ(m.controlOutput, 0.0);
    // The underlevel bit stands alone: the running bit is gone, and the low refill bit is not set
    // because about 10 kg is still above the low level of 2. As a decimal text this is 32.
    EXPECT_EQ(m.outputStatus, zorsim::kStatusUnderlevel);
    EXPECT_EQ(c.Handle(zorsim::ReadRequest("455"), 300s).valueText, "32");
}

TEST(SimController, ASeedRepeatsEveryAnswer) {
    // Reads all nine measurements of all four feeders while time advances 1.3 s per request, up to
    // 46.8 s after 36 requests. Each run has its own controller, so the seed is the only thing
    // that can differ between runs.
    auto run = [](uint64_t seed) {
        Controller c(seed);
        std::vector<Bytes> replies;
        ModelTime at{0};
        for (int feeder = 1; feeder <= 4; ++feeder) {
            for (int code : {51, 52, 53, 54, 55, 56, 57, 58, 59}) {
                at += 1300ms;
                std::string tag = std::to_string(feeder) + std::to_string(code);
                replies.push_back(c.Handle(zorsim::ReadRequest(tag), at).reply);
            }
        }
        return replies;
    };
    EXPECT_EQ(run(7), run(7));
    // Another seed must change at least one reply, which shows that the seed really reaches the
    // measured values.
    EXPECT_NE(run(7), run(8));
}

}  // namespace
