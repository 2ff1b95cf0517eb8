// What the tap and the trace decoder report: exchanges (a request and what answered it),
// anomalies by name, and the runs of bytes a capture stores.
#ifndef ZOR_LINETAP_RECORDS_H
#define ZOR_LINETAP_RECORDS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "linetap/frames.h"

namespace linetap {

// Microseconds since 1970-01-01 UTC.
using Micros = int64_t;

struct Exchange {
    uint64_t number = 0;  // #1, #2, ... in the order the requests went out
    Micros requestStart = 0;
    Micros requestEnd = 0;  // the request's last byte
    Bytes request;
    RequestInfo requestInfo;
    bool answered = false;
    Micros replyEnd = 0;  // the reply's last byte
    Bytes reply;
    ReplyInfo replyInfo;
    // From the request's last byte to the reply's last byte.
    double ResponseMs() const { return static_cast<double>(replyEnd - requestEnd) / 1000.0; }
    // The driver's attempt (1 to 5) when known: from a host log, where 0 is a call that
    // sent nothing; 0 on the line.
    int attempt = 0;
    // Why there is no reply, when the log says ("no first byte", "first byte not STX").
    std::string failure;
    // The pause the driver made after this attempt, in ms; 0 when none is known.
    int pauseMs = 0;
    // From a host log, which holds no frame of an attempt, only what the driver said of
    // it: the ZorMain call (1, 2, ...) and its function, the failure's name ("no_reply";
    // empty for an attempt that was answered and accepted) and what an incomplete reply
    // held. The tag is requestInfo.tag, empty where the driver did not name it.
    bool fromLog = false;
    uint64_t call = 0;
    std::string function;
    // The call's entry line is not in the log (the log began within it, or a sixth
    // failure came without one), so its function is not known.
    bool entryMissing = false;
    // The log ends before it tells how this attempt ended.
    bool resultUnknown = false;
    // The log holds no trace line of the call (it was written above the trace level):
    // which attempt this was, and the pauses, are not known; only the call's result is.
    bool attemptsUnknown = false;
    std::string failureName;
    Bytes received;
};

enum class AnomalyKind : uint8_t {
    kUnsolicitedReply,   // a reply with no request pending
    kLateReply,          // a reply after the host's timeout
    kDuplicateReply,     // a second reply to one request
    kBytesBeforeStx,     // bytes outside any frame
    kNoEtx,              // a frame without ETX within the frame bound, or cut short
    kBadChecksum,        // the checksum byte is not the sum of the text
    kChecksumIsEtx,      // the checksum byte is 0x03: a receiver stopping at the first ETX loses it
    kIncompleteRequest,  // a request that stopped before its ETX
};
inline constexpr size_t kAnomalyKinds = 8;
// "unsolicited-reply", "late-reply", "duplicate-reply", "bytes-before-stx", "no-etx",
// "bad-checksum", "checksum-is-etx", "incomplete-request".
const char* AnomalyName(AnomalyKind kind);

struct Anomaly {
    AnomalyKind kind = AnomalyKind::kBytesBeforeStx;
    Micros time = 0;
    Direction direction = Direction::kToHost;
    Bytes bytes;               // the frame or run of bytes concerned
    uint64_t request = 0;      // the exchange it concerns, 0 when none
    std::string requestTag;    // that request's tag
    uint64_t mistakenFor = 0;  // late reply: the request a host takes it for, 0 when none yet
    std::string mistakenTag;
    double ms = 0;          // late reply: its response time; duplicate: after the first
    int hostTimeoutMs = 0;  // late reply: the stated timeout
    Checksum checksum;      // bad checksum: carried and expected
    // Bytes before STX: the run's length on the line, of which `bytes` keeps the start.
    uint64_t length = 0;
};

// One packet of a capture: a frame, a frame without its end, or a stray run of bytes.
struct Chunk {
    Direction direction = Direction::kToDevice;
    Micros time = 0;  // the last byte
    Bytes bytes;
    // The bytes on the line, when `bytes` keeps only their start (a stray run); 0 when
    // bytes is all of them.
    uint64_t length = 0;
    uint64_t Length() const { return length > bytes.size() ? length : bytes.size(); }
};

// Where decoded records go. Every call is made on the decoder's caller's thread.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void OnChunk(const Chunk&) {}
    virtual void OnExchange(const Exchange&) {}
    virtual void OnAnomaly(const Anomaly&) {}
};

}  // namespace linetap

#endif
