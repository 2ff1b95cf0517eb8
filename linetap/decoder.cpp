#include "linetap/decoder.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace linetap {
namespace {

constexpr Micros kMs = 1000;
// Latest prompt answers kept for the prompt bound.
constexpr size_t kRecentAnswers = 32;

}  // namespace

void ReportChecksum(Sink& sink, const Exchange& x, Direction direction, const Bytes& frame,
                    const Checksum& sum, bool checksumIsEtx, Micros t) {
    Anomaly an;
    an.time = t;
    an.direction = direction;
    an.bytes = frame;
    an.request = x.number;
    an.requestTag = x.requestInfo.tag;
    an.checksum = sum;
    if (!sum.Ok()) {
        an.kind = AnomalyKind::kBadChecksum;
        sink.OnAnomaly(an);
    }
    if (checksumIsEtx && sum.Ok()) {
        an.kind = AnomalyKind::kChecksumIsEtx;
        sink.OnAnomaly(an);
    }
}

void TimeOrder::OnExchange(const Exchange& x) {
    Held h;
    h.time = x.requestEnd;
    h.exchange = true;
    h.x = x;
    Hold(std::move(h));
}

void TimeOrder::OnAnomaly(const Anomaly& a) {
    Held h;
    h.time = a.time;
    h.a = a;
    Hold(std::move(h));
}

void TimeOrder::Hold(Held h) {
    const auto at = std::upper_bound(held_.begin(), held_.end(), h.time,
                                     [](Micros t, const Held& other) { return t < other.time; });
    held_.insert(at, std::move(h));
    // Bounded as the requests are: past this many the oldest goes on, in order or not.
    while (held_.size() > 4 * kMaxPending) {
        Release(held_.front().time);
    }
}

void TimeOrder::Release(Micros upTo) {
    while (!held_.empty() && held_.front().time <= upTo) {
        Held h = std::move(held_.front());
        held_.pop_front();
        if (h.exchange) {
            out_.OnExchange(h.x);
        } else {
            out_.OnAnomaly(h.a);
        }
    }
}

LineDecoder::LineDecoder(Sink& sink, DecoderOptions options)
    : order_(sink), sink_(order_), options_(options) {}

void LineDecoder::Release() {
    order_.Release(pending_.empty() ? std::numeric_limits<Micros>::max()
                                    : pending_.front().requestEnd);
}

Micros LineDecoder::LossHorizon() const {
    return (options_.hostTimeoutMs > 0 ? 5 * static_cast<Micros>(options_.hostTimeoutMs) : 10000) *
           kMs;
}

// How soon after a request its reply comes when the controller answers at once: four
// times the usual response time, and never less than 50 ms.
Micros LineDecoder::PromptBound() const {
    Micros bound = 50 * kMs;
    if (!recent_.empty()) {
        std::vector<double> sorted(recent_.begin(), recent_.end());
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        bound = std::max(bound, static_cast<Micros>(4 * sorted[sorted.size() / 2] * kMs));
    }
    return bound;
}

void LineDecoder::Feed(Direction direction, const char* bytes, size_t count, Micros t) {
    for (size_t i = 0; i < count; ++i) {
        if (direction == Direction::kToDevice) {
            // The host speaks: whatever the controller left unfinished has ended.
            if (toHost_.inFrame) {
                EndReplyWithoutEtx(false);
            }
            FlushStray(Direction::kToHost);
            FeedRequestByte(bytes[i], t);
        } else {
            FlushStray(Direction::kToDevice);
            FeedReplyByte(bytes[i], t);
        }
    }
    Release();
}

void LineDecoder::Begin(Assembly& a, char stx, Micros t) {
    a.inFrame = true;
    a.frame.assign(1, stx);
    a.first = a.last = t;
    a.textSum = 0;
}

bool LineDecoder::TakeOutsideFrame(Direction direction, char b, Micros t) {
    Assembly& a = direction == Direction::kToDevice ? toDevice_ : toHost_;
    if (a.inFrame) {
        return false;
    }
    if (static_cast<uint8_t>(b) != kStx) {
        AddStray(direction, b, t);
        return true;
    }
    FlushStray(direction);
    Begin(a, b, t);
    return true;
}

void LineDecoder::AddStray(Direction direction, char b, Micros t) {
    Assembly& a = direction == Direction::kToDevice ? toDevice_ : toHost_;
    if (a.stray.size() < kStrayKept) {
        a.stray.push_back(b);
    }
    a.strayLast = t;
    if (++a.strayLength >= kStrayRunMax) {
        FlushStray(direction);
    }
}

void LineDecoder::FeedWaiting(Direction direction, const char* bytes, size_t count, Micros t) {
    for (size_t i = 0; i < count; ++i) {
        AddStray(direction, bytes[i], t);
    }
}

