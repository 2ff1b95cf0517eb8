// GetInfo: the block the host reads before any instance exists, and the banner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry/slots.h"
#include "tests/support/recording_host.h"

namespace {

// Gives the banner's bytes by value, so the expected text does not depend on how this source file
// is encoded.
std::string Repeat(unsigned char c, size_t n) {
    return std::string(n, static_cast<char>(c));
}
std::string Ch(unsigned char c) {
    return Repeat(c, 1);
}

TEST(GetInfoTest, FillsTheBlockWithoutAnInstance) {
    InfoBlock block;
    // Filled with a byte no field expects: in a zeroed block, stopBits and parity would pass even
    // if GetInfo never wrote them.
    std::memset(&block, 0xEE, sizeof block);
    RequestBlock request{nullptr, ZOR_FN_GET_INFO, {}, &block};
    zortest::ResetHost();
    EXPECT_EQ(zor::GetInfo(&request), zor::HostResult::kOk);
    EXPECT_EQ(block.magic82, 82u);
    EXPECT_STREQ(block.shortName, "LW");
    EXPECT_EQ(block.value34, 34u);
    EXPECT_EQ(block.value4, 4u);
    EXPECT_EQ(block.defaults.baudRate, 2400);
    EXPECT_EQ(block.defaults.dataBits, 8);
    EXPECT_EQ(block.defaults.stopBits, 0);
    EXPECT_EQ(block.defaults.parity, 0);
    EXPECT_EQ(block.value630020, 0x00630020u);
    // A null banner must stop the test here, since strlen reads through it next.
    ASSERT_NE(block.banner, nullptr);
    EXPECT_EQ(std::strlen(block.banner), 379u);
    EXPECT_TRUE(zortest::Logs().empty());
    // Static texts: the same pointers every time.
    InfoBlock again{};
    request.params = &again;
    zor::GetInfo(&request);
    EXPECT_EQ(again.banner, block.banner);
    EXPECT_EQ(again.shortName, block.shortName);
}

TEST(GetInfoTest, BannerRowsAreByteExact) {
    InfoBlock block{};
    RequestBlock request{nullptr, ZOR_FN_GET_INFO, {}, &block};
    zor::GetInfo(&request);
    const std::string banner = block.banner;
    const std::string notice = "ZORLWDV driver, version " ZOR_VERSION;
    // The sizes are unsigned, so a longer notice would wrap the subtractions below to a huge
    // padding.
    ASSERT_LE(notice.size(), 60u);
    // An odd space goes to the right: a notice of 31 characters leaves 29, so 14 before it and 15
    // after.
    const size_t left = (60 - notice.size()) / 2;
    const std::vector<std::string> rows = {
        Ch(0xDA) + Repeat(0xC4, 60) + Ch(0xBF),
        Ch(0xB3) + " " + Repeat(0xDB, 5) + Repeat(0xB2, 6) + Repeat(0xB1, 6) + Repeat(0xB0, 6) +
            "  Z O R L W  " + Repeat(0xB0, 4) + Repeat(0xB1, 6) + Repeat(0xB2, 6) +
            Repeat(0xDB, 5) + "  " + Ch(0xB3),
        Ch(0xB3) + std::string(15, ' ') + "T.R.K,Loss-In-Weight System." + std::string(17, ' ') +
            Ch(0xB3),
        Ch(0xB3) + std::string(6, ' ') + "T.R.K,Loss-In-Weight System Communication protocol" +
            std::string(4, ' ') + Ch(0xB3),
        Ch(0xB3) + std::string(left, ' ') + notice + std::string(60 - notice.size() - left, ' ') +
            Ch(0xB3),
        Ch(0xC0) + Repeat(0xC4, 60) + Ch(0xD9),
    };
    std::string expected = "\n";
    for (const std::string& row : rows) {
        EXPECT_EQ(row.size(), 62u) << row;
        expected += row + "\n";
    }
    // One leading newline, then six rows of 62 bytes and a newline each: 1 + 6 * 63 = 379.
    ASSERT_EQ(expected.size(), 379u);
    EXPECT_EQ(banner, expected);
    // The fifth row as delivered: the notice centred between the borders.
    const std::string fifth = banner.substr(1 + 4 * 63, 62);
    // The borders stand at 0 and 61 of the row. A notice of 31 characters found at 15 has 15 - 1 =
    // 14 spaces before it and 61 - 46 = 15 after, which is within the one allowed.
    const size_t first = fifth.find(notice);
    ASSERT_NE(first, std::string::npos);
    const long leftMargin = static_cast<long>(first) - 1;
    const long rightMargin = 61 - static_cast<long>(first + notice.size());
    EXPECT_LE(std::labs(leftMargin - rightMargin), 1) << fifth;
}

}  // namespace
