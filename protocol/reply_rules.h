// What the driver decides about a reply, with no word logged: where reception ends a
// frame, the checks of a read reply in their order, and a write reply's acceptance.
// Reception and decoding (protocol/reply.h) log what these decide; the line tap judges
// the replies it watches with the same functions, so that it calls a reply good or bad
// exactly when the driver does.
#ifndef ZOR_PROTOCOL_REPLY_RULES_H
#define ZOR_PROTOCOL_REPLY_RULES_H

#include <cstddef>
#include <cstdint>

#include "entry/zorlwdv.h"
#include "protocol/frames.h"

namespace zor {

// What a reply answers: its end is found differently (see EndsReply).
enum class ReplyKind { kRead, kWrite };

// Whether byte, received after text whose bytes sum to textSum, ends a reply frame. The
// first ETX ends a write reply. In a read reply an ETX after text summing to 3 is that
// text's checksum byte, since a frame ending there could never verify (text, checksum and
// ETX sum to an even value when the checksum is right).
constexpr bool EndsReply(ReplyKind kind, uint8_t textSum, uint8_t byte) {
    return byte == kEtx && !(kind == ReplyKind::kRead && textSum == kEtx);
}

// What the driver makes of a reply frame, STX through ETX.
enum class ReplyVerdict : uint8_t {
    kAccepted,
    kWrongRequest,     // read: '!' after STX, the controller took the request as wrong
    kUnknownType,      // read: the tag's data type is neither Unsigned16 nor Float
    kBadChecksum,      // read: the checksum byte is not the text's sum, or no text
    kZeroByte,         // read: the text holds a zero byte
    kNotNumber,        // read: the text is no number of the data type
    kOutOfRange,       // read: an Unsigned16 text below 0 or above 65535
    kNotAcknowledged,  // write: the byte after STX is not ACK
};
// "accepted", "wrong-request", "unknown-type", "bad-checksum", "zero-byte", "not-a-number",
// "out-of-range", "not-acknowledged".
const char* ReplyVerdictName(ReplyVerdict verdict);

// Judges the read reply frame[0..length) for a tag of dataType. Checks, in order: '!'
// after STX, the data type, the checksum, a zero byte in the text, the number. When
// accepted and value is not null, stores the number in *value: ZOR_TYPE_FLOAT a float at
// offset 0, ZOR_TYPE_UNSIGNED16 0 to 65535 at offset 2, leaving bytes 0 and 1 alone.
// *value is untouched otherwise.
ReplyVerdict JudgeReadReply(uint32_t dataType, const uint8_t* frame, uint16_t length,
                            ValueArea* value);

// The last of JudgeReadReply's checks: reads text[0..length) as a number of dataType,
// "%u" for ZOR_TYPE_UNSIGNED16 ("-0" is zero, any other negative number is out of range)
// and "%f" otherwise, and stores it in *value as JudgeReadReply does when accepted and
// value is not null. Returns kAccepted, kNotNumber or kOutOfRange.
ReplyVerdict ReadReplyNumber(uint32_t dataType, const char* text, size_t length, ValueArea* value);

// Judges the write (or command) reply frame[0..length): only the acceptance byte counts,
// an acceptance's checksum is not examined.
ReplyVerdict JudgeWriteReply(const uint8_t* frame, uint16_t length);

}  // namespace zor

#endif
