/*
 * Turns readings and port changes, fed in one at a time, into running figures, and those into text
 * for people. A reading is counted overall and under its tag, and its answer time, when it has
 * one, goes into two histograms of bounded size. The readings themselves are not kept, so
 * quantiles come from the histograms. AdviseTimeout works on these totals, and SummaryText prints
 * them beside the advice its caller passes in, so the advice has to be made first.
 */
#include "health/line_health.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "media/text_media.h"

namespace zorhealth {
namespace {

// Runs on the overall and the tag's counts alike, so the overall figures stay the sum of the
// tags'. A retried reading is also counted as ok or failed.
void Count(Counts* c, const Reading& r) {
    ++c->readings;
    if (r.failure == FailureKind::kNone) {
        ++c->ok;
    }
    // Retried: answered in the end, but not at the first attempt.
    if (r.attempts > 1 && Answered(r.failure)) {
        ++c->retried;
    }
    // A negative count goes in as 0; cast to uint64_t it would wrap to a huge number.
    c->attempts += static_cast<uint64_t>(r.attempts > 0 ? r.attempts : 0);
    c->lost += static_cast<uint64_t>(r.lost > 0 ? r.lost : 0);
    ++c->byKind[static_cast<size_t>(r.failure)];
}

// ms rounded up to a whole step, held to what an int can carry.
int RoundUp(double ms, int step) {
    // 250 in steps of 100 gives 300, and 200 stays 200. At the top the largest multiple of the
    // step that an int holds is returned, since casting a larger double to int is undefined.
    const double up = std::ceil(ms / step) * step;
    return up >= static_cast<double>(INT_MAX) ? INT_MAX / step * step : static_cast<int>(up);
}

// "4.8 %": a share of requests.
std::string PercentText(double share) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", 100 * share);
    return buf;
}

// Many requests lost: more than one in ten, and a few at least.
constexpr double kManyLostShare = 0.1;
constexpr uint64_t kManyLostLeast = 3;
// Answers this near the timeout make the lost requests suspect of answers that came after.
constexpr double kNearTimeoutShare = 0.8;

// Buckets below 10 ms are 0.1 ms wide; above, each is 1 % wider than the one before.
constexpr double kLinearTopMs = 10;
constexpr size_t kLinearBuckets = 100;
const double kLogStep = std::log(1.01);

}  // namespace

// 4.87 ms falls in bucket 48, and 20 ms in bucket 169, as ln(2) / ln(1.01) is 69.7. A day lands in
// 1705, which bounds the cells. The time must already be held to 0..kMaxMs, as Add does.
size_t TimeSamples::IndexOf(double ms) {
    if (ms < kLinearTopMs) {
        // Just under 10 ms the product can round to 100, which belongs to the next range; min
        // keeps it in 99.
        return std::min(static_cast<size_t>(ms * 10), kLinearBuckets - 1);
    }
    return kLinearBuckets + static_cast<size_t>(std::log(ms / kLinearTopMs) / kLogStep);
}

// The inverse of IndexOf at a bucket's lower edge: 169 gives about 19.87 ms and 170 about 20.07,
// so 20 ms lies between.
double TimeSamples::LowOf(size_t index) {
    if (index < kLinearBuckets) {
        return static_cast<double>(index) / 10;
    }
    return kLinearTopMs * std::exp(static_cast<double>(index - kLinearBuckets) * kLogStep);
}

void TimeSamples::Add(double ms) {
    // NaN and negative times count as 0, longer than a day as a day.
    ms = ms > 0 ? std::min(ms, kMaxMs) : 0;
    if (count_ == 0) {
        min_ = max_ = ms;
    } else {
        min_ = std::min(min_, ms);
        max_ = std::max(max_, ms);
    }
    ++count_;
    const size_t i = IndexOf(ms);
    if (i >= cells_.size()) {
        cells_.resize(i + 1);
    }
    ++cells_[i].count;
    cells_[i].sum += ms;
}

double TimeSamples::Quantile(double q) const {
    if (count_ == 0) {
        return 0;
    }
    if (q <= 0 || q >= 1) {
        return q <= 0 ? min_ : max_;
    }
    // For 10 times, the median is rank 5 and the 95th percentile rank ceil(9.5) = 10. The clamp
    // keeps rounding from leaving 1 to count_.
    const uint64_t rank = std::clamp<uint64_t>(
        static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_))), 1, count_);
    uint64_t seen = 0;
    for (const Cell& c : cells_) {
        seen += c.count;
        if (seen >= rank) {
            // The mean can round slightly past the real times, so it is held to the exact
            // extremes.
            return std::clamp(c.sum / static_cast<double>(c.count), min_, max_);
        }
    }
    return max_;
}

