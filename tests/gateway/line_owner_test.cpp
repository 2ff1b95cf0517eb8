// The gateway's line owner with the real driver, loaded as zorlw loads it, and the
// simulated controller on the other end of a pseudo-terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/cache.h"
#include "gateway/config.h"
#include "gateway/line_owner.h"
#include "health/poll_log.h"
#include "tags/address.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/text_files.h"

namespace {

using namespace std::chrono_literals;
using zorgateway::Cache;
using zorgateway::LineOwner;
using zorgateway::Quality;
using zorgateway::Submitted;
using zorgateway::WriteRequest;
using zorgateway::WriteResult;
using zorhealth::FailureKind;
using zorsim::Fault;

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

const zor::Operation& Op(const char* tag) {
    return *zor::OperationOfTag(tag);
}

// Readings of a --json-log, by tag, and its port changes.
struct LogContents : zorhealth::PollLogSink {
    std::map<std::string, std::vector<zorhealth::Reading>> readings;
    std::vector<zorhealth::PortEvent> changes;
    void OnLine(const zorhealth::LineSettings&) override {}
    void OnReading(const zorhealth::Reading& r) override { readings[r.tag].push_back(r); }
    void OnPortChange(const zorhealth::PortChange& c) override { changes.push_back(c.event); }
};

class LineOwnerTest : public ::testing::Test {
  protected:
    // The simulator answers at once unless a test slows it.
    void StartLine(zorsim::Options options = {}) {
        line_ = std::make_unique<zore2e::Line>(options);
        std::string why;
        ASSERT_TRUE(line_->Start(&why)) << why;
        config_.line.port.port = line_->UserPort();
        config_.line.port.timeoutMs = 100;
        config_.line.logFile = dir_ + "/host.log";
        config_.line.jsonLog = dir_ + "/readings.jsonl";
    }

    void StartOwner() {
        owner_ = std::make_unique<LineOwner>(config_, cache_);
        std::string error;
        ASSERT_TRUE(owner_->Start(&error)) << error;
    }

    bool WaitForSweeps(uint64_t sweeps, std::chrono::milliseconds limit = 20s) {
        return WaitFor([&] { return cache_.Line().sweeps >= sweeps; }, limit);
    }

    zorgateway::TagState TagOf(const char* tag) {
        const int i = cache_.Find(zor::FeederOfTag(tag), Op(tag));
        EXPECT_GE(i, 0) << tag;
        return cache_.Tag(static_cast<size_t>(i));
    }

    Quality QualityOf(const char* tag) { return cache_.QualityOf(TagOf(tag), NowUs()); }

    // A write's result, waited for.
    WriteResult Write(const char* tag, double value) {
        auto promise = std::make_shared<std::promise<WriteResult>>();
        std::future<WriteResult> result = promise->get_future();
        const Submitted s =
            owner_->SubmitWrite(WriteRequest{zor::FeederOfTag(tag), &Op(tag), value},
                                [promise](const WriteResult& r) { promise->set_value(r); });
        EXPECT_EQ(s, Submitted::kQueued);
        EXPECT_EQ(result.wait_for(10s), std::future_status::ready) << tag;
        return result.get();
    }

    LogContents ReadLog() {
        LogContents log;
        std::ifstream in(config_.line.jsonLog);
        zorhealth::PollLogError error;
        EXPECT_TRUE(zorhealth::ReadPollLog(in, log, &error)) << error.line << ": " << error.what;
        return log;
    }

