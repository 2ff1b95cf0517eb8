/*
 * Checks how a controller's reply is received and decoded. Receive plays scripted bytes into
 * ReceiveReply, which looks for STX and the closing ETX within a length bound; Decode then hands a
 * frame to DecodeReadReply, which checks the request, data type and checksum before it reads the
 * number. Both steps are held to their exact log messages, and a failed decode must leave the
 * value as it was. The last test runs both steps for all 256 checksums, right and wrong.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "protocol/frames.h"
#include "protocol/reply.h"
#include "tests/protocol/protocol_support.h"

namespace {

using zor::ReplyKind;
using zortest::Bytes;
using zortest::ProtocolTest;
using zortest::Receive;
using zortest::ReplyFrame;

// These are the format strings as the host gets them, before arguments are filled in. The tests
// compare format and arguments separately, so a change of wording in the driver has to be made
// here too.
const char kNoFirst[] = "ZORLW: Failed to read first character from PLC.";
const char kNotStx[] = "ZORLW: Failed - first character isn't STX.";
const char kNoByte[] = "ZORLW: Failed to read a character from PLC";
const char kNoEnd[] = "ZORLW: Could not find end of message!";
const char kTrace[] = "ZORLW: The read message is %s";
const char kWrongRequest[] = "ZORLW: Wrong sent message to PLC.";
const char kWrongSum[] = "ZORLW: Wrong Check sum.";
const char kZeroByte[] = "ZORLW: Reply text holds a zero byte.";
const char kNotNumber[] = "ZORLW: Reply text is not a number: %s";
const char kOutOfRange[] = "ZORLW: Reply value is out of range for Unsigned16: %s";

struct Decoded {
    int result;
    ValueArea value;
};

// The value starts out as the pattern, so that a test can tell from its bytes whether decoding
// wrote to it.
Decoded Decode(uint32_t dataType, const Bytes& frame) {
    Decoded d{0, zortest::Patterned()};
    d.result =
        zor::DecodeReadReply(dataType, &d.value, frame.data(), static_cast<uint16_t>(frame.size()));
    return d;
}

// Compares all four bytes, so a write to just one half of the value is noticed as well.
bool Untouched(const ValueArea& v) {
    const ValueArea p = zortest::Patterned();
    return std::memcmp(v.bytes, p.bytes, 4) == 0;
}

// Reception

TEST_F(ProtocolTest, NoFirstByteIsCode2AfterOneRead) {
    const auto r = Receive({});
    EXPECT_EQ(r.code, zor::ReplyOutcome::kMissing);
    // The read that finds only silence is counted, hence 1 for an empty wire.
    EXPECT_EQ(r.reads, 1u);
    zortest::ExpectTraceLogs({{kNoFirst, {}}});
}

TEST_F(ProtocolTest, FirstByteNotStxIsCode1AndNothingMoreIsRead) {
    for (ReplyKind kind : {ReplyKind::kRead, ReplyKind::kWrite}) {
        zortest::ClearLogs();
        // A whole frame follows the stray first byte. It must not be searched for: reception gives
        // up after one read, for both kinds of reply.
        const auto r = Receive({0x31, 0x02, 0x31, 0x31, 0x03}, kind);
        EXPECT_EQ(r.code, zor::ReplyOutcome::kBroken);
        EXPECT_EQ(r.reads, 1u);
        zortest::ExpectTraceLogs({{kNotStx, {}}});
    }
}

TEST_F(ProtocolTest, FrameEndsAtItsEtxAndLaterBytesStayUnread) {
    const struct {
        Bytes wire;
        size_t frameLength;
    } cases[] = {
        {{0x02, 0x31, 0x32, 0x2E, 0x35, 0xC6, 0x03, 0x02, 0x41}, 7},
        {{0x02, 0x03, 0x31}, 2},              // STX ETX: no text
        {{0x02, 0x00, 0x03}, 3},              // STX, one byte, ETX
        {{0x02, 0x06, 0x06, 0x03, 0x03}, 4},  // an acceptance
    };
    for (const auto& c : cases) {
        for (ReplyKind kind : {ReplyKind::kRead, ReplyKind::kWrite}) {
            SCOPED_TRACE(::testing::PrintToString(c.wire));
            const auto r = Receive(c.wire, kind);
            EXPECT_EQ(r.code, zor::ReplyOutcome::kReceived);
            EXPECT_EQ(r.frame, Bytes(c.wire.begin(), c.wire.begin() + c.frameLength));
            // As many reads as the frame has bytes: the receiver takes nothing beyond the ETX, so
            // whatever follows is still there for the next reception.
            EXPECT_EQ(r.reads, c.frameLength);
        }
    }
    EXPECT_TRUE(zortest::Logs().empty());
}

TEST_F(ProtocolTest, LongestTextOf27CharactersIsAccepted) {
    // STX, 27 characters, checksum and ETX make 30 bytes, the longest frame there is room for.
    const Bytes wire = ReplyFrame(std::string(27, '7'));
    ASSERT_EQ(wire.size(), 30u);
    const auto r = Receive(wire);
    EXPECT_EQ(r.code, zor::ReplyOutcome::kReceived);
    EXPECT_EQ(r.frame, wire);
    EXPECT_TRUE(zortest::Logs().empty());
}

TEST_F(ProtocolTest, TwentyNineBytesWithoutEtxAreCode1WithTheirTrace) {
    Bytes wire{0x02};
    // The bytes run from 0x41 to 0x63, so no ETX is among them and only the length bound can end
    // the reception.
    for (int i = 0; i < 35; ++i) {
        wire.push_back(static_cast<uint8_t>('A' + i));
    }
    const auto r = Receive(wire);
    EXPECT_EQ(r.code, zor::ReplyOutcome::kBroken);
    EXPECT_EQ(r.reads, 30u) << "STX and 29 more";
    // Of the 30 bytes read, the trace shows the first 29, STX included; the last one read is not
    // in it.
    zortest::ExpectTraceLogs(
        {{kNoEnd, {}}, {kTrace, {std::string(wire.begin(), wire.begin() + 29)}}});
}

TEST_F(ProtocolTest, SilenceAfterStxIsCode1WithWhatCame) {
    const auto r = Receive({0x02, 0x31, 0x32});
    EXPECT_EQ(r.code, zor::ReplyOutcome::kBroken);
    // Three bytes arrive and the fourth read fails.
    EXPECT_EQ(r.reads, 4u);
    // The failed read is logged first, then the missing end, then the bytes received so far. The
    // literal is split after \x02 because a hex escape takes in all hex digits that follow, and
    // the 12 would become part of it.
    zortest::ExpectTraceLogs({{kNoByte, {}},
                              {kNoEnd, {}},
                              {kTrace,
                               {"\x02"
                                "12"}}});
}

// A checksum byte equal to ETX ends a write reply but not a read reply.
TEST_F(ProtocolTest, EtxAsChecksumOfAReadReplyDoesNotEndIt) {
    const Bytes wire = ReplyFrame("12.5=");  // text sums to 0x103
    ASSERT_EQ(wire[wire.size() - 2], zor::kEtx);
    const auto read = Receive(wire, ReplyKind::kRead);
    EXPECT_EQ(read.code, zor::ReplyOutcome::kReceived);
    EXPECT_EQ(read.frame, wire);
    // The equals sign is there only to bring the sum to 0x103. The number ends before it and reads
    // as 12.5.
    const Decoded d = Decode(ZOR_TYPE_FLOAT, read.frame);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(zortest::FloatOf(d.value), 12.5f);

    const auto write = Receive(wire, ReplyKind::kWrite);
    EXPECT_EQ(write.code, zor::ReplyOutcome::kReceived);
    // For a write reply the checksum byte already closes the frame, so the real ETX is missing
    // from it.
    EXPECT_EQ(write.frame, Bytes(wire.begin(), wire.end() - 1));
    EXPECT_TRUE(zortest::Logs().empty());

    // The checksum ETX still counts towards the bound of 29 bytes after STX.
    Bytes longest(26, '0');
    // Picks the last character so that the text sums to 3 modulo 256: 26 zeros make 1248, and 3 -
    // 1248 is 35 modulo 256. The checksum is then equal to ETX and sits at index 28, with the real
    // ETX at 29.
    longest.push_back(static_cast<uint8_t>(3 - 26 * '0'));
    const Bytes full = ReplyFrame(longest);
    ASSERT_EQ(full.size(), 30u);
    ASSERT_EQ(full[28], zor::kEtx);
    EXPECT_EQ(Receive(full).frame, full);
    Bytes tooLong = full;
    // One more zero is put in and its value taken off the last character, now at index 28, so the
    // sum remains 3. The checksum ETX moves to the 29th byte after STX and the real ETX falls just
    // outside the bound.
    tooLong.insert(tooLong.begin() + 1, '0');
    tooLong[28] = static_cast<uint8_t>(tooLong[28] - '0');
    EXPECT_EQ(Receive(tooLong).code, zor::ReplyOutcome::kBroken);
}

// Decoding

TEST_F(ProtocolTest, DecodingChecksWrongRequestThenDataTypeThenChecksum) {
    const Bytes good = ReplyFrame("12");
    Bytes badSum = good;
    // The frame is STX, two characters, checksum, ETX, so index 3 is the checksum: 0x63 becomes
    // 0x73.
    badSum[3] ^= 0x10;
    const Bytes bang{0x02, 0x21, 0x21, 0x03};
    // The characters after STX sum to 0x84 while the frame carries 0x00, so both complaints would
    // apply. Only the one about the request may be logged.
    const Bytes bangBadSum{0x02, 0x21, 0x31, 0x32, 0x00, 0x03};
    // The rows pair faults to pin the order of the checks. Data type 2 comes with a wrong checksum
    // and still logs nothing, so the type is looked at first. STX 00 ETX is refused although 0
    // would be the right sum of an empty text. The acceptance has a correct checksum and fails
    // only when its text is read as a number.
    const struct {
        const char* name;
        uint32_t dataType;
        Bytes frame;
        std::vector<zortest::Expected> logs;
    } cases[] = {
        {"'!' with Float", ZOR_TYPE_FLOAT, bang, {{kWrongRequest, {}}}},
        {"'!' with Unsigned16", ZOR_TYPE_UNSIGNED16, bang, {{kWrongRequest, {}}}},
        {"'!' before data type", 1, bang, {{kWrongRequest, {}}}},
        {"'!' before checksum", ZOR_TYPE_FLOAT, bangBadSum, {{kWrongRequest, {}}}},
        {"data type 1", 1, good, {}},
        {"data type 2", 2, badSum, {}},
        {"data type 4", 4, good, {}},
        {"wrong checksum", ZOR_TYPE_FLOAT, badSum, {{kWrongSum, {}}}},
        {"STX ETX", ZOR_TYPE_FLOAT, {0x02, 0x03}, {{kWrongSum, {}}}},
        {"STX ETX", ZOR_TYPE_UNSIGNED16, {0x02, 0x03}, {{kWrongSum, {}}}},
        {"STX 00 ETX", ZOR_TYPE_UNSIGNED16, {0x02, 0x00, 0x03}, {{kWrongSum, {}}}},
        {"acceptance", ZOR_TYPE_UNSIGNED16, {0x02, 0x06, 0x06, 0x03}, {{kNotNumber, {"\x06"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zortest::ClearLogs();
        const Decoded d = Decode(c.dataType, c.frame);
        EXPECT_EQ(d.result, 1);
        EXPECT_TRUE(Untouched(d.value));
        zortest::ExpectTraceLogs(c.logs);
    }
}

TEST_F(ProtocolTest, ReadRepliesDecodeIntoTheirField) {
    const Decoded f = Decode(ZOR_TYPE_FLOAT, {0x02, 0x31, 0x32, 0x2E, 0x35, 0xC6, 0x03});
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(zortest::FloatOf(f.value), 12.5f);

    const Decoded u = Decode(ZOR_TYPE_UNSIGNED16, ReplyFrame("12345"));
    EXPECT_EQ(u.result, 0);
    EXPECT_EQ(zortest::Unsigned16Of(u.value), 12345);
    // A 16-bit value goes to bytes 2 and 3, the same place BuildWriteFrame takes it from.
    EXPECT_EQ(u.value.bytes[0], zortest::Patterned().bytes[0]) << "bytes 0 and 1 untouched";
    EXPECT_EQ(u.value.bytes[1], zortest::Patterned().bytes[1]);
    EXPECT_TRUE(zortest::Logs().empty());
}

// What "%f" and "%u" read, apart from what the driver rejects.
TEST_F(ProtocolTest, TextsReadAsTheCLibraryReadsThem) {
    // Rows worth knowing: an incomplete exponent is dropped, so "1e" is 1 and "0xAp+-1" is 10;
    // "0x" without digits gives the 0 before the x; too large a number becomes infinity and too
    // small a one 0, neither being an error.
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* text;
        float value;
    } floats[] = {
        {"12.5", 12.5f},
        {" \t12.5", 12.5f},
        {"+12.5", 12.5f},
        {"-12.5", -12.5f},
        {"12.5xyz", 12.5f},
        {"12.5 7", 12.5f},
        {"1e3", 1000.0f},
        {"1e", 1.0f},
        {"-.5e-1", -0.05f},
        {"5.", 5.0f},
        {"0x1.8p1", 3.0f},
        {"0x", 0.0f},
        {"0x.8", 0.5f},
        {"0xAp+-1", 10.0f},
        {"0x1p", 1.0f},
        {"0x1P-2", 0.25f},
        {"inf", inf},
        {"-Infinity", -inf},
        {"1e39", inf},
        {"-1e400", -inf},
        {"1e-50", 0.0f},
        {"0012", 12.0f},
        {"3.4028235e38", 3.4028235e38f},
        {"1e-45", 1e-45f},
        {"00000000000000000000000001", 1.0f},
    };
    for (const auto& c : floats) {
        SCOPED_TRACE(c.text);
        const Decoded d = Decode(ZOR_TYPE_FLOAT, ReplyFrame(c.text));
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(zortest::FloatOf(d.value), c.value);
    }
    // NaN is not equal even to itself, so it cannot be a row of the table above.
    const Decoded nan = Decode(ZOR_TYPE_FLOAT, ReplyFrame("nan"));
    EXPECT_EQ(nan.result, 0);
    EXPECT_TRUE(std::isnan(zortest::FloatOf(nan.value)));
    // The text underflows to -0, which compares equal to 0; only the sign bit shows that the minus
    // was kept.
    const Decoded negZero = Decode(ZOR_TYPE_FLOAT, ReplyFrame("-1e-60"));
    EXPECT_TRUE(std::signbit(zortest::FloatOf(negZero.value)));

    // Reading stops at the first character that is no digit, so "12.9" is 12 and not rounded. "-0"
    // passes because its magnitude is in range, and leading zeros do not count towards the limit.
    const struct {
        const char* text;
        uint16_t value;
    } unsigneds[] = {
        {"0", 0},          {"65535", 65535},
        {" 42", 42},       {"+7", 7},
        {"-0", 0},         {"00012", 12},
        {"12abc", 12},     {"12.9", 12},
        {"\n\v\f\r 9", 9}, {"000000000000000000000065535", 65535},
    };
    for (const auto& c : unsigneds) {
        SCOPED_TRACE(c.text);
        const Decoded d = Decode(ZOR_TYPE_UNSIGNED16, ReplyFrame(c.text));
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(zortest::Unsigned16Of(d.value), c.value);
    }
    EXPECT_TRUE(zortest::Logs().empty());
}

TEST_F(ProtocolTest, TextsWithoutANumberAreRejectedAndTheValueKept) {
    // Just one sign is allowed, so "+-1" holds no number. The byte 0xA0, a no-break space in
    // Latin-1, is not skipped as white space; its literal is split to keep the 12 out of the hex
    // escape.
    const char* texts[] = {"ABC",
                           " ",
                           "+",
                           "-",
                           ".",
                           "+-1",
                           "-+1",
                           "e5",
                           "x12",
                           "\xA0"
                           "12"};
    for (const char* text : texts) {
        for (uint32_t type : {ZOR_TYPE_FLOAT, ZOR_TYPE_UNSIGNED16}) {
            SCOPED_TRACE(text);
            zortest::ClearLogs();
            const Decoded d = Decode(type, ReplyFrame(text));
            EXPECT_EQ(d.result, 1);
            EXPECT_TRUE(Untouched(d.value));
            zortest::ExpectTraceLogs({{kNotNumber, {text}}});
        }
    }
    // "%u" reads no fraction or exponent of its own.
    zortest::ClearLogs();
    // Kept out of the list above because ".5" is a valid float.
    EXPECT_EQ(Decode(ZOR_TYPE_UNSIGNED16, ReplyFrame(".5")).result, 1);
    zortest::ExpectTraceLogs({{kNotNumber, {".5"}}});
}

TEST_F(ProtocolTest, Unsigned16OutOfRangeIsRejectedNotWrapped) {
    // Chosen for what cutting off high bits would make of them: 65536 and 4294967296 would turn
    // into 0, -65535 and 4294967297 into 1, and -1 into 65535. The last text does not even fit
    // into 64 bits.
    const char* texts[] = {
        "65536", "70000", "-1", "-65535", "4294967296", "4294967297", "99999999999999999999999999"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        zortest::ClearLogs();
        const Decoded d = Decode(ZOR_TYPE_UNSIGNED16, ReplyFrame(text));
        EXPECT_EQ(d.result, 1);
        EXPECT_TRUE(Untouched(d.value));
        zortest::ExpectTraceLogs({{kOutOfRange, {text}}});
    }
}

TEST_F(ProtocolTest, ZeroBytesNoLongerCutTheFrame) {
    // Text "12.5:" sums to 0x100: its checksum is 0x00, received and decoded.
    const Bytes wire = ReplyFrame("12.5:");
    ASSERT_EQ(wire[wire.size() - 2], 0x00);
    const auto r = Receive(wire);
    ASSERT_EQ(r.code, zor::ReplyOutcome::kReceived);
    EXPECT_EQ(r.frame, wire);
    const Decoded d = Decode(ZOR_TYPE_FLOAT, r.frame);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(zortest::FloatOf(d.value), 12.5f);
    EXPECT_TRUE(zortest::Logs().empty());

    // A zero byte inside the text is rejected, even when the checksum is right.
    for (uint32_t type : {ZOR_TYPE_FLOAT, ZOR_TYPE_UNSIGNED16}) {
        // The zero byte is tried at the end, at the start and in the middle. Reception still
        // succeeds, as it goes by length and not by a terminator; it is decoding that refuses the
        // text.
        for (const Bytes& text : {Bytes{'1', '2', 0}, Bytes{0, '1', '2'}, Bytes{'1', 0, '2'}}) {
            zortest::ClearLogs();
            const auto z = Receive(ReplyFrame(text));
            ASSERT_EQ(z.code, zor::ReplyOutcome::kReceived);
            const Decoded zd = Decode(type, z.frame);
            EXPECT_EQ(zd.result, 1);
            EXPECT_TRUE(Untouched(zd.value));
            zortest::ExpectTraceLogs({{kZeroByte, {}}});
        }
    }
}

// A number text padded so that its checksum takes the wanted value. Neither a 0x00 nor
// an ETX goes into the text, and its last byte is not the checksum of the bytes before
// it: otherwise a wrong checksum ETX would leave a shorter frame that is right.
Bytes TextWithChecksum(const std::string& number, uint8_t checksum) {
    // The space ends the number, so that the two bytes added below cannot be read as part of it.
    Bytes text = zortest::ToBytes(number + " ");
    uint8_t sum = 0;
    for (uint8_t b : text) {
        sum = static_cast<uint8_t>(sum + b);
    }
    // The loop needs no bound: 0 and ETX each rule out one filler and the third condition at most
    // two, so one of 'A' to 'E' fits. For "0" and checksum 0 the sum is 0x50; filler 'A' gives
    // 0x6F as the last byte, and 0x50 + 0x41 + 0x6F is 0x100.
    for (uint8_t filler = 'A';; ++filler) {
        const uint8_t last = static_cast<uint8_t>(checksum - sum - filler);
        if (last != 0 && last != zor::kEtx && last != static_cast<uint8_t>(sum + filler)) {
            text.push_back(filler);
            text.push_back(last);
            return text;
        }
    }
}

// Starts at index 1 to pass over STX and stops before upTo. The caller leaves out the last two
// bytes, since the checksum may itself equal ETX and the end byte does.
bool HasEtx(const Bytes& frame, size_t upTo) {
    for (size_t i = 1; i < upTo; ++i) {
        if (frame[i] == zor::kEtx) {
            return true;
        }
    }
    return false;
}

// Every right checksum is accepted, whatever its value; no wrong one is.
TEST_F(ProtocolTest, EveryChecksumValueIsAcceptedWhenRightAndRefusedWhenWrong) {
    for (int c = 0; c < 256; ++c) {
        // Multiplying by 257 puts c into both bytes of the number, which spreads the values over
        // the 16-bit range. Odd rounds send c.25 instead, which a float holds exactly, so the
        // result can be compared with ==.
        const uint16_t number = static_cast<uint16_t>(c * 257);
        const bool isFloat = c % 2 == 1;
        const std::string numberText = isFloat ? std::to_string(c) + ".25" : std::to_string(number);
        const Bytes text = TextWithChecksum(numberText, static_cast<uint8_t>(c));
        const uint32_t type = isFloat ? ZOR_TYPE_FLOAT : ZOR_TYPE_UNSIGNED16;
        Bytes wire = ReplyFrame(text);
        ASSERT_EQ(wire[wire.size() - 2], c);
        ASSERT_FALSE(HasEtx(wire, wire.size() - 2));
        wire.push_back(0x02);  // the start of whatever follows on the line

        const auto r = Receive(wire);
        ASSERT_EQ(r.code, zor::ReplyOutcome::kReceived) << "checksum " << c;
        const Decoded d = Decode(type, r.frame);
        ASSERT_EQ(d.result, 0) << "checksum " << c;
        if (isFloat) {
            EXPECT_EQ(zortest::FloatOf(d.value), static_cast<float>(c) + 0.25f);
        } else {
            EXPECT_EQ(zortest::Unsigned16Of(d.value), number);
        }

        for (int wrong = 0; wrong < 256; ++wrong) {
            if (wrong == c) {
                continue;
            }
            Bytes bad = wire;
            // Counted from the end, the extra 0x02 is byte 1, the ETX byte 2 and the checksum byte
            // 3.
            bad[bad.size() - 3] = static_cast<uint8_t>(wrong);
            const auto rb = Receive(bad);
            // An example is c = 1 with 2 sent in its place: at the ETX the bytes after STX sum to
            // 3, so reception goes on, takes the 0x02 and then meets silence.
            if (rb.code != zor::ReplyOutcome::kReceived) {
                // Text and wrong checksum sum to 3: the ETX is taken for a checksum byte
                // and no other ETX comes. Refused all the same.
                ASSERT_EQ(rb.code, zor::ReplyOutcome::kBroken);
                continue;
            }
            const Decoded db = Decode(type, rb.frame);
            // For the other wrong values a frame does arrive, and decoding has to refuse it. When
            // ETX is sent as the checksum, that frame is one byte shorter and the text's last byte
            // stands where the checksum belongs.
            ASSERT_EQ(db.result, 1) << "checksum " << c << " sent as " << wrong;
            ASSERT_TRUE(Untouched(db.value));
        }
    }
}

}  // namespace
