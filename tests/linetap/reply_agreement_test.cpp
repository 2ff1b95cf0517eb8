// The tap and the driver judge the same replies alike. Each reply goes through the real
// transactions over the scripted port, and the bytes the driver sent and got go through
// the tap's decoder: the tap's verdict must be the driver's result, and the driver's
// message the one the row names.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry/slots.h"
#include "linetap/decoder.h"
#include "tests/linetap/linetap_support.h"
#include "tests/serial/fake_serial.h"
#include "tests/support/recording_host.h"
#include "transactions/transactions.h"

namespace {

using linetap::Direction;
using tapt::Frame;

struct Case {
    const char* name;
    const char* tag;
    std::string reply;    // what the controller sends to each attempt
    int32_t result;       // the driver's
    const char* message;  // the driver's first message, "" for none
    const char* verdict;  // the tap's, "unanswered" for a reply it never saw end
};

struct DriverRun {
    int32_t result = -1;
    std::vector<zortest::LogEntry> logs;
    std::string written;  // every request frame the driver sent
};

// The call a host makes for the tag: SingleRead of a read-only tag, SingleWrite of a
// written one (a Float's value is 12.5, an Unsigned16's 7).
DriverRun CallDriver(const Case& k) {
    zortest::ResetHost();
    zortest::FakeSerial fake;
    InstanceArea instance{};
    instance.port = fake.Open("COM1");
    for (int attempt = 0; attempt < 5; ++attempt) {
        fake.QueueReply(k.reply);
    }
    const zor::Operation& op = *zor::OperationOfTag(k.tag);
    ValueArea value{};
    const float f = 12.5f;
    const uint16_t u = 7;
    std::memcpy(value.bytes, &f, sizeof f);
    if (op.dataType == ZOR_TYPE_UNSIGNED16) {
        std::memcpy(value.bytes + 2, &u, sizeof u);
    }
    IoBlock io{};
    io.address = k.tag;
    io.dataType = op.dataType;
    io.tagKind = op.tagKind;
    io.value = &value;
    DriverRun run;
    if (zor::IsRead(op)) {
        RequestBlock request{&instance, ZOR_FN_SINGLE_READ, {}, &io};
        run.result = static_cast<int32_t>(zor::SingleRead(fake, &request));
    } else {
        RequestBlock request{&instance, ZOR_FN_SINGLE_WRITE, {}, &io};
        run.result = static_cast<int32_t>(zor::SingleWrite(fake, &request));
    }
    run.logs = zortest::Logs();
    run.written = fake.Written();
    return run;
}

// The line as a tap between the two would have seen it: each request the driver sent,
// and the reply after it.
tapt::RecordingSink Tap(const DriverRun& run, const Case& k, size_t requestLength) {
    tapt::RecordingSink sink;
    linetap::LineDecoder decoder(sink);
    linetap::Micros t = 1'000'000;
    for (size_t at = 0; at + requestLength <= run.written.size(); at += requestLength) {
        decoder.Feed(Direction::kToDevice, run.written.data() + at, requestLength, t);
        decoder.Feed(Direction::kToHost, k.reply.data(), k.reply.size(), t + 10'000);
        t += 200'000;
    }
    decoder.Finish(t);
    return sink;
}

TEST(ReplyAgreement, TheTapJudgesEveryReplyAsTheDriverDoes) {
    const std::string cutShort =
        "\x02"
        "12";
    const Case cases[] = {
        {"a good Float", "151", Frame("12.5"), 0, "", "accepted"},
        {"a good Unsigned16", "155", Frame("65535"), 0, "", "accepted"},
        {"-0 is zero", "155", Frame("-0"), 0, "", "accepted"},
        {"a fraction reads its whole part", "155", Frame("12.5"), 0, "", "accepted"},
        {"-1 would wrap", "155", Frame("-1"), 1,
         "ZORLW: Reply value is out of range for Unsigned16: %s", "out-of-range"},
        {"above 65535", "186", Frame("65536"), 1,
         "ZORLW: Reply value is out of range for Unsigned16: %s", "out-of-range"},
        // The text sums to 259: its checksum byte is 0x03, the ETX value.
        {"checksum 0x03", "151", Frame("12349"), 0, "", "accepted"},
        {"checksum 0x03, Unsigned16", "186", Frame("12349"), 0, "", "accepted"},
        {"!", "151", Frame("!"), 1, "ZORLW: Wrong sent message to PLC.", "wrong-request"},
        {"a wrong checksum", "151",
         "\x02"
         "12.5\x01\x03",
         1, "ZORLW: Wrong Check sum.", "bad-checksum"},
        {"no text", "151", "\x02\x03", 1, "ZORLW: Wrong Check sum.", "bad-checksum"},
        {"a zero byte", "151", Frame(std::string("1\0", 2)), 1,
         "ZORLW: Reply text holds a zero byte.", "zero-byte"},
        {"not a number", "151", Frame("AB<C"), 1, "ZORLW: Reply text is not a number: %s",
         "not-a-number"},
        {"an ACK to a read", "181", Frame("\x06"), 1, "ZORLW: Reply text is not a number: %s",
         "not-a-number"},
        {"cut short", "151", cutShort, 1, "ZORLW: Failed to read a character from PLC",
         "unanswered"},
        {"a write acknowledged", "101", Frame("\x06"), 0, "", "accepted"},
        // An acceptance's checksum is not examined.
        {"an ACK with a wrong checksum", "106", "\x02\x06\x07\x03", 0, "", "accepted"},
        {"a command acknowledged", "107", Frame("\x06"), 0, "", "accepted"},
        {"a write refused", "101", Frame("!"), 1, "ZORLW : Fail on writing to PLC,GAS:%s.",
         "not-acknowledged"},
        {"a value to a write", "102", Frame("12.5"), 1, "ZORLW : Fail on writing to PLC,GAS:%s.",
         "not-acknowledged"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const DriverRun run = CallDriver(k);
        EXPECT_EQ(run.result, k.result);
        if (*k.message == '\0') {
            EXPECT_TRUE(run.logs.empty()) << run.logs.front().text;
        } else {
            ASSERT_FALSE(run.logs.empty());
            EXPECT_EQ(run.logs.front().format, k.message);
        }

        const zor::Operation& op = *zor::OperationOfTag(k.tag);
        const size_t requestLength = op.tagKind == ZOR_KIND_WRITE_FLOAT ? zor::kFloatFrameLength
                                     : op.tagKind == ZOR_KIND_WRITE_UNSIGNED16
                                         ? zor::kUnsigned16FrameLength
                                         : zor::kReadRequestLength;
        ASSERT_FALSE(run.written.empty());
        ASSERT_EQ(run.written.size() % requestLength, 0u);
        const tapt::RecordingSink sink = Tap(run, k, requestLength);
        ASSERT_FALSE(sink.exchanges.empty());
        for (const linetap::Exchange& x : sink.exchanges) {
            if (!x.answered) {
                EXPECT_EQ(std::string(k.verdict), "unanswered");
                continue;
            }
            ASSERT_TRUE(x.replyInfo.judged);
            EXPECT_EQ(zor::ReplyVerdictName(x.replyInfo.verdict), std::string(k.verdict));
            EXPECT_EQ(x.reply, k.reply) << "the tap ended the frame elsewhere";
            // Whatever the tap calls accepted is what the driver handed the host.
            EXPECT_EQ(x.replyInfo.verdict == zor::ReplyVerdict::kAccepted, k.result == 0);
        }
    }
}

// A write's acceptance ends at its first ETX, as the driver receives it; a read reply's
// 0x03 checksum does not end it.
TEST(ReplyAgreement, TheTapEndsAReplyWhereTheDriversReceptionDoes) {
    const std::string reply = Frame("\x01\x02");  // its checksum byte is 0x03
    tapt::RecordingSink sink;
    linetap::LineDecoder decoder(sink);
    const std::string write = Frame("10112.500000");
    decoder.Feed(Direction::kToDevice, write.data(), write.size(), 1000);
    decoder.Feed(Direction::kToHost, reply.data(), reply.size(), 2000);
    const std::string read = Frame("181");
    decoder.Feed(Direction::kToDevice, read.data(), read.size(), 300000);
    decoder.Feed(Direction::kToHost, reply.data(), reply.size(), 301000);
    decoder.Finish(400000);
    ASSERT_EQ(sink.exchanges.size(), 2u);
    EXPECT_EQ(sink.exchanges[0].reply, reply.substr(0, 4));
    EXPECT_EQ(sink.exchanges[1].reply, reply);
}

}  // namespace