void LineDecoder::FeedRequestByte(char b, Micros t) {
    if (TakeOutsideFrame(Direction::kToDevice, b, t)) {
        return;
    }
    Assembly& a = toDevice_;
    const auto byte = static_cast<uint8_t>(b);
    if (byte == kStx) {
        // A host starts a frame over only when it gave up the one before.
        EndRequestWithoutEtx(false);
        Begin(a, b, t);
        return;
    }
    a.frame.push_back(b);
    a.last = t;
    if (byte == kEtx) {
        OnRequest(t);
    } else if (a.frame.size() >= kMaxRequestLength) {
        EndRequestWithoutEtx(true);
    }
}

void LineDecoder::FeedReplyByte(char b, Micros t) {
    if (TakeOutsideFrame(Direction::kToHost, b, t)) {
        return;
    }
    Assembly& a = toHost_;
    const auto byte = static_cast<uint8_t>(b);
    a.frame.push_back(b);
    a.last = t;
    // As the driver receives the reply to the newest request.
    if (zor::EndsReply(AwaitedReply(), a.textSum, byte)) {
        OnReply(t);
        return;
    }
    a.textSum = static_cast<uint8_t>(a.textSum + byte);
    if (a.frame.size() >= kMaxReplyLength) {
        EndReplyWithoutEtx(true);
    }
}

// A host waits for the answer to the request it sent last; a write or a command is
// answered by an acceptance, whose end is the first ETX.
zor::ReplyKind LineDecoder::AwaitedReply() const {
    if (pending_.empty()) {
        return zor::ReplyKind::kRead;
    }
    const RequestKind kind = pending_.back().requestInfo.kind;
    return kind == RequestKind::kWrite || kind == RequestKind::kCommand ? zor::ReplyKind::kWrite
                                                                        : zor::ReplyKind::kRead;
}

void LineDecoder::FlushStray(Direction direction) {
    Assembly& a = direction == Direction::kToDevice ? toDevice_ : toHost_;
    if (a.strayLength == 0) {
        return;
    }
    sink_.OnChunk(Chunk{direction, a.strayLast, a.stray, a.strayLength});
    Anomaly an;
    an.kind = AnomalyKind::kBytesBeforeStx;
    an.time = a.strayLast;
    an.direction = direction;
    an.bytes = a.stray;
    an.length = a.strayLength;
    sink_.OnAnomaly(an);
    a.stray.clear();
    a.strayLength = 0;
}

void LineDecoder::EndRequestWithoutEtx(bool bound) {
    Assembly& a = toDevice_;
    sink_.OnChunk(Chunk{Direction::kToDevice, a.last, a.frame});
    Anomaly an;
    an.kind = bound ? AnomalyKind::kNoEtx : AnomalyKind::kIncompleteRequest;
    an.time = a.last;
    an.direction = Direction::kToDevice;
    an.bytes = a.frame;
    sink_.OnAnomaly(an);
    a.inFrame = false;
    a.frame.clear();
}

void LineDecoder::EndReplyWithoutEtx(bool bound) {
    Assembly& a = toHost_;
    sink_.OnChunk(Chunk{Direction::kToHost, a.last, a.frame});
    Anomaly an;
    an.kind = AnomalyKind::kNoEtx;
    an.time = a.last;
    an.direction = Direction::kToHost;
    an.bytes = a.frame;
    // The bound: the driver reads at most STX and 29 more bytes.
    an.ms = bound ? static_cast<double>(kMaxReplyLength) : 0;
    if (!pending_.empty()) {
        an.request = pending_.front().number;
        an.requestTag = pending_.front().requestInfo.tag;
    }
    sink_.OnAnomaly(an);
    a.inFrame = false;
    a.frame.clear();
}

void LineDecoder::OnRequest(Micros t) {
    Assembly& a = toDevice_;
    Exchange x;
    x.number = next_++;
    x.requestStart = a.first;
    x.requestEnd = t;
    x.request = a.frame;
    x.requestInfo = DecodeRequest(a.frame);
    a.inFrame = false;
    a.frame.clear();
    sink_.OnChunk(Chunk{Direction::kToDevice, t, x.request});
    if (!x.requestInfo.checksum.Ok()) {
        ReportChecksum(sink_, x, Direction::kToDevice, x.request, x.requestInfo.checksum, false, t);
    }
    pending_.push_back(std::move(x));
    while (pending_.size() > kMaxPending) {
        EmitUnanswered();
    }
}

void LineDecoder::EmitUnanswered() {
    answeredGroup_.erase(pending_.front().number);
    sink_.OnExchange(pending_.front());
    pending_.pop_front();
}

