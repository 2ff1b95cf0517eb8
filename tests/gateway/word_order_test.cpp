/*
 * Checks how a 32-bit value is split over two 16-bit registers in either word order and put
 * together again. One table serves floats and integers: each row's value is written, compared with
 * the expected pair and read back. A separate test covers the names of the orders.
 */
#include "gateway/word_order.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorgateway {
namespace {

// Register pairs worked out by hand from the IEEE-754 bit patterns: a byte swapped
// inside a word, or the words in the wrong order, shows in one of them.
struct Case {
    float value;
    uint32_t bits;
    uint16_t abcd[2];
    uint16_t cdab[2];
};
// The smallest denormal sets only the lowest bit, so it shows where the low word lands.
constexpr Case kCases[] = {
    {1.0f, 0x3F800000, {0x3F80, 0x0000}, {0x0000, 0x3F80}},
    {-2.5f, 0xC0200000, {0xC020, 0x0000}, {0x0000, 0xC020}},
    {123.456f, 0x42F6E979, {0x42F6, 0xE979}, {0xE979, 0x42F6}},
    {0.0f, 0x00000000, {0x0000, 0x0000}, {0x0000, 0x0000}},
    {std::numeric_limits<float>::denorm_min(), 0x00000001, {0x0000, 0x0001}, {0x0001, 0x0000}},
};

TEST(WordOrder, FloatsAndIntegersLieInTheRegistersAsTheOrderSays) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        for (const auto& [order, want] :
             {std::pair{WordOrder::kAbcd, c.abcd}, std::pair{WordOrder::kCdab, c.cdab}}) {
            uint16_t regs[2] = {};
            PutFloat32(c.value, order, regs);
            EXPECT_EQ(regs[0], want[0]);
            EXPECT_EQ(regs[1], want[1]);
            // Exact equality is right here, because the bits are only moved and nothing is
            // rounded.
            EXPECT_EQ(GetFloat32(want, order), c.value);

            PutUint32(c.bits, order, regs);
            EXPECT_EQ(regs[0], want[0]);
            EXPECT_EQ(regs[1], want[1]);
            EXPECT_EQ(GetUint32(want, order), c.bits);
        }
    }
}

TEST(WordOrder, NamesParse) {
    WordOrder o = WordOrder::kAbcd;
    EXPECT_TRUE(ParseWordOrder("CDAB", &o));
    EXPECT_EQ(o, WordOrder::kCdab);
    EXPECT_TRUE(ParseWordOrder("abcd", &o));
    EXPECT_EQ(o, WordOrder::kAbcd);
    // Orders that swap the bytes inside a word are refused, as are names that are too short or too
    // long; upper and lower case are both accepted.
    for (const char* bad : {"", "abc", "abcdx", "badc", "dcba"}) {
        EXPECT_FALSE(ParseWordOrder(bad, &o)) << bad;
    }
    EXPECT_STREQ(WordOrderName(WordOrder::kCdab), "cdab");
}

}  // namespace
}  // namespace zorgateway
