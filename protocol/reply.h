// Reception of one reply frame from a byte source, and decoding of a read reply. Free
// functions over caller buffers; nothing here keeps state or allocates.
#ifndef ZOR_PROTOCOL_REPLY_H
#define ZOR_PROTOCOL_REPLY_H

#include <cstdint>

#include "entry/zorlwdv.h"
#include "protocol/frames.h"
#include "protocol/reply_rules.h"

namespace zor {

inline constexpr uint16_t kMaxReplyText = 27;
// STX, text, checksum, ETX.
inline constexpr uint16_t kMaxReplyLength = kMaxReplyText + 3;
// Bytes read after the STX before a reply without ETX is given up.
inline constexpr uint16_t kMaxReplyTail = kMaxReplyLength - 1;
// A reply buffer must hold this many bytes: the longest frame and a terminating zero.
inline constexpr uint16_t kReplyBufferSize = kMaxReplyLength + 1;

// What ReceiveReply got.
enum class ReplyOutcome {
    kReceived,  // STX through ETX received
    kBroken,    // first byte not STX, or no ETX came
    kMissing,   // no first byte arrived
};

// Where reception gets its bytes, one at a time. In the driver it reads the port of one
// instance and waits up to the port's read timeout for each byte.
class ByteSource {
  public:
    // Stores one byte and returns true, or returns false when none arrived.
    virtual bool ReadByte(uint8_t* out) = 0;

  protected:
    ~ByteSource() = default;
};

// Reads one reply frame from source into reply (kReplyBufferSize bytes). Returns
// kReceived with the frame from STX through ETX in reply, followed by a zero byte, and
// its length in *length; otherwise kBroken or kMissing, with level-8
// messages, and *length alone. At most one STX and 29 more bytes are read, and nothing
// after the ETX that ends the frame (EndsReply).
ReplyOutcome ReceiveReply(ByteSource& source, ReplyKind kind, uint8_t* reply, uint16_t* length);

// Checks the read reply frame[0..length) as ReceiveReply handed it on and converts its
// text into *value, as JudgeReadReply does, and logs why a reply is rejected (level 8).
// Returns 0 when *value was written; 1, with *value untouched, when the reply is rejected.
int DecodeReadReply(uint32_t dataType, ValueArea* value, const uint8_t* frame, uint16_t length);

}  // namespace zor

#endif
