// What one frame on the line says: a request from the host or a reply from the
// controller, read with the driver's own table of operations. Shared by the tap and the
// trace decoder, so that both describe a frame in the same words.
#ifndef ZOR_LINETAP_FRAMES_H
#define ZOR_LINETAP_FRAMES_H

#include <cstdint>
#include <string>

#include "protocol/frames.h"
#include "protocol/reply.h"
#include "protocol/reply_rules.h"
#include "tags/address.h"

namespace linetap {

// Bytes as they travel: any value, 0x00 included.
using Bytes = std::string;

// The wire format's facts are the driver's own.
using zor::kAck;
using zor::kEtx;
using zor::kStx;
inline constexpr uint8_t kRefusal = zor::kWrongRequest;  // '!'
// The longest frames a receiver takes, STX through ETX: a Float write, and a reply of
// 27 text bytes.
inline constexpr size_t kMaxRequestLength = zor::kFloatFrameLength;
inline constexpr size_t kMaxReplyLength = zor::kMaxReplyLength;

// Which way bytes went; the values are the capture's direction byte.
enum class Direction : uint8_t { kToDevice = 0, kToHost = 1 };

// The checksum check of a frame of at least four bytes, STX text sum ETX.
struct Checksum {
    bool present = false;  // false: the frame is too short to carry one
    uint8_t carried = 0;
    uint8_t expected = 0;
    bool Ok() const { return present && carried == expected; }
};
Checksum CheckFrame(const Bytes& frame);

enum class RequestKind { kRead, kWrite, kCommand, kUnknown };
const char* RequestKindName(RequestKind kind);

struct RequestInfo {
    RequestKind kind = RequestKind::kUnknown;
    std::string tag;                     // the three address bytes as sent (may be junk)
    const zor::Operation* op = nullptr;  // null when the address names no operation
    int feeder = 0;                      // 1 to 4, 0 when unknown
    std::string valueText;               // a write's value field
    Checksum checksum;
};
// A complete request frame, STX through ETX.
RequestInfo DecodeRequest(const Bytes& frame);

enum class ReplyKind { kValue, kAck, kRefusal, kEmpty };
const char* ReplyKindName(ReplyKind kind);

struct ReplyInfo {
    ReplyKind kind = ReplyKind::kEmpty;
    std::string text;        // between STX and the checksum byte
    bool hasNumber = false;  // the text reads as a number of the request's type
    double number = 0;
    Checksum checksum;
    bool checksumIsEtx = false;  // its checksum byte is 0x03, the ETX value
    // What the driver makes of the reply as the answer to its request, judged by the
    // driver's own rules; judged is false when the request is not known.
    bool judged = false;
    zor::ReplyVerdict verdict = zor::ReplyVerdict::kAccepted;
};
// A complete reply frame, or what reception took of one; the request it answers (may be
// null) chooses how it is judged and how the number is read: "%u" for Unsigned16
// operations, "%f" otherwise, as the driver reads them.
ReplyInfo DecodeReply(const Bytes& frame, const RequestInfo* request);

// Shortest text that reads back as the same double ("99.25", "4464").
std::string NumberText(double value);

}  // namespace linetap

#endif
