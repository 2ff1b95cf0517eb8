// Several ports polled at once, one thread each, every one with its own InstanceArea and
// its own simulator: each poller must get exactly its own controller's values and have
// exactly its own writes applied, while the others open, close and transact beside it.
// Also run under ThreadSanitizer (label multiport).
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "holnet/holnet_config.h"
#include "tests/soak/soak.h"

namespace {

using zorsim::Fault;

TEST(Multiport, EachPortGetsItsOwnValuesWhileTheOthersRun) {
    HolSetLogLevel(ZOR_LOG_EVENT);
    HolSetLogFile("/dev/null");
    zordriverhost::Driver driver;
    std::vector<zordriverhost::Tag> tags;
    std::string error;
    ASSERT_TRUE(driver.Load("", &error)) << error;
    ASSERT_TRUE(zorsoak::ParseAllTags(driver, &tags, &error)) << error;

    constexpr int kPorts = 4;
    zorsoak::Options o;
    o.transactions = 88;
    o.timeoutUnits = 20;  // far above any stall of a busy machine
    std::vector<std::unique_ptr<zorsim::Simulator>> sims;
    std::vector<std::unique_ptr<zorsoak::Poller>> pollers;
    for (int i = 0; i < kPorts; ++i) {
        zorsim::Options so;
        so.baud = 115200;
        so.seed = 77 + static_cast<uint64_t>(i);
        // Faults that make the driver drain, retry and reject, without stale replies.
        so.faultProbability[zorsim::FaultIndex(Fault::kNoise)] = 0.05;
        so.faultProbability[zorsim::FaultIndex(Fault::kBadChecksum)] = 0.05;
        so.faultProbability[zorsim::FaultIndex(Fault::kSilence)] = 0.05;
        so.faultProbability[zorsim::FaultIndex(Fault::kCorruptByte)] = 0.05;
        so.faultSettings.corruptMayEndFrame = false;
        sims.push_back(std::make_unique<zorsim::Simulator>(so));
        ASSERT_TRUE(sims.back()->Start(&error)) << error;
        pollers.push_back(
            std::make_unique<zorsoak::Poller>(driver, tags, *sims.back(), o, 500 + i));
        ASSERT_TRUE(pollers.back()->Open(&error)) << error;
    }

    std::vector<zorsoak::PhaseResult> results(kPorts);
    std::vector<int32_t> reopened(kPorts, ZOR_OK);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPorts; ++i) {
        threads.emplace_back([&, i] {
            zorsoak::Poller& p = *pollers[static_cast<size_t>(i)];
            for (int k = 0; k < o.transactions; ++k) {
                p.Step();
                // Ports open and close beside the others' transactions.
                if (k % 22 == 21 && p.Reopen() != ZOR_OK) {
                    reopened[static_cast<size_t>(i)] = ZOR_COMM_FAIL;
                }
            }
            results[static_cast<size_t>(i)] = p.Check("port " + std::to_string(i + 1));
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }

    for (int i = 0; i < kPorts; ++i) {
        const zorsoak::Totals& t = results[static_cast<size_t>(i)].totals;
        std::string incidents;
        for (const std::string& s : results[static_cast<size_t>(i)].incidents) {
            incidents += "\n  " + s;
        }
        SCOPED_TRACE("port " + std::to_string(i + 1));
        EXPECT_EQ(reopened[static_cast<size_t>(i)], ZOR_OK);
        EXPECT_EQ(t.transactions, 88u);
        EXPECT_GT(t.results[0], 44u);
        EXPECT_EQ(t.wrongValues, 0u) << incidents;
        EXPECT_EQ(t.falseAcceptances, 0u) << incidents;
        EXPECT_LE(t.maxCall, zorsoak::CallBound(o));
    }
}

}  // namespace
