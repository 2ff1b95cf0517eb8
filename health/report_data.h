// What the line-health report shows of a poll, gathered as the readings come and kept in
// bounded memory however long the poll: the line, the counts and response times
// (LineHealth), the time span, the failures over time, the latest failures with the
// driver's reason, and each tag's values over time thinned to at most kSeriesPoints
// points. `zorlw poll --report` feeds it as it reads, `zorlw report` as it reads the log.
#ifndef ZOR_HEALTH_REPORT_DATA_H
#define ZOR_HEALTH_REPORT_DATA_H

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "health/line_health.h"
#include "health/poll_log.h"

namespace zorhealth {

struct Point {
    int64_t t;  // microseconds since 1970
    double v;
};

// Buckets over time that double their width when a time beyond them comes, so that a
// fixed number covers any span. The first time added is the start; an earlier one counts
// in the first bucket. Cell needs Merge(const Cell&).
template <class Cell, size_t N>
class TimeBuckets {
  public:
    Cell& At(int64_t t) {
        if (cells_.empty()) {
            cells_.resize(N);
            start_ = t;
        }
        int64_t offset = t > start_ ? t - start_ : 0;
        while (offset / width_ >= static_cast<int64_t>(N)) {
            for (size_t i = 0; i < N / 2; ++i) {
                Cell merged = cells_[2 * i];
                merged.Merge(cells_[2 * i + 1]);
                cells_[i] = merged;
            }
            for (size_t i = N / 2; i < N; ++i) {
                cells_[i] = Cell{};
            }
            width_ *= 2;
        }
        return cells_[static_cast<size_t>(offset / width_)];
    }
    bool empty() const { return cells_.empty(); }
    int64_t start() const { return start_; }
    int64_t width() const { return width_; }
    const std::vector<Cell>& cells() const { return cells_; }

  private:
    std::vector<Cell> cells_;
    int64_t start_ = 0;
    int64_t width_ = 1000;  // 1 ms, to begin with
};

// A tag's values over time: per stretch of time its lowest and its highest value, so that
// no spike disappears, in at most ReportData::kSeriesPoints points.
class ThinnedSeries {
  public:
    void Add(int64_t t, double v);
    // The points to draw, in time order.
    std::vector<Point> Points() const;
    uint64_t Count() const { return count_; }  // the values it stands for
    double Lowest() const { return lowest_; }
    double Highest() const { return highest_; }

  private:
    struct Cell {
        uint64_t n = 0;
        Point lo{0, 0}, hi{0, 0};
        void Merge(const Cell& other);
    };
    TimeBuckets<Cell, 600> buckets_;
    uint64_t count_ = 0;
    double lowest_ = 0, highest_ = 0;
};

// A stretch of time, in microseconds since 1970.
struct TimeSpan {
    int64_t from, to;
};

class ReportData final : public PollLogSink {
  public:
    static constexpr size_t kSeriesPoints = 1200;
    static constexpr size_t kLatestFailures = 20;
    // The driver's reason kept with each of the latest failures, at most.
    static constexpr size_t kDetailBytes = 1024;
    // The outages drawn as bands, at most: the first ones (the count and the time lost
    // take them all).
    static constexpr size_t kOutageBands = 512;

    void SetLine(const LineSettings& line);
    void Add(const Reading& reading);
    // As a log is read.
    void OnLine(const LineSettings& line) override { SetLine(line); }
    void OnReading(const Reading& reading) override { Add(reading); }
    void Add(const PortChange& change);
    void OnPortChange(const PortChange& change) override { Add(change); }
    // The poll ended at this time: an outage still open lasts until then.
    void End(int64_t timeUs);

    bool HasLine() const { return hasLine_; }
    const LineSettings& Line() const { return line_; }
    const LineHealth& Health() const { return health_; }
    uint64_t Readings() const { return health_.overall().readings; }
    int64_t FirstTime() const { return first_; }  // of the readings and port changes, 0 when none
    int64_t LastTime() const { return last_; }
    // Failed readings per kind, in buckets of time from the first reading.
    struct FailureCell {
        std::array<uint64_t, kFailureKinds> byKind{};
        void Merge(const FailureCell& other);
    };
    const TimeBuckets<FailureCell, 240>& Failures() const { return failures_; }
    // Newest first.
    const std::deque<Reading>& LatestFailures() const { return latest_; }
    // Every tag with a value, by tag.
    const std::map<std::string, ThinnedSeries>& Values() const { return values_; }
    // When the port was lost, in time order; one still lost ends at LastTime().
    std::vector<TimeSpan> Outages() const;

  private:
    bool hasLine_ = false;
    LineSettings line_;
    LineHealth health_;
    bool timed_ = false;
    int64_t first_ = 0, last_ = 0;
    TimeBuckets<FailureCell, 240> failures_;
    std::deque<Reading> latest_;
    std::map<std::string, ThinnedSeries> values_;
    std::vector<TimeSpan> outages_;
    bool portLost_ = false;
    bool bandOpen_ = false;  // the latest band is the open outage's
    void NoteTime(int64_t t);
};

}  // namespace zorhealth

#endif