void LineDecoder::OnReply(Micros t) {
    Assembly& a = toHost_;
    const Bytes frame = a.frame;
    a.inFrame = false;
    a.frame.clear();
    sink_.OnChunk(Chunk{Direction::kToHost, t, frame});

    while (pending_.size() > 1 && t - pending_.front().requestEnd > LossHorizon()) {
        EmitUnanswered();
    }
    ChooseRequest(t);
    if (pending_.empty()) {
        Exchange none;
        const ReplyInfo info = DecodeReply(frame, haveLast_ ? &last_.requestInfo : nullptr);
        Anomaly an;
        an.time = t;
        an.direction = Direction::kToHost;
        an.bytes = frame;
        if (haveLast_) {
            an.kind = AnomalyKind::kDuplicateReply;
            an.request = last_.number;
            an.requestTag = last_.requestInfo.tag;
            an.ms = static_cast<double>(t - last_.replyEnd) / 1000.0;
            none = last_;
        } else {
            an.kind = AnomalyKind::kUnsolicitedReply;
        }
        sink_.OnAnomaly(an);
        ReportChecksum(sink_, none, Direction::kToHost, frame, info.checksum, info.checksumIsEtx,
                       t);
        return;
    }
    Exchange x = std::move(pending_.front());
    pending_.pop_front();
    // The rest of its group (the host's repeats of the same frame) may still be answered:
    // a controller that answered late goes on to answer each repeat.
    for (size_t i = 0; i < pending_.size() && pending_[i].request == x.request; ++i) {
        answeredGroup_.insert(pending_[i].number);
    }
    x.answered = true;
    x.replyEnd = t;
    x.reply = frame;
    x.replyInfo = DecodeReply(frame, &x.requestInfo);
    answeredGroup_.erase(x.number);
    sink_.OnExchange(x);
    const double ms = x.ResponseMs();
    if (options_.hostTimeoutMs > 0 && ms > options_.hostTimeoutMs) {
        Anomaly an;
        an.kind = AnomalyKind::kLateReply;
        an.time = t;
        an.direction = Direction::kToHost;
        an.bytes = frame;
        an.request = x.number;
        an.requestTag = x.requestInfo.tag;
        an.ms = ms;
        an.hostTimeoutMs = options_.hostTimeoutMs;
        if (!pending_.empty()) {
            an.mistakenFor = pending_.front().number;
            an.mistakenTag = pending_.front().requestInfo.tag;
        }
        sink_.OnAnomaly(an);
    } else {
        recent_.push_back(ms);
        if (recent_.size() > kRecentAnswers) {
            recent_.pop_front();
        }
    }
    ReportChecksum(sink_, x, Direction::kToHost, frame, x.replyInfo.checksum,
                   x.replyInfo.checksumIsEtx, t);
    last_ = std::move(x);
    haveLast_ = true;
}

// Which waiting request a reply answers; the ones it shows were never answered are
// reported as such and leave the queue, so that the answer is at its front.
//
// The host repeats a request it got no answer to (a group of equal frames). A reply
// that comes promptly after the newest request answers that one when the requests
// before it got no reply at all: the controller never saw them. Once a group has had a
// reply, its other members keep their place: the controller was slow, not deaf, and
// answers them in order (a late reply and its repeats).
void LineDecoder::ChooseRequest(Micros t) {
    if (pending_.size() < 2) {
        return;
    }
    const bool prompt = t - pending_.back().requestEnd <= PromptBound();
    auto groupEnd = [this](size_t first) {
        size_t end = first + 1;
        while (end < pending_.size() && pending_[end].request == pending_[first].request) {
            ++end;
        }
        return end;
    };
    // Older groups that had no reply are given up when the reply is prompt for the newest.
    while (prompt && groupEnd(0) < pending_.size() && !answeredGroup_.count(pending_[0].number)) {
        const size_t end = groupEnd(0);
        for (size_t i = 0; i < end; ++i) {
            EmitUnanswered();
        }
    }
    // Within the first group: the newest member, when the reply follows it at once and
    // no member had a reply yet; otherwise the oldest.
    const size_t end = groupEnd(0);
    if (end > 1 && !answeredGroup_.count(pending_[0].number) &&
        t - pending_[end - 1].requestEnd <= PromptBound()) {
        for (size_t i = 0; i + 1 < end; ++i) {
            EmitUnanswered();
        }
    }
}

void LineDecoder::Tick(Micros now) {
    const Micros idle = static_cast<Micros>(options_.frameIdleMs) * kMs;
    if (toDevice_.inFrame && now - toDevice_.last > idle) {
        EndRequestWithoutEtx(false);
    }
    if (toHost_.inFrame && now - toHost_.last > idle) {
        EndReplyWithoutEtx(false);
    }
    const Micros quiet = static_cast<Micros>(kStrayQuietMs) * kMs;
    if (now - toDevice_.strayLast > quiet) {
        FlushStray(Direction::kToDevice);
    }
    if (now - toHost_.strayLast > quiet) {
        FlushStray(Direction::kToHost);
    }
    while (!pending_.empty() && now - pending_.front().requestEnd > LossHorizon()) {
        EmitUnanswered();
    }
    Release();
}

void LineDecoder::Finish(Micros now) {
    (void)now;
    if (toDevice_.inFrame) {
        EndRequestWithoutEtx(false);
    }
    if (toHost_.inFrame) {
        EndReplyWithoutEtx(false);
    }
    FlushStray(Direction::kToDevice);
    FlushStray(Direction::kToHost);
    while (!pending_.empty()) {
        EmitUnanswered();
    }
    Release();
}

}  // namespace linetap
