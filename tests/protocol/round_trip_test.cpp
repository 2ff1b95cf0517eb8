/*
 * Random values run through the protocol code in both directions, tag by tag. For reading, a
 * number becomes controller text, is wrapped in a reply frame, received, decoded and compared with
 * the number it began as. For writing, the round's number is built into a frame whose field is
 * parsed back. The read request built once per tag is the reference for its write frames. One
 * seeded generator is shared by reference, so an added or removed draw changes the values after
 * it.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "protocol/frames.h"
#include "protocol/number_text.h"
#include "protocol/reply.h"
#include "tags/address.h"
#include "tests/protocol/protocol_support.h"

namespace {

using zortest::Bytes;
using zortest::ProtocolTest;

struct Tag {
    std::string address;
    const zor::Operation* op;
};

std::vector<Tag> AllTags() {
    std::vector<Tag> tags;
    for (char feeder = '1'; feeder <= '4'; ++feeder) {
        for (const zor::Operation& op : zor::kOperations) {
            tags.push_back({std::string(1, feeder) + op.code, &op});
        }
    }
    return tags;
}

float RandomFloat(std::mt19937& rng) {
    // One draw in four takes a raw 32-bit pattern, which can reach subnormals, negative zero and
    // the ends of the range; infinities and NaNs are drawn again.
    if (rng() % 4 == 0) {
        uint32_t bits;
        float f;
        do {
            bits = static_cast<uint32_t>(rng());
            std::memcpy(&f, &bits, sizeof f);
        } while (!std::isfinite(f));
        return f;
    }
    // Magnitudes a feeder works with, 1e-4 to 1e6.
    std::uniform_real_distribution<double> exponent(-4.0, 6.0);
    // Drawing the exponent spreads the samples evenly over ten decades; drawing the value itself
    // would put about nine in ten above 1e5.
    const double magnitude = std::pow(10.0, exponent(rng));
    return static_cast<float>(rng() % 2 ? magnitude : -magnitude);
}

// One of the ways a controller may write a float's value, exact for a float.
std::string FloatText(float f, std::mt19937& rng) {
    char buf[40];
    std::to_chars_result r{};
    switch (rng() % 3) {
        case 0:
            r = std::to_chars(buf, buf + sizeof buf, f);
            break;
        case 1:
            r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
            break;
        default:
            // Nine significant digits are enough to tell any two floats apart, so this form also
            // reads back to the same bits.
            r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::general, 9);
            break;
    }
    std::string text(buf, r.ptr);
    // The sign goes on before the blanks, giving "  +1.5", and a negative number is left out so
    // that "+-1.5" cannot arise.
    if (rng() % 4 == 0 && text.size() < 26 && text[0] != '-') {
        text = "+" + text;
    }
    if (rng() % 4 == 0 && text.size() < 25) {
        text = "  " + text;
    }
    if (rng() % 4 == 0 && text.size() < 25) {
        text += " kg";
    }
    return text;
}

std::string Unsigned16Text(uint16_t u, std::mt19937& rng) {
    std::string text = std::to_string(u);
    if (rng() % 3 == 0) {
        text = std::string(rng() % 10, '0') + text;
    }
    return text;
}

// The length test comes first because the later terms index back from the end and subtract 3. A
// six-byte request has its checksum at index 4, computed with a length of 3.
bool Verifies(const uint8_t* frame, uint16_t length) {
    return length >= 4 && frame[0] == zor::kStx && frame[length - 1] == zor::kEtx &&
           zor::Checksum(frame, static_cast<uint16_t>(length - 3)) == frame[length - 2];
}

// A write frame of the tag's kind verifies and carries the value, cut to its field.
void CheckWriteFrame(const char* address, uint32_t kind, float f, uint16_t u,
                     const uint8_t* readRequest) {
    if (kind == ZOR_KIND_READ_ONLY) {
        return;
    }
    ValueArea value;
    std::memcpy(value.bytes, &f, sizeof f);
    // The 16-bit value sits in bytes 2 and 3, so this copy must follow the float's, which fills
    // bytes 0 to 3.
    if (kind == ZOR_KIND_WRITE_UNSIGNED16) {
        std::memcpy(value.bytes + 2, &u, sizeof u);
    }
    uint8_t frame[zor::kFrameBufferSize];
    uint16_t length = 0;
    ASSERT_EQ(zor::BuildWriteFrame(address, kind, &value, frame, &length), 0) << f;
    ASSERT_TRUE(Verifies(frame, length));
    ASSERT_EQ(std::memcmp(frame, readRequest, 4), 0);
    const char* field = reinterpret_cast<const char*>(frame + 4);
    switch (kind) {
        case ZOR_KIND_WRITE_FLOAT: {
            ASSERT_EQ(length, zor::kFloatFrameLength);
            float back = 0.0f;
            ASSERT_TRUE(zor::ReadFloatText(field, 9, &back));
            // The digits after the point set the error allowed for cutting: in "12.345678" the
            // point is at index 2, leaving 6 decimals and 1e-6. Without a point a whole unit is
            // allowed. The term relative to f covers float rounding, which dominates for large
            // values.
            const char* point = static_cast<const char*>(std::memchr(field, '.', 9));
            const int decimals = point ? static_cast<int>(field + 8 - point) : 0;
            const double tolerance =
                std::pow(10.0, -decimals) + 1e-6 + std::fabs(static_cast<double>(f)) * 2e-7;
            ASSERT_LE(std::fabs(static_cast<double>(back) - f), tolerance)
                << std::string(field, 9) << " for " << f;
            break;
        }
        case ZOR_KIND_WRITE_UNSIGNED16: {
            ASSERT_EQ(length, zor::kUnsigned16FrameLength);
            zor::UnsignedText back{};
            ASSERT_TRUE(zor::ReadUnsignedText(field, 5, &back));
            ASSERT_EQ(back.magnitude, u);
            break;
        }
        default:
            // The remaining kinds carry no value, so the frame must equal the read request byte
            // for byte.
            ASSERT_EQ(length, zor::kReadRequestLength);
            ASSERT_EQ(std::memcmp(frame, readRequest, length), 0);
    }
}

// For every tag: the value a controller sends decodes to that value, and every frame the
// driver builds for the tag verifies and carries its value.
TEST_F(ProtocolTest, EveryTagRoundTripsRandomValues) {
    std::mt19937 rng(88);
    const std::vector<Tag> tags = AllTags();
    ASSERT_EQ(tags.size(), 88u);
    for (const Tag& tag : tags) {
        SCOPED_TRACE(tag.address);
        const char* address = tag.address.c_str();
        uint8_t request[zor::kFrameBufferSize];
        uint16_t requestLength = 0;
        zor::BuildReadRequest(address, request, &requestLength);
        ASSERT_EQ(requestLength, zor::kReadRequestLength);
        EXPECT_TRUE(Verifies(request, requestLength));
        EXPECT_EQ(std::string(request + 1, request + 4), tag.address);
        EXPECT_GE(request[4], 0x92);
        EXPECT_LE(request[4], 0xA2);

        const bool isFloat = tag.op->dataType == ZOR_TYPE_FLOAT;
        for (int i = 0; i < 60; ++i) {
            const float f = RandomFloat(rng);
            // Both numbers are drawn whatever the data type, since the write check picks f or u by
            // tagKind.
            const uint16_t u = static_cast<uint16_t>(rng());
            const std::string text = isFloat ? FloatText(f, rng) : Unsigned16Text(u, rng);
            ASSERT_LE(text.size(), zor::kMaxReplyText);
            zortest::ScriptedSource source(zortest::ReplyFrame(text));
            uint8_t reply[zor::kReplyBufferSize];
            uint16_t replyLength = 0;
            ASSERT_EQ(zor::ReceiveReply(source, zor::ReplyKind::kRead, reply, &replyLength),
                      zor::ReplyOutcome::kReceived)
                << text;
            ValueArea value = zortest::Patterned();
            ASSERT_EQ(zor::DecodeReadReply(tag.op->dataType, &value, reply, replyLength), 0)
                << text;
            if (isFloat) {
                const float got = zortest::FloatOf(value);
                // Compared as bits, so negative zero must keep its sign and no rounding is
                // allowed.
                ASSERT_EQ(std::memcmp(&got, &f, sizeof f), 0) << text;
            } else {
                ASSERT_EQ(zortest::Unsigned16Of(value), u) << text;
                // The number lies in bytes 2 and 3; byte 0 must still hold the pattern laid down
                // before decoding.
                ASSERT_EQ(value.bytes[0], zortest::Patterned().bytes[0]);
            }
            // Writes carry values that fit the field: below 1e9, above -1e8.
            const float w = std::fabs(f) < 1e8f ? f : std::fmod(f, 1e8f);
            // fmod keeps the sign, so -2.5e8 is written as -5e7, while a magnitude below 1e8 goes
            // in unchanged.
            CheckWriteFrame(address, tag.op->tagKind, w, u, request);
        }
    }
    EXPECT_TRUE(zortest::Logs().empty()) << ::testing::PrintToString(zortest::LogFormats());
}

}  // namespace
