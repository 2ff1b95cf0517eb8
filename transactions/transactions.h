// Single-tag read and write transactions: build one frame, then up to five attempts of
// drain, send, receive, with a 50 ms pause after each failed attempt.
//
// Each operation comes with an explicit serial platform (tests run it over a scripted
// port) and without (the native one, as the function slots use it).
#ifndef ZOR_TRANSACTIONS_TRANSACTIONS_H
#define ZOR_TRANSACTIONS_TRANSACTIONS_H

#include <cstdint>

#include "entry/slots.h"
#include "entry/zorlwdv.h"
#include "protocol/frames.h"
#include "protocol/reply.h"
#include "serial/port.h"

namespace zor {

inline constexpr int kAttempts = 5;
inline constexpr uint32_t kAttemptPauseMs = 50;

// How long the rest of a reply may take once its first byte has come: 2 T and the line
// time of the longest reply's 29 more bytes. Each byte still waits up to T, so that a
// controller that types its reply slowly stays readable; one that trickles on past this
// is cut short.
constexpr uint64_t ReplyBoundMs(const LineParams& line, uint32_t readTimeoutMs) {
    return 2u * uint64_t{readTimeoutMs} + LineTimeMs(line, kMaxReplyTail);
}

// The longest one attempt takes on a port with these line settings and the total read
// timeout T, in ms: the drain's bound, the write's bound, the wait for the first byte (T,
// counted from when the longest request has left), the rest of the reply, and the pause
// after a failed attempt. A call makes at most kAttempts of them.
constexpr uint64_t AttemptBoundMs(const LineParams& line, uint32_t readTimeoutMs) {
    return uint64_t{kDrainBoundMs} + WriteTimeoutMs(line, readTimeoutMs) + readTimeoutMs +
           LineTimeMs(line, kFloatFrameLength) + ReplyBoundMs(line, readTimeoutMs) +
           kAttemptPauseMs;
}
constexpr uint64_t CallBoundMs(const LineParams& line, uint32_t readTimeoutMs) {
    return kAttempts * AttemptBoundMs(line, readTimeoutMs);
}

// What became of a frame given to SendFrame.
enum class SendResult {
    kSent,     // the input drained, then every byte written
    kNotSent,  // the drain or the write failed: the port may still have taken the frame
    // No reply can be waited for: the drain gave up on a line that kept talking (nothing
    // that arrives can be told from the stream), or the write timed out and what it could
    // not send was discarded (level-8 message).
    kAbandoned,
};

// Drains the instance's port, then writes the frame.
SendResult SendFrame(const SerialPlatform& platform, RequestBlock* request, const uint8_t* frame,
                     uint16_t length);

// Reads exactly `count` bytes from the instance's port. True on success.
bool ReceiveBytes(const SerialPlatform& platform, RequestBlock* request, uint8_t* buffer,
                  uint16_t count);

// Sends the frame and receives one reply, up to five times. Returns the outcome of the
// last attempt (kReceived as soon as one succeeds) with the reply in `reply`.
ReplyOutcome RunAttempts(const SerialPlatform& platform, RequestBlock* request,
                         const uint8_t* frame, uint16_t length, ReplyKind kind, uint8_t* reply,
                         uint16_t* replyLength);

// What the host is told when no attempt received a whole reply: a broken reply is the
// controller's answer, refused like a rejected one; silence is a line fault.
HostResult HostResultOf(ReplyOutcome outcome);

HostResult SingleRead(const SerialPlatform& platform, RequestBlock* request);
HostResult SingleWrite(const SerialPlatform& platform, RequestBlock* request);

}  // namespace zor

#endif
