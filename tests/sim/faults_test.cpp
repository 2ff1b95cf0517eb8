// What each fault makes of a correct reply, over many draws of its details.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "sim/faults.h"
#include "sim/frames.h"

namespace {

using zorsim::Bytes;
using zorsim::Fault;
using zorsim::WirePlan;

// Checks the plan PlanReply draws for each fault against the correct reply it starts from. A table
// pairs each fault with a check that returns an empty text or says what is wrong, and the first
// test runs it over several replies and many draws. The other tests check that draws differ, that
// a corruption can be kept from looking like a frame's end, and that fault names parse back. Each
// test draws from one generator with a fixed seed, so adding a rule or a reply shifts the draws
// that come after it.
constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;

struct Rule {
    Fault fault;
    // Returns an empty text when the plan is what the fault promises, else what is wrong.
    std::function<std::string(const Bytes& reply, const WirePlan& plan)> check;
};

// Shared by the faults that may change only timing: the bytes must be whole and the port must
// stay. It looks at neither delay nor pauses, so each caller checks its own.
std::string Plain(const Bytes& reply, const WirePlan& p) {
    if (p.bytes != reply) {
        return "bytes differ from the reply";
    }
    return p.vanish ? "vanishes" : "";
}

const Rule kRules[] = {
    {Fault::kNone,
     [](const Bytes& r, const WirePlan& p) -> std::string {
         if (!Plain(r, p).empty()) {
             return Plain(r, p);
         }
         return !p.pauses.empty() ? "pauses" : p.delay.count() != 0 ? "delay" : "";
     }},
    {Fault::kSilence,
     [](const Bytes&, const WirePlan& p) -> std::string {
         return !p.bytes.empty() ? "sends bytes" : p.vanish ? "vanishes" : "";
     }},
    {Fault::kVanish,
     [](const Bytes&, const WirePlan& p) -> std::string {
         return !p.bytes.empty() ? "sends bytes" : !p.vanish ? "does not vanish" : "";
     }},
    {Fault::kNoise,
     [](const Bytes& r, const WirePlan& p) -> std::string {
         // With a plan shorter than the reply this wraps to a huge number, so the size test must
         // come before extra is used as an offset.
         size_t extra = p.bytes.size() - r.size();
         if (p.bytes.size() <= r.size() || extra > 4) {
             return "not 1 to 4 bytes before the reply";
         }
         if (p.bytes.substr(extra) != r) {
             return "the reply does not follow the noise";
         }
         return p.bytes.substr(0, extra).find(kStx) != std::string::npos ? "STX in the noise" : "";
     }},
    {Fault::kWrongFirstByte,
     [](const Bytes& r, const WirePlan& p) -> std::string {
         // The sizes are compared first, so substr(1) is applied to both only when the lengths
         // agree.
         if (p.bytes.size() != r.size() || p.bytes.substr(1) != r.substr(1)) {
             return "more than the first byte changed";
         }
         return p.bytes[0] == kStx ? "the first byte is STX" : "";
     }},
    {Fault::kTruncated,
     [](const Bytes& r, const WirePlan& p) -> std::string {
         // Stopping at n-2 keeps this apart from kNoEtx, which loses one byte. Frame("12.5") has 7
         // bytes, so 1 to 5 of them may be sent. The subtraction is unsigned and needs a reply of
         // at least 2 bytes.
         if (p.bytes.empty() || p.bytes.size() > r.size() - 2) {
             return "not 1 to n-2 bytes";
         }
         return r.compare(0, p.bytes.size(), p.bytes) != 0 ? "not the start of the reply" : "";
     }},
    {Fault::kNoEtx,
     [](const Bytes& r, const WirePlan& p) -> std::string {
         return p.bytes != r.substr(0, r.size() - 1) ? "not the reply without its ETX" : "";
     }},
    {Fault::kBadChecksum,
     [](const Bytes& r, const WirePlan& p) -> std::string {
         size_t n = r.size();
         // The checksum is the last byte but one. In a 7-byte reply only byte 5 may differ, while
         // bytes 0 to 4 and the ETX at 6 must stay.
         if (p.bytes.size() != n || p.bytes.substr(0, n - 2) != r.substr(0, n - 2) ||
             p.bytes[n - 1] != kEtx) {
             return "more than the checksum changed";
         }
         char sum = p.bytes[n - 2];
         if (sum == r[n - 2]) {
             return "checksum unchanged";
         }
         // A checksum turned into one of these would upset the framing too, and the reader would
         // no longer be tested on the checksum alone.
         return sum == 0 || sum == kStx || sum == kEtx ? "checksum became a control byte" : "";
     }},
    {Fault::kBang,
     [](const Bytes&, const WirePlan& p) -> std::string {
         return p.bytes != zorsim::BangReply() ? "not !" : "";
     }},
    {Fault::kLate,
     [](const Bytes& r, const WirePlan& p) -> std::string {
         if (!Plain(r, p).empty()) {
             return Plain(r, p);
         }
         // This is the default late delay, as the test passes FaultSettings unchanged; a new
         // default must be entered here too.
         return p.delay != std::chrono::milliseconds(1500) ? "not the late delay" : "";
     }},
    {Fault::kPieces,
     [](const Bytes& r, const WirePlan& p) -> std::string {
         if (!Plain(r, p).empty()) {
             return Plain(r, p);
         }
         // Each pause is an offset where the reply is broken, so 1 to 3 pauses make 2 to 4 pieces.
         if (p.pauses.empty() || p.pauses.size() > 3) {
             return "not 2 to 4 pieces";
         }
         // Strictly rising offsets inside the reply leave no piece empty: in 7 bytes, 2 and 5 give
         // pieces of 2, 3 and 2.
         for (size_t i = 0; i < p.pauses.size(); ++i) {
             if (p.pauses[i] < 1 || p.pauses[i] >= r.size() ||
                 (i > 0 && p.pauses[i] <= p.pauses[i - 1])) {
                 return "a break outside the reply or out of order";
             }
         }
         return "";
     }},
    {Fault::kCorruptByte,
     [](const Bytes& r, const WirePlan& p) -> std::string {
         if (p.bytes.size() != r.size()) {
             return "length changed";
         }
         int changed = 0;
         for (size_t i = 0; i < r.size(); ++i) {
             changed += p.bytes[i] != r[i];
         }
         return changed != 1 ? "not exactly one byte changed" : "";
     }},
};

TEST(SimFaults, EachFaultDoesWhatItSaysToEveryReply) {
    // A new fault kind without a rule stops the build here.
    static_assert(std::size(kRules) == zorsim::kFaultKinds);
    const Bytes replies[] = {zorsim::Frame("12.5"), zorsim::AckReply(), zorsim::BangReply(),
                             zorsim::Frame(std::string(27, '7'))};
    zorsim::Random random(42);
    zorsim::FaultSettings times;
    for (const Rule& rule : kRules) {
        for (const Bytes& reply : replies) {
            for (int draw = 0; draw < 300; ++draw) {
                WirePlan plan = zorsim::PlanReply(rule.fault, reply, random, times);
                std::string wrong = rule.check(reply, plan);
                ASSERT_EQ(wrong, "") << zorsim::FaultName(rule.fault) << " on "
                                     << zorsim::Hex(reply) << ": " << zorsim::Hex(plan.bytes);
            }
        }
    }
}

TEST(SimFaults, DetailsVaryFromDrawToDraw) {
    // A fault that always broke at the same place would test one case only.
    zorsim::Random random(1);
    Bytes reply = zorsim::Frame("123.456");
    for (Fault f : {Fault::kNoise, Fault::kTruncated, Fault::kCorruptByte, Fault::kPieces}) {
        std::set<std::string> seen;
        for (int draw = 0; draw < 100; ++draw) {
            WirePlan p = zorsim::PlanReply(f, reply, random, {});
            // kPieces leaves the bytes alone, so only the pause count and the first offset tell
            // its draws apart.
            seen.insert(p.bytes + "|" + std::to_string(p.pauses.size()) +
                        (p.pauses.empty() ? "" : std::to_string(p.pauses[0])));
        }
        EXPECT_GT(seen.size(), 3u) << zorsim::FaultName(f);
    }
}

TEST(SimFaults, ACorruptionCanBeKeptFromEndingTheFrame) {
    zorsim::Random random(5);
    zorsim::FaultSettings settings;
    settings.corruptMayEndFrame = false;
    Bytes reply = zorsim::Frame("55");
    for (int draw = 0; draw < 2000; ++draw) {
        Bytes b = zorsim::PlanReply(Fault::kCorruptByte, reply, random, settings).bytes;
        // The last byte is left out because the frame's own ETX belongs there. Writing i + 1 <
        // size also avoids wrapping on an empty result.
        for (size_t i = 0; i + 1 < b.size(); ++i) {
            ASSERT_NE(b[i], kEtx) << zorsim::Hex(b);
            ASSERT_NE(b[i], '\0') << zorsim::Hex(b);
        }
    }
}

TEST(SimFaults, NamesRoundTrip) {
    for (size_t i = 0; i < zorsim::kFaultKinds; ++i) {
        Fault f = static_cast<Fault>(i);
        Fault back = Fault::kNone;
        EXPECT_TRUE(zorsim::ParseFault(zorsim::FaultName(f), &back));
        EXPECT_EQ(back, f);
    }
    Fault f;
    // Names are matched by case, and a failed parse leaves nothing here that is read later.
    EXPECT_FALSE(zorsim::ParseFault("Silence", &f));
    EXPECT_FALSE(zorsim::ParseFault("", &f));
    // These faults act as if the request never arrived, so a write under them must not take
    // effect; a late reply still means the request was handled.
    EXPECT_TRUE(zorsim::LosesRequest(Fault::kSilence));
    EXPECT_TRUE(zorsim::LosesRequest(Fault::kBang));
    EXPECT_TRUE(zorsim::LosesRequest(Fault::kVanish));
    EXPECT_FALSE(zorsim::LosesRequest(Fault::kLate));
}

}  // namespace