ResponseTimes TimeSamples::Compute() const {
    ResponseTimes t;
    t.count = static_cast<size_t>(count_);
    if (t.count == 0) {
        return t;
    }
    t.min = min_;
    t.max = max_;
    t.median = Quantile(0.5);
    t.p95 = Quantile(0.95);
    return t;
}

std::vector<TimeSamples::Bucket> TimeSamples::Buckets() const {
    std::vector<Bucket> out;
    for (size_t i = 0; i < cells_.size(); ++i) {
        if (cells_[i].count > 0) {
            out.push_back(Bucket{LowOf(i), LowOf(i + 1), cells_[i].count});
        }
    }
    return out;
}

void LineHealth::Add(const Reading& r) {
    NoteTime(r.timeUs);
    Count(&overall_, r);
    // The map holds positions, not pointers, because tags_ moves its elements when it grows. A new
    // tag gets the current size, the slot that push_back then fills.
    auto [at, added] = index_.try_emplace(r.tag, tags_.size());
    if (added) {
        tags_.push_back(TagHealth{});
        tags_.back().tag = r.tag;
    }
    TagHealth* tag = &tags_[at->second];
    Count(&tag->counts, r);
    tag->lastResult = r.result;
    // Stays after later good readings, whereas lastResult follows the latest reading whatever it
    // was.
    if (r.failure != FailureKind::kNone) {
        tag->lastFailure = r.failure;
    }
    if (r.hasAnswer) {
        times_.Add(r.answerMs);
        tag->times.Add(r.answerMs);
    }
}

// With a call of 12.5 ms and 8.3 ms of line time the answer took 4.2 ms; a difference below 0
// becomes 0. On false, answerMs is left as it was.
bool AnswerTimeOf(const Reading& r, double requestLineMs, double* answerMs) {
    if (r.attempts != 1 || !Answered(r.failure)) {
        return false;
    }
    *answerMs = std::max(r.rttMs - requestLineMs, 0.0);
    return true;
}

const char* PortEventName(PortEvent event) {
    return event == PortEvent::kLost ? "port_lost" : "port_back";
}

bool ParsePortEventName(std::string_view name, PortEvent* event) {
    for (PortEvent e : {PortEvent::kLost, PortEvent::kBack}) {
        if (name == PortEventName(e)) {
            *event = e;
            return true;
        }
    }
    return false;
}

void LineHealth::NoteTime(int64_t timeUs) {
    latestUs_ = std::max(latestUs_, timeUs);
}

void LineHealth::Add(const PortChange& c) {
    NoteTime(c.timeUs);
    // A second loss while the port is already lost neither counts again nor moves the start, and a
    // return without a loss before it is ignored. A closed outage adds the duration its record
    // carries, not the difference of the two times.
    if (c.event == PortEvent::kLost) {
        if (!portLost_) {
            ++outages_;
            portLost_ = true;
            lostSinceUs_ = c.timeUs;
        }
    } else if (portLost_) {
        portLost_ = false;
        closedLostS_ += std::max(c.lostS, 0.0);
    }
}

PortOutages LineHealth::Outages() const {
    PortOutages o;
    o.lost = outages_;
    o.lostS = closedLostS_;
    // Lost at 5,000,000 us with the latest time 8,000,000 adds 3 s. Nothing is stored, so a later
    // return does not count this stretch twice.
    if (portLost_) {
        o.lostS += static_cast<double>(std::max<int64_t>(latestUs_ - lostSinceUs_, 0)) / 1e6;
    }
    return o;
}

// The pointer leads into tags_, so it holds only until an Add brings in a new tag.
const TagHealth* LineHealth::Find(const std::string& tag) const {
    const auto at = index_.find(tag);
    return at == index_.end() ? nullptr : &tags_[at->second];
}

std::string FailureCountsText(const Counts& c) {
    std::string s;
    for (int k = 1; k < kFailureKinds; ++k) {
        const uint64_t n = c.byKind[static_cast<size_t>(k)];
        if (n > 0) {
            s += (s.empty() ? "" : ", ") + std::to_string(n) + " " +
                 FailureText(static_cast<FailureKind>(k));
        }
    }
    return s;
}