    void TearDown() override {
        owner_.reset();
        line_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::string dir_ = [] {
        std::string d = ::testing::TempDir() + "gateway_line_XXXXXX";
        return std::string(mkdtemp(d.data()));
    }();
    std::unique_ptr<zore2e::Line> line_;
    zorgateway::GatewayConfig config_;
    Cache cache_;
    std::unique_ptr<LineOwner> owner_;
};

// Every readable tag of the four feeders, in the cache as the driver read it: the last
// good reading each tag's --json-log lines hold, and as many readings.
TEST_F(LineOwnerTest, TheCacheHoldsWhatTheJsonLogRecorded) {
    StartLine();
    StartOwner();
    ASSERT_TRUE(WaitForSweeps(2));
    owner_->Stop();
    const std::vector<zorgateway::TagState> tags = cache_.Tags();
    ASSERT_EQ(tags.size(), 60u);
    const LogContents log = ReadLog();
    ASSERT_EQ(log.readings.size(), 60u);
    for (const zorgateway::TagState& t : tags) {
        const auto& readings = log.readings.at(t.tag);
        ASSERT_FALSE(readings.empty()) << t.tag;
        EXPECT_EQ(readings.size(), t.good + t.failed) << t.tag;
        const zorhealth::Reading& last = readings.back();
        ASSERT_EQ(last.result, 0) << t.tag;
        EXPECT_TRUE(t.hasValue) << t.tag;
        EXPECT_EQ(static_cast<float>(t.value), static_cast<float>(last.value)) << t.tag;
        EXPECT_EQ(t.valueTimeUs / 1000, last.timeUs / 1000) << t.tag;  // the log's ms
        EXPECT_EQ(t.lastFailure, FailureKind::kNone) << t.tag;
    }
    // Settings read back as the controller holds them (feeder 3's learn file number).
    EXPECT_EQ(TagOf("386").valueText, "3");
    EXPECT_EQ(cache_.Line().counts.readings, cache_.Line().counts.ok);
}

// A write reaches the controller, and its result comes back with what the frame carried
// or why nothing was sent.
TEST_F(LineOwnerTest, AWriteReachesTheControllerAndItsResultComesBack) {
    StartLine();
    config_.line.feeders = {1};
    StartOwner();
    // written: what the frame carried, "" for none; settings: the controller's value
    // after it (-1: not looked at).
    struct Case {
        const char* tag;
        double value;
        int32_t result;
        bool notSent;
        std::string written;
        std::function<double(zorsim::Simulator&)> setting = nullptr;
    };
    const Case cases[] = {
        // A frame's nine characters carry 1234.56789 as 1234.5678.
        {"101", 1234.56789, 0, false, "1234.5678",
         [](zorsim::Simulator& s) { return s.Settings(1).feedRateSetpoint; }},
        {"306", 7, 0, false, "7",
         [](zorsim::Simulator& s) { return double(s.Settings(3).learnFileNumber); }},
        {"306", 70000, 1, true, ""},
        {"306", 2.5, 1, true, ""},
        {"201", 1e10, 1, true, ""},
        {"107", 0, 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " = " + std::to_string(c.value));
        const uint64_t before = line_->sim().ExchangeCount();
        const WriteResult r = Write(c.tag, c.value);
        EXPECT_EQ(r.result, c.result) << r.detail;
        EXPECT_EQ(r.notSent, c.notSent);
        EXPECT_EQ(r.written, c.written);
        EXPECT_EQ(r.detail.empty(), c.result == 0) << r.detail;
        if (c.setting) {
            EXPECT_EQ(c.setting(line_->sim()), std::stod(r.written));
        }
        for (const zorsim::Exchange& x : line_->sim().Exchanges()) {
            if (x.sequence >= before && x.kind != zorsim::RequestKind::kRead) {
                // Refused before sending: nothing of it reached the line.
                EXPECT_FALSE(c.notSent) << x.tag;
            }
        }
    }
    // The controller's refusal, with the driver's reason.
    line_->sim().SetTagFault("104", Fault::kBang);
    const WriteResult refused = Write("104", 5);
    EXPECT_EQ(refused.result, 1);
    EXPECT_FALSE(refused.notSent);
    EXPECT_FALSE(refused.detail.empty());
    EXPECT_EQ(cache_.Line().writesDone, 3u);
    EXPECT_EQ(cache_.Line().writesFailed, 4u);
}

TEST_F(LineOwnerTest, ReadOnlyRefusesEveryWriteAtOnce) {
    config_.readOnly = true;
    LineOwner owner(config_, cache_);
    bool called = false;
    EXPECT_EQ(owner.SubmitWrite(WriteRequest{1, &Op("101"), 5},
                                [&](const WriteResult&) { called = true; }),
              Submitted::kReadOnly);
    EXPECT_FALSE(called);
}

// While one slow call holds the line, the queue takes 16 writes and answers the next
// at once; a write equal to one waiting is merged with it and both get its result.
TEST_F(LineOwnerTest, TheQueueHoldsSixteenAndMergesAnEqualWrite) {
    zorsim::Options slow;
    slow.turnaround = 80ms;
    StartLine(slow);
    config_.line.feeders = {1};
    StartOwner();
    ASSERT_TRUE(WaitForSweeps(1));
    std::atomic<int> answered{0};
    std::vector<WriteResult> results(20);
    std::vector<Submitted> submitted;
    for (int i = 0; i < 18; ++i) {
        submitted.push_back(owner_->SubmitWrite(WriteRequest{1, &Op("101"), 50.0 + i},
                                                [&, i](const WriteResult& r) {
                                                    results[static_cast<size_t>(i)] = r;
                                                    ++answered;
                                                }));
    }
    const auto queued = std::count(submitted.begin(), submitted.end(), Submitted::kQueued);
    // The line owner may have taken the first off the queue before the others came.
    EXPECT_TRUE(queued == 16 || queued == 17) << queued;
    EXPECT_EQ(std::count(submitted.begin(), submitted.end(), Submitted::kQueueFull), 18 - queued);
    EXPECT_EQ(submitted.back(), Submitted::kQueueFull);
    const int lastQueued = static_cast<int>(queued) - 1;
    EXPECT_EQ(owner_->SubmitWrite(WriteRequest{1, &Op("101"), 50.0 + lastQueued},
                                  [&](const WriteResult& r) {
                                      results[19] = r;
                                      ++answered;
                                  }),
              Submitted::kMerged);
    ASSERT_TRUE(WaitFor([&] { return answered.load() == queued + 1; }, 10s)) << answered.load();
    EXPECT_EQ(results[19].result, 0);
    EXPECT_EQ(results[19].written, results[static_cast<size_t>(lastQueued)].written);
    EXPECT_EQ(line_->sim().Settings(1).feedRateSetpoint, 50.0 + lastQueued);
    // The merged write went on the line once.
    size_t sent = 0;
    for (const zorsim::Exchange& x : line_->sim().Exchanges()) {
        sent += x.kind == zorsim::RequestKind::kWrite &&
                x.valueText.find(std::to_string(50 + lastQueued)) != std::string::npos;
    }
    EXPECT_EQ(sent, 1u);
}

// A port missing at the start is opened again once it is there; one lost later turns
// every value stale and answers writes as not tried, and is opened again when it comes
// back, each return counted and recorded.
TEST_F(LineOwnerTest, APortMissingOrLostIsOpenedAgainAndItsValuesStaleMeanwhile) {
    StartLine();
    config_.line.feeders = {1};
    line_->sim().Vanish();
    ASSERT_TRUE(line_->sim().WaitPresent(false, 5s));
    StartOwner();
    EXPECT_FALSE(cache_.Line().portUp);
    EXPECT_EQ(QualityOf("151"), Quality::kStale);
    line_->sim().Return();
    ASSERT_TRUE(WaitFor([&] { return QualityOf("151") == Quality::kGood; }, 20s));
    EXPECT_EQ(cache_.Line().reconnects, 1u);

    line_->sim().Vanish();
    ASSERT_TRUE(WaitFor([&] { return !cache_.Line().portUp; }, 20s));
    // The reading that met the loss failed (bad); every other value is stale.
    size_t stale = 0;
    for (const zorgateway::TagState& t : cache_.Tags()) {
        const Quality q = cache_.QualityOf(t, NowUs());
        EXPECT_NE(q, Quality::kGood) << t.tag;
        stale += q == Quality::kStale;
    }
    EXPECT_GE(stale, cache_.Tags().size() - 1);
    const WriteResult down = Write("101", 5);
    EXPECT_TRUE(down.portDown);
    EXPECT_EQ(down.result, 2);
    line_->sim().Return();
    ASSERT_TRUE(WaitFor([&] { return QualityOf("152") == Quality::kGood; }, 20s));
    EXPECT_EQ(cache_.Line().reconnects, 2u);
    EXPECT_EQ(Write("101", 6).result, 0);
    owner_->Stop();
    using zorhealth::PortEvent;
    const std::vector<PortEvent> expected = {PortEvent::kLost, PortEvent::kBack, PortEvent::kLost,
                                             PortEvent::kBack};
    EXPECT_EQ(ReadLog().changes, expected);
}

// A tag the controller keeps refusing is read less and less often while the others keep
// their rate, and back on every sweep once it answers.
TEST_F(LineOwnerTest, AFailingTagBacksOffWhileTheOthersKeepTheirRate) {
    StartLine();
    config_.line.feeders = {1};
    line_->sim().SetTagFault("152", Fault::kBang);
    StartOwner();
    std::this_thread::sleep_for(4s);
    std::map<std::string, int> reads;
    for (const zorsim::Exchange& x : line_->sim().Exchanges()) {
        ++reads[x.tag];
    }
    // Failures 1 and 2 on the first sweeps, then after 1 s and 2 s: about four tries in
    // 4 s, where an answering tag is read on every sweep.
    EXPECT_LE(reads["152"], 6);
    EXPECT_GE(reads["151"], 10 * reads["152"]);
    EXPECT_EQ(QualityOf("152"), Quality::kBad);
    EXPECT_EQ(TagOf("152").lastFailure, FailureKind::kRefused);
    EXPECT_EQ(QualityOf("151"), Quality::kGood);
    EXPECT_TRUE(cache_.Line().portUp);
    line_->sim().SetTagFault("152", Fault::kNone);
    ASSERT_TRUE(WaitFor([&] { return QualityOf("152") == Quality::kGood; }, 10s));
}

// A tag configured to be read less often than every sweep is read at its own interval,
// and its value stays good between its readings.
TEST_F(LineOwnerTest, ATagWithItsOwnIntervalIsReadAtItAndGoodBetween) {
    StartLine();
    zorgateway::TagConfig every, slow;
    every.tag = "151";
    slow.tag = "152";
    slow.intervalMs = 1000;
    config_.line.tags = {every, slow};
    config_.line.staleAfterMs = 300;
    StartOwner();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(QualityOf("152"), Quality::kGood);
    EXPECT_EQ(QualityOf("151"), Quality::kGood);
    std::map<std::string, int> reads;
    for (const zorsim::Exchange& x : line_->sim().Exchanges()) {
        ++reads[x.tag];
    }
    EXPECT_EQ(reads["152"], 2);  // at 0 and 1 s
    EXPECT_GT(reads["151"], 20);
}

// Stop ends the line owner after its current call even on a silent line, and answers
// the writes still waiting as not tried.
TEST_F(LineOwnerTest, StopEndsWithinOneCallAndAnswersTheWritesLeft) {
    StartLine();
    config_.line.feeders = {1};
    StartOwner();
    ASSERT_TRUE(WaitForSweeps(1));
    line_->sim().SetFaultProbability(Fault::kSilence, 1.0);
    std::promise<WriteResult> left;
    std::this_thread::sleep_for(50ms);  // into a call that will get no answer
    ASSERT_EQ(owner_->SubmitWrite(WriteRequest{1, &Op("101"), 5},
                                  [&](const WriteResult& r) { left.set_value(r); }),
              Submitted::kQueued);
    const auto start = std::chrono::steady_clock::now();
    owner_->Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(owner_->CallBoundMs()) + 1s);
    auto answer = left.get_future();
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    // Not done: tried on a line that did not answer, answered as the port lost, or
    // never tried as Stop came first.
    const WriteResult r = answer.get();
    EXPECT_EQ(r.result, 2);
    EXPECT_FALSE(r.detail.empty());
}

}  // namespace
