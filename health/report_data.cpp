/*
 * Folds readings and port changes into the running state a report is drawn from. Each record first
 * widens the time span and goes to the health counts; then a port change opens or closes an outage
 * band, while a reading feeds the failure buckets, the latest failures and its tag's series. End
 * belongs after the last record, as it moves the time at which a still open outage is drawn to
 * end.
 */
#include "health/report_data.h"

#include <algorithm>
#include <cmath>

namespace zorhealth {

static_assert(ReportData::kSeriesPoints == 2 * 600, "two points per stretch of a series");

// An empty cell's points are zeros, not data: merged as they stand, they would give values of 5 to
// 9 a false low of 0.
void ThinnedSeries::Cell::Merge(const Cell& other) {
    if (other.n == 0) {
        return;
    }
    if (n == 0) {
        *this = other;
        return;
    }
    if (other.lo.v < lo.v) {
        lo = other.lo;
    }
    if (other.hi.v > hi.v) {
        hi = other.hi;
    }
    n += other.n;
}

void ThinnedSeries::Add(int64_t t, double v) {
    Cell& c = buckets_.At(t);
    Cell one;
    one.n = 1;
    one.lo = one.hi = Point{t, v};
    c.Merge(one);
    lowest_ = count_ == 0 ? v : std::min(lowest_, v);
    highest_ = count_ == 0 ? v : std::max(highest_, v);
    ++count_;
}

std::vector<Point> ThinnedSeries::Points() const {
    std::vector<Point> out;
    for (const Cell& c : buckets_.cells()) {
        if (c.n == 0) {
            continue;
        }
        // The extremes go out by time, not by size: a high at 4 and a low at 10 give the high
        // first.
        const bool loFirst = c.lo.t <= c.hi.t;
        out.push_back(loFirst ? c.lo : c.hi);
        if (c.n > 1) {
            out.push_back(loFirst ? c.hi : c.lo);
        }
    }
    return out;
}

void ReportData::FailureCell::Merge(const FailureCell& other) {
    for (size_t k = 0; k < byKind.size(); ++k) {
        byKind[k] += other.byKind[k];
    }
}

void ReportData::SetLine(const LineSettings& line) {
    hasLine_ = true;
    line_ = line;
}

void ReportData::NoteTime(int64_t t) {
    if (!timed_) {
        first_ = last_ = t;
        timed_ = true;
    } else {
        first_ = std::min(first_, t);
        last_ = std::max(last_, t);
    }
}

void ReportData::Add(const PortChange& c) {
    NoteTime(c.timeUs);
    health_.Add(c);
    if (c.event == PortEvent::kLost && !portLost_) {
        portLost_ = true;
        // Once the bands are full this is false, so that the port's return does not stretch the
        // last stored band over a later outage.
        bandOpen_ = outages_.size() < kOutageBands;
        if (bandOpen_) {
            outages_.push_back(TimeSpan{c.timeUs, c.timeUs});
        }
    } else if (c.event == PortEvent::kBack && portLost_) {
        portLost_ = false;
        if (bandOpen_) {
            outages_.back().to = c.timeUs;
        }
    }
}

void ReportData::End(int64_t timeUs) {
    // Without any record the span stays 0 to 0 rather than starting at the end time.
    if (timed_) {
        NoteTime(timeUs);
        health_.NoteTime(timeUs);
    }
}

std::vector<TimeSpan> ReportData::Outages() const {
    std::vector<TimeSpan> out = outages_;
    if (portLost_ && bandOpen_) {
        out.back().to = last_;
    }
    return out;
}

void ReportData::Add(const Reading& r) {
    NoteTime(r.timeUs);
    health_.Add(r);
    if (r.failure != FailureKind::kNone) {
        ++failures_.At(r.timeUs).byKind[static_cast<size_t>(r.failure)];
        latest_.push_front(r);
        if (latest_.front().detail.size() > kDetailBytes) {
            latest_.front().detail.resize(kDetailBytes);
        }
        if (latest_.size() > kLatestFailures) {
            latest_.pop_back();
        }
    }
    // A NaN that came first in a cell would stay its low and high, since every comparison with it
    // is false.
    if (r.hasValue && std::isfinite(r.value)) {
        values_[r.tag].Add(r.timeUs, r.value);
    }
}

}  // namespace zorhealth
