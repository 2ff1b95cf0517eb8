// GetInfo (slot 14): the driver's fixed description for the host. It touches no port
// and no instance.
#include <array>
#include <cstddef>

#include "entry/slots.h"

namespace zor {
namespace {

// Length of the banner text, without its terminator.
constexpr size_t kBannerLength = 379;

// GetInfo's banner: a line feed, then six rows of 62 columns in code page 437, each
// followed by a line feed.
constexpr char kNotice[] = "ZORLWDV driver, version " ZOR_VERSION;
constexpr size_t kInner = 60;
constexpr size_t kNoticeLength = sizeof kNotice - 1;
static_assert(kNoticeLength <= kInner, "the notice fits its row");

constexpr std::array<char, kBannerLength + 1> MakeBanner() {
    std::array<char, kBannerLength + 1> b{};
    size_t at = 0;
    auto put = [&](char c, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            b[at++] = c;
        }
    };
    auto text = [&](const char* s) {
        while (*s != '\0') {
            b[at++] = *s++;
        }
    };
    constexpr char kH = '\xC4', kV = '\xB3', kFull = '\xDB', kDark = '\xB2', kMedium = '\xB1',
                   kLight = '\xB0';
    put('\n', 1);
    put('\xDA', 1), put(kH, kInner), put('\xBF', 1), put('\n', 1);
    put(kV, 1), put(' ', 1), put(kFull, 5), put(kDark, 6), put(kMedium, 6), put(kLight, 6);
    text("  Z O R L W  ");
    put(kLight, 4), put(kMedium, 6), put(kDark, 6), put(kFull, 5), put(' ', 2), put(kV, 1);
    put('\n', 1);
    put(kV, 1), put(' ', 15), text("T.R.K,Loss-In-Weight System."), put(' ', 17), put(kV, 1);
    put('\n', 1);
    put(kV, 1), put(' ', 6), text("T.R.K,Loss-In-Weight System Communication protocol");
    put(' ', 4), put(kV, 1), put('\n', 1);
    const size_t left = (kInner - kNoticeLength) / 2;
    put(kV, 1), put(' ', left), text(kNotice), put(' ', kInner - kNoticeLength - left);
    put(kV, 1), put('\n', 1);
    put('\xC0', 1), put(kH, kInner), put('\xD9', 1), put('\n', 1);
    b[at] = '\0';
    return b;
}

constexpr std::array<char, kBannerLength + 1> kBanner = MakeBanner();
static_assert(kBanner[kBannerLength - 1] == '\n' && kBanner[kBannerLength] == '\0',
              "the banner is 379 characters");

}  // namespace

HostResult GetInfo(RequestBlock* request) {
    InfoBlock* block = static_cast<InfoBlock*>(request->params);
    block->magic82 = 82;
    block->shortName = "LW";
    block->banner = kBanner.data();
    block->value34 = 34;
    block->value4 = 4;
    block->defaults = kDefaultLine;
    block->value630020 = 0x00630020;
    return HostResult::kOk;
}

}  // namespace zor
