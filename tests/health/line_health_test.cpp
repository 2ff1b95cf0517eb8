// The figures of a poll: counts by kind, retries and lost requests, nearest-rank answer
// times, and the advice on the read timeout.
#include <gtest/gtest.h>

#include "health/line_health.h"

#include <algorithm>
#include <vector>

#include "tests/support/heap_in_use.h"

namespace {

using zorhealth::FailureKind;
using zorhealth::LineHealth;
using zorhealth::Reading;

Reading Make(const char* tag, double ms, int attempts = 1, FailureKind kind = FailureKind::kNone) {
    Reading r;
    r.tag = tag;
    r.rttMs = ms;
    r.attempts = attempts;
    r.failure = kind;
    r.result = kind == FailureKind::kNone ? 0 : kind == FailureKind::kNoReply ? 2 : 1;
    // Each attempt before the last got no reply; a silent call got none at all.
    r.lost = kind == FailureKind::kNoReply ? attempts : attempts - 1;
    r.hasAnswer = zorhealth::AnswerTimeOf(r, 0, &r.answerMs);
    return r;
}

// Only a call answered at its first attempt holds an answer time: its time less the
// request's line time.
TEST(AnswerTime, IsAFirstAttemptsCallLessTheRequestsLineTime) {
    struct Case {
        const char* name;
        Reading reading;
        bool answer;
        double ms;
    };
    const Case cases[] = {
        {"answered at once", Make("151", 62.5), true, 37.5},
        {"a reply the driver refused", Make("151", 40, 1, FailureKind::kBadChecksum), true, 15},
        {"answered at the second attempt", Make("151", 310, 2), false, 0},
        {"no reply", Make("151", 1250, 5, FailureKind::kNoReply), false, 0},
        {"never sent", Make("151", 0.1, 0, FailureKind::kNotSent), false, 0},
        {"quicker than the line", Make("151", 20), true, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        double ms = -1;
        EXPECT_EQ(zorhealth::AnswerTimeOf(k.reading, 25, &ms), k.answer);
        if (k.answer) {
            EXPECT_EQ(ms, k.ms);
        }
    }
}

TEST(ResponseTimes, AreNearestRankOverTheAnsweredCalls) {
    struct Case {
        std::vector<double> ms;
        double median, p95;
    };
    const Case cases[] = {
        {{7}, 7, 7},
        {{4, 1, 3, 2}, 2, 4},  // rank ceil(2) = 2 and ceil(3.8) = 4
        {{10,  20,  30,  40,  50,  60,  70,  80,  90,  100,
          110, 120, 130, 140, 150, 160, 170, 180, 190, 200},
         100,
         190},  // ranks 10 and 19 of 20
    };
    for (const Case& k : cases) {
        zorhealth::TimeSamples s;
        for (double v : k.ms) s.Add(v);
        const zorhealth::ResponseTimes t = s.Compute();
        EXPECT_EQ(t.count, k.ms.size());
        EXPECT_EQ(t.median, k.median);
        EXPECT_EQ(t.p95, k.p95);
        EXPECT_EQ(t.min, *std::min_element(k.ms.begin(), k.ms.end()));
        EXPECT_EQ(t.max, *std::max_element(k.ms.begin(), k.ms.end()));
    }
    EXPECT_EQ(zorhealth::TimeSamples().Compute().count, 0u);
}

// However many times, the quantiles are within the buckets' width of the exact nearest
// rank: 0.1 ms below 10 ms, 1 % above; the minimum and maximum are exact.
TEST(ResponseTimes, StayWithinTheirResolutionOfTheExactOnes) {
    std::vector<double> ms;
    uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1103515245u + 12345u;
        ms.push_back(0.05 + (x >> 8) % 4000000 / 1000.0);  // 0.05 to 4000 ms
    }
    zorhealth::TimeSamples s;
    for (double v : ms) s.Add(v);
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const zorhealth::ResponseTimes t = s.Compute();
    const double median = sorted[sorted.size() / 2 - 1], p95 = sorted[sorted.size() * 95 / 100 - 1];
    EXPECT_NEAR(t.median, median, std::max(0.1, median / 100));
    EXPECT_NEAR(t.p95, p95, std::max(0.1, p95 / 100));
    EXPECT_EQ(t.min, sorted.front());
    EXPECT_EQ(t.max, sorted.back());
    // Times that are no time or past a day count at the ends of the range.
    zorhealth::TimeSamples edges;
    edges.Add(-5);
    edges.Add(1e300);
    EXPECT_EQ(edges.Compute().min, 0);
    EXPECT_EQ(edges.Compute().max, zorhealth::TimeSamples::kMaxMs);
}

TEST(LineHealth, CountsKindsAndRetriesPerTagAndOverall) {
    LineHealth h;
    h.Add(Make("151", 30));
    h.Add(Make("151", 90, 3));
    h.Add(Make("152", 5250, 5, FailureKind::kNoReply));
    h.Add(Make("152", 40, 1, FailureKind::kBadChecksum));
    h.Add(Make("151", 31));

    const zorhealth::Counts& c = h.overall();
    EXPECT_EQ(c.readings, 5u);
    EXPECT_EQ(c.ok, 3u);
    EXPECT_EQ(c.Failed(), 2u);
    EXPECT_EQ(c.retried, 1u);  // the silent call made five attempts, but was not answered
    EXPECT_EQ(c.attempts, 11u);
    EXPECT_EQ(c.lost, 7u);
    EXPECT_EQ(c.Of(FailureKind::kNoReply), 1u);
    EXPECT_EQ(c.Of(FailureKind::kBadChecksum), 1u);
    // The unanswered call took the timeout, not the controller's time, and so did the
    // retried one before its answer: neither is an answer time.
    EXPECT_EQ(h.times().Compute().count, 3u);
    EXPECT_EQ(h.times().Compute().max, 40);

    ASSERT_EQ(h.tags().size(), 2u);
    EXPECT_EQ(h.tags()[0].tag, "151");
    EXPECT_EQ(h.Find("151")->counts.retried, 1u);
    EXPECT_EQ(h.Find("152")->counts.retried, 0u);
    EXPECT_EQ(h.Find("152")->lastFailure, FailureKind::kBadChecksum);
    EXPECT_EQ(h.Find("152")->times.Compute().count, 1u);
}

// n readings answered at once in ms, then m answered at the second attempt after a lost
// request.
std::vector<Reading> Answers(int n, double ms, int m = 0) {
    std::vector<Reading> v;
    for (int i = 0; i < n; ++i) v.push_back(Make("151", ms + i));
    for (int i = 0; i < m; ++i) v.push_back(Make("151", 2 * ms + 50, 2));
    return v;
}

// The timeout is weighed against the answers only; lost requests are a loss rate, with
// their own advice, unless many are lost while the answers come near the timeout.
TEST(TimeoutAdvice, WeighsAnswersAgainstTheTimeoutAndLostRequestsApart) {
    const std::string raise = "set --timeout above ";
    const std::string wiring = "drops requests; check the wiring";
    const std::string late = "may be answering after the timeout; make a run with --timeout ";
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        int timeoutMs;
        bool warn;
        int suggested;
        uint64_t lost;
        const char* lossAdvice;  // in the loss text; nullptr: none lost
    };
    const Case cases[] = {
        {"quick answers, long timeout",
         {Make("151", 5), Make("151", 70)},
         1000,
         false,
         0,
         0,
         nullptr},
        {"just under half", {Make("151", 500)}, 1000, false, 0, 0, nullptr},
        {"over half", {Make("151", 260), Make("151", 420)}, 400, true, 900, 0, nullptr},
        // A lost request's timeout and the retry are no answer time.
        {"retried after a lost request", Answers(20, 40, 1), 200, false, 0, 1, wiring.c_str()},
        {"many lost, quick answers", Answers(10, 40, 5), 200, false, 0, 5, wiring.c_str()},
        {"near the timeout, one lost", Answers(19, 165, 1), 200, true, 400, 1, wiring.c_str()},
        {"near the timeout, many lost", Answers(6, 170, 3), 200, true, 400, 3, late.c_str()},
        {"nothing answered",
         {Make("151", 5250, 5, FailureKind::kNoReply)},
         1000,
         false,
         0,
         5,
         wiring.c_str()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LineHealth h;
        for (const Reading& r : k.readings) h.Add(r);
        const zorhealth::TimeoutAdvice a = zorhealth::AdviseTimeout(h, k.timeoutMs);
        EXPECT_EQ(a.warn, k.warn) << a.text;
        EXPECT_EQ(a.suggestedMs, k.suggested);
        EXPECT_EQ(a.text.find("a controller that answers after the timeout makes this driver "
                              "take its reply as the answer to the next request; " +
                              raise + std::to_string(k.suggested) + " ms.") != std::string::npos,
                  k.warn)
            << a.text;
        EXPECT_EQ(a.lost, k.lost);
        EXPECT_EQ(a.lateSuspected, k.lossAdvice == late.c_str());
        if (k.lossAdvice == nullptr) {
            EXPECT_NE(a.lossText.find("none lost"), std::string::npos) << a.lossText;
        } else {
            EXPECT_NE(a.lossText.find(std::to_string(k.lost) + " lost (no reply; "),
                      std::string::npos)
                << a.lossText;
            EXPECT_NE(a.lossText.find(k.lossAdvice), std::string::npos) << a.lossText;
        }
    }
}

TEST(Summary, NamesEveryFigureLikePing) {
    LineHealth h;
    h.Add(Make("151", 30));
    h.Add(Make("151", 40, 2));
    h.Add(Make("152", 5250, 5, FailureKind::kNoReply));
    zorhealth::LineSettings line;
    line.port = "ttyUSB0";
    h.Add(Make("152", 60));
    const std::string s = zorhealth::SummaryText(h, line, zorhealth::AdviseTimeout(h, 1000));
    EXPECT_EQ(s,
              "--- ttyUSB0 line health ---\n"
              "4 readings, 3 ok, 1 retried, 1 failed (1 no reply)\n"
              "answer min/median/p95/max = 30.0/30.0/60.0/60.0 ms over 2 answers at the first "
              "attempt\n"
              "requests: 9 sent, 6 lost (no reply; 66.7 %): the line or the controller drops "
              "requests; check the wiring, noise on the line and the controller's address.\n"
              "timeout: slowest answer 60.0 ms against a read timeout of 1000 ms: the timeout "
              "leaves room.\n");
}

#if defined(__GLIBC__)
// A poll of any length is counted in flat memory: a million more readings take no more
// of the heap than a few pages.
TEST(LineHealth, CountsAnyNumberOfReadingsInFlatMemory) {
    LineHealth h;
    const char* const tags[] = {"151", "152", "255", "481"};
    for (int i = 0; i < 1000; ++i) {
        h.Add(Make(tags[i % 4], 1 + i % 300));
    }
    const int64_t before = zortest::HeapInUse();
    for (int i = 0; i < 1000000; ++i) {
        h.Add(Make(tags[i % 4], 0.37 * (i % 5000)));
    }
    EXPECT_LT(zortest::HeapInUse() - before, 64 * 1024) << "bytes of heap for a million readings";
    EXPECT_EQ(h.overall().readings, 1001000u);
}
#endif

}  // namespace
