#include "gateway/cache.h"

#include <algorithm>

namespace zorgateway {

const char* QualityName(Quality q) {
    switch (q) {
        case Quality::kGood:
            return "good";
        case Quality::kStale:
            return "stale";
        case Quality::kBad:
            return "bad";
    }
    return "bad";
}

void Cache::SetTags(const std::vector<TagState>& tags) {
    std::lock_guard lock(mutex_);
    tags_ = tags;
    ++version_;
}

void Cache::SetStaleAfterUs(int64_t us) {
    std::lock_guard lock(mutex_);
    staleAfterUs_ = us;
}

void Cache::Update(size_t index, const TagState& state) {
    std::lock_guard lock(mutex_);
    if (index < tags_.size()) {
        tags_[index] = state;
        ++version_;
    }
}

void Cache::UpdateLine(const LineState& line) {
    std::lock_guard lock(mutex_);
    line_ = line;
    ++version_;
}

int Cache::Find(int feeder, const zor::Operation& readOp) const {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < tags_.size(); ++i) {
        if (tags_[i].feeder == feeder && tags_[i].op == &readOp) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TagState Cache::Tag(size_t index) const {
    std::lock_guard lock(mutex_);
    return index < tags_.size() ? tags_[index] : TagState{};
}

std::vector<TagState> Cache::Tags() const {
    std::lock_guard lock(mutex_);
    return tags_;
}

LineState Cache::Line() const {
    std::lock_guard lock(mutex_);
    return line_;
}

// A value is good only while every condition for trusting it holds: a reading that
// failed is bad whatever its age, and a good one turns stale with time or when the port
// is down, so that no client is handed an old value as if it were current.
Quality Cache::QualityOf(const TagState& t, int64_t nowUs) const {
    std::lock_guard lock(mutex_);
    if (t.lastResult > 0) {
        return Quality::kBad;
    }
    const int64_t staleAfterUs = std::max(staleAfterUs_, t.staleAfterUs);
    if (t.lastResult < 0 || !t.hasValue || !line_.portUp || nowUs - t.valueTimeUs > staleAfterUs) {
        return Quality::kStale;
    }
    return Quality::kGood;
}

uint64_t Cache::Version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

}  // namespace zorgateway
