#include "health/line_health.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "health/text_media.h"

namespace zorhealth {
namespace {

// The value at nearest rank ceil(q n) of the sorted values (1-based).
double AtRank(std::vector<double>& values, double q) {
    const size_t n = values.size();
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(n)));
    rank = std::clamp<size_t>(rank, 1, n);
    auto at = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

void Count(Counts* c, const Reading& r) {
    ++c->readings;
    if (r.failure == FailureKind::kNone) {
        ++c->ok;
    }
    // Retried: answered in the end, but not at the first attempt.
    if (r.attempts > 1 && Answered(r.failure)) {
        ++c->retried;
    }
    c->attempts += static_cast<uint64_t>(r.attempts > 0 ? r.attempts : 0);
    ++c->byKind[static_cast<size_t>(r.failure)];
}

int RoundUp(double ms, int step) {
    return static_cast<int>(std::ceil(ms / step)) * step;
}

}  // namespace

void TimeSamples::Add(double ms) {
    if (values_.empty()) {
        min_ = max_ = ms;
    } else {
        min_ = std::min(min_, ms);
        max_ = std::max(max_, ms);
    }
    values_.push_back(ms);
}

ResponseTimes TimeSamples::Compute() const {
    ResponseTimes t;
    t.count = values_.size();
    if (t.count == 0) {
        return t;
    }
    std::vector<double> work = values_;
    t.min = min_;
    t.max = max_;
    t.median = AtRank(work, 0.5);
    t.p95 = AtRank(work, 0.95);
    return t;
}

void LineHealth::Add(const Reading& r) {
    Count(&overall_, r);
    TagHealth* tag = nullptr;
    for (TagHealth& t : tags_) {
        if (t.tag == r.tag) {
            tag = &t;
            break;
        }
    }
    if (tag == nullptr) {
        tags_.push_back(TagHealth{});
        tag = &tags_.back();
        tag->tag = r.tag;
    }
    Count(&tag->counts, r);
    tag->lastResult = r.result;
    if (r.failure != FailureKind::kNone) {
        tag->lastFailure = r.failure;
    }
    if (Answered(r.failure)) {
        times_.Add(r.rttMs);
        tag->times.Add(r.rttMs);
    }
}

const TagHealth* LineHealth::Find(const std::string& tag) const {
    for (const TagHealth& t : tags_) {
        if (t.tag == tag) {
            return &t;
        }
    }
    return nullptr;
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

std::string MsText(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ms < 10 ? "%.2f" : ms < 1000 ? "%.1f" : "%.0f", ms);
    return buf;
}

TimeoutAdvice AdviseTimeout(const LineHealth& health, int timeoutMs) {
    TimeoutAdvice a;
    a.timeoutMs = timeoutMs;
    const ResponseTimes times = health.times().Compute();
    const uint64_t retried = health.overall().retried;
    a.known = times.count > 0;
    a.slowestMs = times.max;
    a.warn = (a.known && a.slowestMs > timeoutMs / 2.0) || retried > 0;
    std::string seen =
        a.known ? "slowest answer " + MsText(a.slowestMs) + " ms" : std::string("no answer timed");
    seen += " against a read timeout of " + std::to_string(timeoutMs) + " ms";
    if (retried > 0) {
        seen +=
            ", " + std::to_string(retried) + (retried == 1 ? " reading" : " readings") + " retried";
    }
    if (!a.warn) {
        a.text = seen + (a.known ? ": the timeout leaves room." : ".");
        return a;
    }
    // Twice the slowest answer seen; a retried reading may hide an answer that came
    // after the timeout, whose time nobody saw, so then never less than twice the timeout.
    a.suggestedMs = RoundUp(2 * a.slowestMs, 100);
    if (retried > 0 && a.suggestedMs <= timeoutMs) {
        a.suggestedMs = RoundUp(2.0 * timeoutMs, 100);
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
    if (t.count > 0) {
        s += "response min/median/p95/max = " + MsText(t.min) + "/" + MsText(t.median) + "/" +
             MsText(t.p95) + "/" + MsText(t.max) + " ms over " + std::to_string(t.count) +
             " answers\n";
    }
    s += std::string(advice.warn ? "timeout warning: " : "timeout: ") + advice.text + "\n";
    return s;
}

}  // namespace zorhealth
