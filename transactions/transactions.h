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

// Drains the instance's port, then writes the frame: true, or false when the drain failed
// or not every byte was written. `lineTalking`, when given, is set when the drain gave up
// on a line that kept talking: the frame was not written, and nothing that arrives can be
// told from the stream.
bool SendFrame(const SerialPlatform& platform, RequestBlock* request, const uint8_t* frame,
               uint16_t length, bool* lineTalking = nullptr);

// The time `bytes` bytes take on a line with these settings, in whole milliseconds
// rounded up: per byte a start bit, the data bits, a parity bit unless there is none, and
// the stop bits. 0 at baud 0.
uint32_t LineTimeMs(const LineParams& line, uint32_t bytes);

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
