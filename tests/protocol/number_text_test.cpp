/*
 * Holds the driver's own number reading and writing against the C library's. Random texts go
 * through ReadFloatText and ReadUnsignedText and through strtof and strtoull, which must agree on
 * whether there is a number and on its value. A second part switches the process to a locale with
 * a decimal comma and checks that frames, decoded replies and FormatFixed still use the point. The
 * locale is state of the whole process, so the fixture saves it first and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "protocol/frames.h"
#include "protocol/number_text.h"
#include "protocol/reply.h"
#include "tests/protocol/protocol_support.h"

namespace {

using zortest::Bytes;

// The length may be 0, so empty texts are among the samples.
std::string RandomText(std::mt19937& rng, const std::string& alphabet, size_t maxLength) {
    std::uniform_int_distribution<size_t> length(0, maxLength);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string s(length(rng), ' ');
    for (char& c : s) {
        c = alphabet[pick(rng)];
    }
    return s;
}

// The C library's strtof in the "C" locale is what "%f" reads.
TEST(NumberTextTest, FloatTextsReadAsStrtofReadsThem) {
    std::mt19937 rng(7);
    const std::string alphabets[] = {
        " +-0123456789.eE",
        " \t+-0123456789.eExXpPaAbcdfF",
        "0123456789.e-infINFtyaAnN()_",
        "00000000123456789.e+-9",
    };
    int numbers = 0;
    for (int i = 0; i < 300000; ++i) {
        const std::string text = RandomText(rng, alphabets[i % 4], zor::kMaxReplyText);
        char* end = nullptr;
        const float expected = std::strtof(text.c_str(), &end);
        float got = -12345.0f;
        const bool found = zor::ReadFloatText(text.data(), text.size(), &got);
        ASSERT_EQ(found, end != text.c_str()) << '"' << text << '"';
        // When there is no number the output must keep its old value, here the -12345 set before
        // the call.
        if (!found) {
            ASSERT_EQ(got, -12345.0f);
            continue;
        }
        ++numbers;
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(got)) << '"' << text << '"';
        } else {
            // Comparing bytes tells -0 from 0, which == would not. NaN is handled apart because
            // its bits may differ between two correct readers.
            ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                << '"' << text << "\" read " << got << ", expected " << expected;
        }
    }
    EXPECT_GT(numbers, 50000);
}

TEST(NumberTextTest, UnsignedTextsReadAsStrtoullReadsThem) {
    std::mt19937 rng(11);
    for (int i = 0; i < 200000; ++i) {
        const std::string text = RandomText(rng, i % 2 ? " \t+-0123456789x" : "0123456789", 27);
        char* end = nullptr;
        const unsigned long long expected = std::strtoull(text.c_str(), &end, 10);
        zor::UnsignedText got{};
        const bool found = zor::ReadUnsignedText(text.data(), text.size(), &got);
        ASSERT_EQ(found, end != text.c_str()) << '"' << text << '"';
        if (!found) {
            continue;
        }
        // strtoull negates a text with a minus sign modulo 2^64, so "-1" has magnitude 1 and is
        // expected as 0 - 1. A magnitude of UINT64_MAX is left out: strtoull answers an overflow
        // with its maximum whatever the sign, while 0 - UINT64_MAX is 1.
        if (!got.negative) {
            ASSERT_EQ(got.magnitude, expected) << '"' << text << '"';
        } else if (got.magnitude != UINT64_MAX) {
            ASSERT_EQ(0 - got.magnitude, expected) << '"' << text << '"';
        }
    }
}

// A host may set any locale; frames and decoded values must not change with it.
class CommaLocaleTest : public zortest::ProtocolTest {
  protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        // Kept as a copy, because a later setlocale call may overwrite the text the pointer leads
        // to.
        saved_ = std::setlocale(LC_ALL, nullptr);
    }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

    // Sets a locale with a decimal comma; false when none is installed.
    static bool SetCommaLocale(std::string* tried) {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252",
                                 "German", "deu", "de-DE"}) {
            *tried += std::string(" ") + name;
            // A name may be accepted without bringing a decimal comma. The loop then tries the
            // next one, and TearDown undoes whichever was set last.
            if (std::setlocale(LC_ALL, name) != nullptr &&
                std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
                return true;
            }
        }
        return false;
    }

  private:
    std::string saved_;
};

TEST_F(CommaLocaleTest, FramesAndDecodedValuesIgnoreTheHostsLocale) {
    std::string tried;
    if (!SetCommaLocale(&tried)) {
        GTEST_SKIP() << "no locale with a decimal comma is installed; tried" << tried;
    }
    char probe[32];
    std::snprintf(probe, sizeof probe, "%.1f", 12.5);
    std::printf("locale %s formats 12.5 as %s\n", std::setlocale(LC_ALL, nullptr), probe);

    ValueArea v;
    const float f = 12.5f;
    std::memcpy(v.bytes, &f, sizeof f);
    uint8_t frame[zor::kFrameBufferSize];
    uint16_t length = 0;
    ASSERT_EQ(zor::BuildWriteFrame("101", ZOR_KIND_WRITE_FLOAT, &v, frame, &length), 0);
    EXPECT_EQ(Bytes(frame, frame + length), (Bytes{0x02, 0x31, 0x30, 0x31, 0x31, 0x32, 0x2E, 0x35,
                                                   0x30, 0x30, 0x30, 0x30, 0x30, 0x48, 0x03}));

    // "12,5" must read as 12: the comma ends the number even where the locale takes it for the
    // decimal sign.
    const struct {
        const char* text;
        float value;
    } cases[] = {{"12.5", 12.5f}, {"-0.125", -0.125f}, {"12,5", 12.0f}, {"1.5e2", 150.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes reply = zortest::ReplyFrame(c.text);
        ValueArea out = zortest::Patterned();
        ASSERT_EQ(zor::DecodeReadReply(ZOR_TYPE_FLOAT, &out, reply.data(),
                                       static_cast<uint16_t>(reply.size())),
                  0);
        EXPECT_EQ(zortest::FloatOf(out), c.value);
    }
    char text[zor::kFixedTextSize];
    ASSERT_GT(zor::FormatFixed(-1.5, text), 0u);
    EXPECT_STREQ(text, "-1.500000");
}

}  // namespace
