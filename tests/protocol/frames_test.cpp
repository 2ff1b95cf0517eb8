/*
 * Checks the frames the driver sends, byte for byte: read requests, commands, and writes of floats
 * and 16-bit unsigned numbers. The helpers pack a number into a ValueArea, have BuildWriteFrame
 * turn it into a frame and cut the number field out, so that a test can compare plain text. A
 * refused value or kind must leave the frame buffer and the length as they were and log one trace
 * message. The fixture calls ResetHost before each test, and loops that check logs clear them in
 * every round.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "protocol/frames.h"
#include "protocol/number_text.h"
#include "tests/protocol/protocol_support.h"

namespace {

using zortest::Bytes;
using zortest::ProtocolTest;

// The float covers bytes 0 to 3, so nothing of Patterned's filling is left in them.
ValueArea FloatValue(float f) {
    ValueArea v = zortest::Patterned();
    std::memcpy(v.bytes, &f, sizeof f);
    return v;
}

// The number sits in bytes 2 and 3 in the machine's own byte order. low0 and low1 fill the two
// bytes before it, so that a test can show they have no effect on the frame.
ValueArea Unsigned16Value(uint16_t u, uint8_t low0, uint8_t low1) {
    ValueArea v;
    v.bytes[0] = low0;
    v.bytes[1] = low1;
    std::memcpy(v.bytes + 2, &u, sizeof u);
    return v;
}

// Returns just the bytes the builder reports as written. The check is EXPECT_EQ because ASSERT_EQ
// cannot stand in a function that returns a value; after a refusal length is still 0 and the
// result is empty.
Bytes Built(const char* address, uint32_t kind, const ValueArea* value) {
    uint8_t frame[zor::kFrameBufferSize];
    std::memset(frame, 0xEE, sizeof frame);
    uint16_t length = 0;
    EXPECT_EQ(zor::BuildWriteFrame(address, kind, value, frame, &length), 0);
    return Bytes(frame, frame + length);
}

// A float frame is STX, three address characters, nine field characters, checksum and ETX: 1 + 3 +
// 9 + 1 + 1 = 15 bytes, which puts the field at bytes 4 to 12. Another size gives an empty string,
// not iterators past the end.
std::string FloatField(float f) {
    const ValueArea v = FloatValue(f);
    const Bytes frame = Built("101", ZOR_KIND_WRITE_FLOAT, &v);
    EXPECT_EQ(frame.size(), zor::kFloatFrameLength);
    return frame.size() == 15 ? std::string(frame.begin() + 4, frame.begin() + 13) : "";
}

TEST_F(ProtocolTest, WorkedFramesAreByteExact) {
    uint8_t frame[zor::kFrameBufferSize];
    uint16_t length = 0;
    zor::BuildReadRequest("151", frame, &length);
    EXPECT_EQ(Bytes(frame, frame + length), (Bytes{0x02, 0x31, 0x35, 0x31, 0x97, 0x03}));

    const Bytes command{0x02, 0x31, 0x30, 0x37, 0x98, 0x03};
    zor::BuildReadRequest("107", frame, &length);
    EXPECT_EQ(Bytes(frame, frame + length), command);
    EXPECT_EQ(Built("107", ZOR_KIND_COMMAND, nullptr), command) << "a command reads no value";

    const ValueArea f = FloatValue(12.5f);
    // The checksum by hand: "101" sums to 0x92, "12.5" to 0xC6 and the five zeros to 0xF0.
    // Together that is 0x248, of which the low byte 0x48 is sent.
    EXPECT_EQ(Built("101", ZOR_KIND_WRITE_FLOAT, &f),
              (Bytes{0x02, 0x31, 0x30, 0x31, 0x31, 0x32, 0x2E, 0x35, 0x30, 0x30, 0x30, 0x30, 0x30,
                     0x48, 0x03}));
    const ValueArea u = Unsigned16Value(3, 0xFF, 0xFF);
    EXPECT_EQ(Built("106", ZOR_KIND_WRITE_UNSIGNED16, &u),
              (Bytes{0x02, 0x31, 0x30, 0x36, 0x30, 0x30, 0x30, 0x30, 0x33, 0x8A, 0x03}));
    EXPECT_TRUE(zortest::Logs().empty());
}

TEST_F(ProtocolTest, ChecksumAddsTheBytesAfterStxModulo256) {
    const uint8_t frame[] = {0xFF, 0xFF, 0xFF, 0x03, 0x80};
    EXPECT_EQ(zor::Checksum(frame, 0), 0);
    EXPECT_EQ(zor::Checksum(frame, 1), 0xFF);
    // Byte 0 is left out of the sum: 0xFF + 0xFF + 0x03 is 0x201, which leaves 0x01.
    EXPECT_EQ(zor::Checksum(frame, 3), 0x01);
    EXPECT_EQ(zor::Checksum(frame, 4), 0x81);
}

TEST_F(ProtocolTest, FloatFieldIsTheFirstNineCharactersOfFixedFormat) {
    const struct {
        float value;
        const char* field;
    } cases[] = {
        {12.5f, "12.500000"},        {1.5f, "01.500000"},         {0.0f, "00.000000"},
        {-0.0f, "-0.000000"},        {-1.5f, "-1.500000"},        {-9.75f, "-9.750000"},
        {123.25f, "123.25000"},      {100.0f, "100.00000"},       {-12.5f, "-12.50000"},
        {123456.0f, "123456.00"},    {12345678.0f, "12345678."},  {123456789.0f, "123456792"},
        {999999936.0f, "999999936"}, {-99999992.0f, "-99999992"}, {0.1f, "00.100000"},
        {99.99999f, "99.999992"},    {0.0000005f, "00.000000"},   {0.0000015f, "00.000002"},
        {-0.0000001f, "-0.000000"},  {1e-30f, "00.000000"},
    };
    // Longer texts are cut after nine characters: 123.25 formats as 123.250000 and loses its last
    // zero, while 12345678 keeps its point and no decimals.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(FloatField(c.value), c.field);
    }
}

// The rendering must be what the C library's "%09f" gives, rounding included.
TEST_F(ProtocolTest, FixedFormatMatchesTheCLibrary) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<uint32_t> bits;
    std::uniform_real_distribution<float> small(-200.0f, 200.0f);
    char ours[zor::kFixedTextSize];
    char theirs[96];
    int compared = 0;
    for (int i = 0; i < 200000; ++i) {
        float f;
        // Random bit patterns reach every exponent, NaN and infinity included; the odd rounds stay
        // within 200 of zero, where the decimals matter.
        if (i % 2 == 0) {
            const uint32_t b = bits(rng);
            std::memcpy(&f, &b, sizeof f);
        } else {
            f = small(rng);
        }
        if (!std::isfinite(f)) {
            continue;
        }
        std::snprintf(theirs, sizeof theirs, "%09f", static_cast<double>(f));
        ASSERT_GT(zor::FormatFixed(f, ours), 0u);
        ASSERT_STREQ(ours, theirs) << "value " << f;
        ++compared;
    }
    // The 100000 odd rounds are all finite, so the count passes this bound only if bit patterns
    // were compared too.
    EXPECT_GT(compared, 100000);
}

TEST_F(ProtocolTest, FloatsThatCannotTravelAreRefusedWithoutTouchingTheFrame) {
    const float refused[] = {
        std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        1e9f,
        1.5e9f,
        std::numeric_limits<float>::max(),
        -1e8f,
        -123456789.0f,
        -std::numeric_limits<float>::max(),
    };
    // From 1e9 up, and from -1e8 down, the integer part with its sign takes ten characters or
    // more. Cutting it to nine would send a different number, hence the refusal.
    for (float f : refused) {
        SCOPED_TRACE(f);
        zortest::ClearLogs();
        const ValueArea v = FloatValue(f);
        uint8_t frame[zor::kFrameBufferSize];
        std::memset(frame, 0xEE, sizeof frame);
        uint16_t length = 0xBEEF;
        EXPECT_EQ(zor::BuildWriteFrame("101", ZOR_KIND_WRITE_FLOAT, &v, frame, &length), 1);
        EXPECT_EQ(length, 0xBEEF);
        EXPECT_EQ(Bytes(frame, frame + sizeof frame), Bytes(sizeof frame, 0xEE));
        const auto logs = zortest::Logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, ZOR_LOG_TRACE);
        EXPECT_EQ(logs[0].format, "ZORLW: Float value %f does not fit in a write frame.");
    }
    // The largest magnitudes that keep every integer digit.
    EXPECT_EQ(FloatField(std::nextafter(1e9f, 0.0f)), "999999936");
    // Floats of this size are 8 apart, so the neighbour of -100000000 is -99999992, which fills
    // the nine characters exactly.
    EXPECT_EQ(FloatField(std::nextafter(-1e8f, 0.0f)), "-99999992");
}

TEST_F(ProtocolTest, Unsigned16FieldIsFiveDigitsOfTheValueAtOffsetTwo) {
    const struct {
        uint16_t value;
        const char* field;
    } cases[] = {{0, "00000"}, {7, "00007"}, {1234, "01234"}, {65535, "65535"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const ValueArea a = Unsigned16Value(c.value, 0x00, 0x00);
        const ValueArea b = Unsigned16Value(c.value, 0xFF, 0x31);
        const Bytes frame = Built("406", ZOR_KIND_WRITE_UNSIGNED16, &a);
        ASSERT_EQ(frame.size(), zor::kUnsigned16FrameLength);
        EXPECT_EQ(std::string(frame.begin() + 4, frame.begin() + 9), c.field);
        EXPECT_EQ(frame, Built("406", ZOR_KIND_WRITE_UNSIGNED16, &b)) << "bytes 0 and 1 unused";
    }
}

TEST_F(ProtocolTest, KindsWithoutAWriteFrameAreRefused) {
    for (uint32_t kind : {0u, 1u, 5u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(kind);
        zortest::ClearLogs();
        const ValueArea v = FloatValue(1.0f);
        uint8_t frame[zor::kFrameBufferSize];
        std::memset(frame, 0xEE, sizeof frame);
        uint16_t length = 0xBEEF;
        EXPECT_EQ(zor::BuildWriteFrame("151", kind, &v, frame, &length), 1);
        EXPECT_EQ(length, 0xBEEF);
        EXPECT_EQ(Bytes(frame, frame + sizeof frame), Bytes(sizeof frame, 0xEE));
        zortest::ExpectTraceLogs(
            {{"ZORLW: No write frame for tag kind %u.", {std::to_string(kind)}}});
    }
}

}  // namespace
