// The wire protocol with the feeder controller: request frames, the checksum, reception
// of one reply frame and decoding of a read reply. Free functions over caller buffers;
// nothing here keeps state or allocates.
//
// Request frames (driver to controller):
//   read request / command  STX a a a sum ETX                       6 bytes
//   Float write             STX a a a v v v v v v v v v sum ETX    15 bytes ("%09f", cut to 9)
//   Unsigned16 write        STX a a a v v v v v sum ETX            11 bytes ("%05u")
// Reply frames (controller to driver): STX text sum ETX, text of 1 to 27 bytes.
// sum is the low 8 bits of the sum of every byte between STX and the checksum byte.
#ifndef ZOR_PROTOCOL_FRAMES_H
#define ZOR_PROTOCOL_FRAMES_H

#include <cstdint>

#include "entry/zorlwdv.h"

namespace zor {

inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kAck = 0x06;
// Byte after STX when the controller reports the request it received as wrong.
inline constexpr uint8_t kWrongRequest = 0x21;  // '!'

inline constexpr uint16_t kReadRequestLength = 6;
inline constexpr uint16_t kFloatFrameLength = 15;
inline constexpr uint16_t kUnsigned16FrameLength = 11;
// A request frame buffer must hold this many bytes.
inline constexpr uint16_t kFrameBufferSize = 15;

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

// What a reply answers: its end is found differently (see ReceiveReply).
enum class ReplyKind { kRead, kWrite };

// The checksum of frame offsets 1 to last; 0 when last is 0.
uint8_t Checksum(const uint8_t* frame, uint16_t last);

// Writes the 6-byte read request for the first three characters of address into frame
// (kFrameBufferSize bytes) and sets *length to 6. The same frame issues a command.
void BuildReadRequest(const char* address, uint8_t* frame, uint16_t* length);

// Writes the frame of tagKind for address into frame (kFrameBufferSize bytes) and sets
// *length: 15 for ZOR_KIND_WRITE_FLOAT (the float at offset 0 of *value), 11 for
// ZOR_KIND_WRITE_UNSIGNED16 (the 16-bit value at offset 2), 6 for ZOR_KIND_COMMAND
// (value is not read and may be null). Returns 0 when built; returns 1 with a level-8
// message, and leaves frame and *length alone, for any other kind and for a float that
// cannot travel in nine characters (NaN, infinite, 1e9 or more, -1e8 or less).
int BuildWriteFrame(const char* address, uint32_t tagKind, const ValueArea* value, uint8_t* frame,
                    uint16_t* length);

// Reads one reply frame from source into reply (kReplyBufferSize bytes). Returns
// kReceived with the frame from STX through ETX in reply, followed by a zero byte, and
// its length in *length; otherwise kBroken or kMissing, with level-8
// messages, and *length alone. At most one STX and 29 more bytes are read, and nothing
// after the ETX. The first ETX ends a write reply. In a read reply an ETX whose preceding
// text sums to 3 is that text's checksum byte, since a frame ending there could never
// verify, and reception goes on to the next ETX.
ReplyOutcome ReceiveReply(ByteSource& source, ReplyKind kind, uint8_t* reply, uint16_t* length);

// Checks the read reply frame[0..length) as ReceiveReply handed it on and converts its
// text into *value: dataType ZOR_TYPE_FLOAT stores a float at offset 0, ZOR_TYPE_UNSIGNED16
// stores 0 to 65535 at offset 2 and leaves bytes 0 and 1 alone. Checks, in order: '!'
// after STX, the data type, the checksum, a zero byte in the text, the number. Returns 0
// when *value was written; 1, with *value untouched, when the reply is rejected.
int DecodeReadReply(uint32_t dataType, ValueArea* value, const uint8_t* frame, uint16_t length);

}  // namespace zor

#endif
