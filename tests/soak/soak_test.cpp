// A bounded fault soak: every phase polls each of the 88 tags once through the real
// driver while the simulator puts one kind of fault (or every kind) on a quarter of its
// replies. The driver must never pass off a wrong value or an unapplied write as success,
// except in the two ways the protocol itself cannot tell apart (see tests/soak/soak.h and
// docs/reliability.md): a reply that comes after the driver gave up lands on a later
// request, and a corrupted byte that turns into ETX or 00 ends the frame where a shorter
// text can pass its checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <ostream>

#include "holnet/holnet_config.h"
#include "tests/soak/soak.h"

namespace zorsoak {
// Test names and messages show the phase by its name.
void PrintTo(const Phase& phase, std::ostream* os) {
    *os << phase.name;
}
}  // namespace zorsoak

namespace {

using zorsim::Fault;

class SoakPhase : public ::testing::TestWithParam<zorsoak::Phase> {
  protected:
    static void SetUpTestSuite() {
        HolSetLogLevel(ZOR_LOG_EVENT);
        HolSetLogFile("/dev/null");
        std::string error;
        ASSERT_TRUE(driver_.Load("", &error)) << error;
        ASSERT_TRUE(zorsoak::ParseAllTags(driver_, &tags_, &error)) << error;
    }
    static zordriverhost::Driver driver_;
    static std::vector<zordriverhost::Tag> tags_;
};

zordriverhost::Driver SoakPhase::driver_;
std::vector<zordriverhost::Tag> SoakPhase::tags_;

zorsoak::Options TestOptions() {
    zorsoak::Options o;
    o.transactions = 88;
    // T = 200 ms: failed attempts stay short, yet T is far above any stall of a machine
    // busy with the rest of the suite, which would make a reply late where no fault was
    // meant. Late replies come well after it.
    o.timeoutUnits = 20;
    o.lateDelay = std::chrono::milliseconds(600);
    o.vanishFor = std::chrono::milliseconds(100);
    return o;
}

TEST_P(SoakPhase, ChecksHold) {
    const zorsoak::Phase& phase = GetParam();
    const zorsoak::Options o = TestOptions();
    zorsoak::PhaseResult r;
    std::string error;
    const uint64_t seed = 1000 + std::hash<std::string>{}(phase.name) % 1000;
    ASSERT_TRUE(zorsoak::RunPhase(driver_, tags_, o, phase, seed, &r, &error)) << error;
    const zorsoak::Totals& t = r.totals;
    std::string incidents;
    for (const std::string& i : r.incidents) {
        incidents += "\n  " + i;
    }

    EXPECT_EQ(t.transactions, 88u);
    EXPECT_EQ(t.results[0] + t.results[1] + t.results[2], t.transactions) << "other results";
    EXPECT_LE(t.maxCall, zorsoak::CallBound(o));
    const bool any = std::any_of(phase.probability.begin(), phase.probability.end(),
                                 [](double p) { return p > 0; });
    if (any) {
        EXPECT_GT(t.faults, 0u) << "the phase injected nothing";
    } else {
        EXPECT_EQ(t.results[0], t.transactions);
    }

    const bool late = phase.probability[zorsim::FaultIndex(Fault::kLate)] > 0;
    const bool endsFrame =
        phase.corruptMayEndFrame && phase.probability[zorsim::FaultIndex(Fault::kCorruptByte)] > 0;
    const uint64_t explained =
        (late ? t.staleValues + t.nothingStored : 0) + (endsFrame ? t.endedEarly : 0);
    EXPECT_EQ(t.wrongValues, explained) << incidents;
    EXPECT_EQ(t.falseAcceptances, late ? t.appliedLater : 0) << incidents;
    if (!phase.corruptMayEndFrame) {
        for (const auto& byPosition : t.corruptions) {
            EXPECT_EQ(byPosition[2], 0u) << "a corruption a checksum can catch went through";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFaultKind, SoakPhase,
                         ::testing::ValuesIn(zorsoak::StandardPhases(0.25)),
                         [](const ::testing::TestParamInfo<zorsoak::Phase>& info) {
                             std::string name;
                             for (char c : info.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

}  // namespace
