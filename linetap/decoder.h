// The tap's decoder: assembles the frames of each direction from the bytes as they pass,
// pairs each reply with the request it answers, times the answer and names what is
// wrong on the line. It only looks: it never holds a byte back.
//
// A reply carries no address, so pairing is by order, as a controller answers: each
// reply goes to the oldest request still waiting. A request the controller never
// answered (the host gave up and sent again) is recognised by a reply that comes
// promptly after a newer request while it had none, or by the loss horizon passing.
#ifndef ZOR_LINETAP_DECODER_H
#define ZOR_LINETAP_DECODER_H

#include <cstddef>
#include <deque>
#include <set>

#include "linetap/records.h"

namespace linetap {

// What the decoder holds of the line is bounded. A stray run of bytes outside a frame is
// one record: its length and its first kStrayKept bytes. It ends at the other side's next
// byte, at an STX, after kStrayQuietMs without a byte, or at kStrayRunMax bytes.
inline constexpr size_t kStrayKept = 32;
inline constexpr uint64_t kStrayRunMax = 64 * 1024;
inline constexpr int kStrayQuietMs = 100;
// Requests awaiting a reply: beyond this many the oldest is given up as unanswered (a host
// that sends without waiting).
inline constexpr size_t kMaxPending = 256;

struct DecoderOptions {
    // The host's read timeout, when stated: a reply that takes longer is late. 0: unknown.
    int hostTimeoutMs = 0;
    // A frame whose bytes stop for this long has ended without its ETX.
    int frameIdleMs = 500;
};

// The anomalies a frame shows by itself: a wrong checksum, and a right checksum that is
// 0x03, the ETX value. x is the exchange it belongs to (number 0: none).
void ReportChecksum(Sink& sink, const Exchange& x, Direction direction, const Bytes& frame,
                    const Checksum& sum, bool checksumIsEtx, Micros t);

// Passes chunks on at once, and exchanges and anomalies in the order of their stamps (an
// exchange's is its request's end): an exchange is known only when its reply comes or is
// given up, after what happened on the line meanwhile. What is stamped after a request
// still waiting is held until it is released.
class TimeOrder final : public Sink {
  public:
    explicit TimeOrder(Sink& out) : out_(out) {}
    void OnChunk(const Chunk& c) override { out_.OnChunk(c); }
    void OnExchange(const Exchange& x) override;
    void OnAnomaly(const Anomaly& a) override;
    // Passes on every record stamped at or before upTo, oldest first.
    void Release(Micros upTo);

  private:
    struct Held {
        Micros time = 0;
        bool exchange = false;
        Exchange x;
        Anomaly a;
    };
    void Hold(Held h);

    Sink& out_;
    std::deque<Held> held_;  // by time; records of one time in the order they came
};

class LineDecoder {
  public:
    LineDecoder(Sink& sink, DecoderOptions options = {});

    // Bytes that went one way at time t.
    void Feed(Direction direction, const char* bytes, size_t count, Micros t);
    // Bytes that were waiting in a port when the tap began: sent before anyone watched, so
    // no frame in them is known. They are one stray run, whatever they hold, which ends
    // as any run does.
    void FeedWaiting(Direction direction, const char* bytes, size_t count, Micros t);
    // Ends what has been idle too long at time now: frames without end, requests past
    // the loss horizon. Call it now and then while the line is quiet.
    void Tick(Micros now);
    // Ends everything: the tap is stopping.
    void Finish(Micros now);

  private:
    struct Assembly {
        bool inFrame = false;
        Bytes frame;
        Micros first = 0, last = 0;
        uint8_t textSum = 0;  // of the bytes after STX, up to the one before the last
        Bytes stray;          // the first kStrayKept bytes of the run
        uint64_t strayLength = 0;
        Micros strayLast = 0;
    };

    static void Begin(Assembly& a, char stx, Micros t);
    // Outside a frame a byte other than STX joins the stray run, and an STX ends the run
    // and begins a frame. True when the byte was taken so.
    bool TakeOutsideFrame(Direction direction, char b, Micros t);
    void AddStray(Direction direction, char b, Micros t);
    void FeedRequestByte(char b, Micros t);
    void FeedReplyByte(char b, Micros t);
    void FlushStray(Direction direction);
    void EndRequestWithoutEtx(bool bound);
    void EndReplyWithoutEtx(bool bound);
    void OnRequest(Micros t);
    void OnReply(Micros t);
    void EmitUnanswered();
    void ChooseRequest(Micros t);
    Micros LossHorizon() const;
    Micros PromptBound() const;
    zor::ReplyKind AwaitedReply() const;

    // Where the oldest waiting request holds back what came after it.
    void Release();

    TimeOrder order_;
    Sink& sink_;  // order_
    DecoderOptions options_;
    Assembly toDevice_, toHost_;
    std::deque<Exchange> pending_;  // requests awaiting a reply, oldest first
    // Waiting requests whose group of repeats has had a reply.
    std::set<uint64_t> answeredGroup_;
    Exchange last_;  // the newest answered exchange
    bool haveLast_ = false;
    uint64_t next_ = 1;
    std::deque<double> recent_;  // response times of the latest prompt answers, ms
};

}  // namespace linetap

#endif
