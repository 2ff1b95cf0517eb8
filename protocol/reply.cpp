// Reception of one reply frame and decoding of a read reply.
#include <cstring>

#include "entry/log.h"
#include "protocol/reply.h"

namespace zor {
namespace {

// The trace of a reply without end shows at most this many bytes, STX first.
constexpr uint16_t kTraceBytes = 29;

}  // namespace

ReplyOutcome ReceiveReply(ByteSource& source, ReplyKind kind, uint8_t* reply, uint16_t* length) {
    uint8_t byte = 0;
    if (!source.ReadByte(&byte)) {
        Log<MessageId::kNoFirstByte>();
        return ReplyOutcome::kMissing;
    }
    if (byte != kStx) {
        // The rest stays in the port's input until the next attempt drains it.
        Log<MessageId::kNotStx>();
        return ReplyOutcome::kBroken;
    }
    reply[0] = kStx;
    uint16_t count = 1;
    uint8_t textSum = 0;  // of the bytes between STX and the byte just read
    bool ended = false;
    while (count <= kMaxReplyTail) {
        if (!source.ReadByte(&byte)) {
            Log<MessageId::kReplyStopped>();
            break;
        }
        reply[count++] = byte;
        if (EndsReply(kind, textSum, byte)) {
            ended = true;
            break;
        }
        textSum = static_cast<uint8_t>(textSum + byte);
    }
    if (!ended) {
        Log<MessageId::kNoEnd>();
        reply[count < kTraceBytes ? count : kTraceBytes] = '\0';
        Log<MessageId::kReceivedText>(reinterpret_cast<const char*>(reply));
        return ReplyOutcome::kBroken;
    }
    reply[count] = '\0';
    *length = count;
    return ReplyOutcome::kReceived;
}

int DecodeReadReply(uint32_t dataType, ValueArea* value, const uint8_t* frame, uint16_t length) {
    const ReplyVerdict verdict = JudgeReadReply(dataType, frame, length, value);
    // The text as the messages show it, at most kMaxReplyText bytes.
    char shown[kMaxReplyText + 1] = "";
    if (length >= 4) {
        const size_t textLength = static_cast<size_t>(length - 3);
        const size_t shownLength = textLength < kMaxReplyText ? textLength : kMaxReplyText;
        std::memcpy(shown, frame + 1, shownLength);
        shown[shownLength] = '\0';
    }
    switch (verdict) {
        case ReplyVerdict::kAccepted:
            return 0;
        case ReplyVerdict::kWrongRequest:
            Log<MessageId::kWrongRequest>();
            break;
        case ReplyVerdict::kUnknownType:
        case ReplyVerdict::kNotAcknowledged:
            break;
        case ReplyVerdict::kBadChecksum:
            Log<MessageId::kWrongChecksum>();
            break;
        case ReplyVerdict::kZeroByte:
            Log<MessageId::kZeroByte>();
            break;
        case ReplyVerdict::kNotNumber:
            Log<MessageId::kNotANumber>(shown);
            break;
        case ReplyVerdict::kOutOfRange:
            Log<MessageId::kOutOfRange>(shown);
            break;
    }
    return 1;
}

}  // namespace zor