std::string SecondsText(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

std::string MsText(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ms < 10 ? "%.2f" : ms < 1000 ? "%.1f" : "%.0f", ms);
    return buf;
}

TimeoutAdvice AdviseTimeout(const LineHealth& health, int timeoutMs) {
    TimeoutAdvice a;
    a.timeoutMs = timeoutMs;
    const ResponseTimes times = health.times().Compute();
    a.known = times.count > 0;
    a.slowestMs = times.max;
    a.p95Ms = times.p95;
    a.requests = health.overall().attempts;
    a.lost = health.overall().lost;
    // With a timeout of 100 ms, 6 of 40 requests lost (15 %) and a p95 of 85 ms meet all the
    // conditions. LossRate works on requests and lost, so both must be set before this.
    a.lateSuspected = a.known && a.lost >= kManyLostLeast && a.LossRate() > kManyLostShare &&
                      a.p95Ms > kNearTimeoutShare * timeoutMs;
    // A run with twice the timeout shows whether the lost requests were answered late.
    const int longerRun = RoundUp(2.0 * timeoutMs, 100);

    if (a.requests > 0) {
        a.lossText = std::to_string(a.requests) + " sent, ";
        if (a.lost == 0) {
            a.lossText += "none lost";
        } else if (a.lateSuspected) {
            a.lossText += std::to_string(a.lost) + " lost (no reply; " + PercentText(a.LossRate()) +
                          "), while the answers that came took up to " + MsText(a.slowestMs) +
                          " ms (p95 " + MsText(a.p95Ms) +
                          " ms), over 80 % of the read timeout of " + std::to_string(timeoutMs) +
                          " ms: the controller may be answering after the timeout; make a run "
                          "with --timeout " +
                          std::to_string(longerRun) + " to see whether they come later.";
        } else {
            a.lossText += std::to_string(a.lost) + " lost (no reply; " + PercentText(a.LossRate()) +
                          "): the line or the controller drops requests; check the wiring, noise "
                          "on the line and the controller's address.";
        }
    }

    a.warn = (a.known && a.slowestMs > timeoutMs / 2.0) || a.lateSuspected;
    const std::string seen = (a.known ? "slowest answer " + MsText(a.slowestMs) + " ms"
                                      : std::string("no answer timed")) +
                             " against a read timeout of " + std::to_string(timeoutMs) + " ms";
    if (!a.warn) {
        a.text = seen + (a.known ? ": the timeout leaves room." : ".");
        return a;
    }
    // Twice the slowest answer seen; when the lost requests may hide answers that came
    // after the timeout, whose time nobody saw, never less than twice the timeout.
    a.suggestedMs = RoundUp(2 * a.slowestMs, 100);
    if (a.lateSuspected) {
        a.suggestedMs = std::max(a.suggestedMs, longerRun);
    }
    a.text = seen +
             ": a controller that answers after the timeout makes this driver take its reply "
             "as the answer to the next request; set --timeout above " +
             std::to_string(a.suggestedMs) + " ms.";
    return a;
}

std::string SummaryText(const LineHealth& health, const LineSettings& line,
                        const TimeoutAdvice& advice) {
    const Counts& c = health.overall();
    std::string s = "--- " + VisibleBytes(line.port) +
                    (line.simulated ? " (built-in simulator)" : "") + " line health ---\n";
    s += std::to_string(c.readings) + " readings, " + std::to_string(c.ok) + " ok, " +
         std::to_string(c.retried) + " retried, " + std::to_string(c.Failed()) + " failed";
    const std::string kinds = FailureCountsText(c);
    s += kinds.empty() ? "\n" : " (" + kinds + ")\n";
    const ResponseTimes t = health.times().Compute();
    // Left out when no answer was timed, as the zeros from Compute would read as measured times.
    if (t.count > 0) {
        s += "answer min/median/p95/max = " + MsText(t.min) + "/" + MsText(t.median) + "/" +
             MsText(t.p95) + "/" + MsText(t.max) + " ms over " + std::to_string(t.count) +
             " answers at the first attempt\n";
    }
    if (!advice.lossText.empty()) {
        s += "requests: " + advice.lossText + "\n";
    }
    if (const PortOutages o = health.Outages(); o.lost > 0) {
        s += "port lost " + std::to_string(o.lost) + (o.lost == 1 ? " time, " : " times, ") +
             SecondsText(o.lostS) + " in all\n";
    }
    s += std::string(advice.warn ? "timeout warning: " : "timeout: ") + advice.text + "\n";
    return s;
}

}  // namespace zorhealth
