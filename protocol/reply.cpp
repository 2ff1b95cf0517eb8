// Reception of one reply frame and decoding of a read reply.
#include <cstring>

#include "entry/log.h"
#include "protocol/number_text.h"
#include "protocol/reply.h"

namespace zor {
namespace {

constexpr uint64_t kUnsigned16Max = 0xFFFF;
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
        // Text, checksum and ETX sum to an even value when the checksum is right, so
        // an ETX after text summing to 3 can only be that text's checksum.
        if (byte == kEtx && !(kind == ReplyKind::kRead && textSum == kEtx)) {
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
    if (length >= 2 && frame[1] == kWrongRequest) {
        Log<MessageId::kWrongRequest>();
        return 1;
    }
    if (dataType != ZOR_TYPE_UNSIGNED16 && dataType != ZOR_TYPE_FLOAT) {
        return 1;
    }
    // STX ETX and STX, one byte, ETX carry no text with a checksum.
    if (length < 4 || Checksum(frame, static_cast<uint16_t>(length - 3)) != frame[length - 2]) {
        Log<MessageId::kWrongChecksum>();
        return 1;
    }
    const char* text = reinterpret_cast<const char*>(frame + 1);
    const size_t textLength = static_cast<size_t>(length - 3);
    if (std::memchr(text, '\0', textLength) != nullptr) {
        Log<MessageId::kZeroByte>();
        return 1;
    }
    char shown[kMaxReplyText + 1];
    const size_t shownLength = textLength < kMaxReplyText ? textLength : kMaxReplyText;
    std::memcpy(shown, text, shownLength);
    shown[shownLength] = '\0';

    if (dataType == ZOR_TYPE_UNSIGNED16) {
        UnsignedText number;
        if (!ReadUnsignedText(text, textLength, &number)) {
            Log<MessageId::kNotANumber>(shown);
            return 1;
        }
        // "-0" is zero; any other negative number would wrap.
        if ((number.negative && number.magnitude != 0) || number.magnitude > kUnsigned16Max) {
            Log<MessageId::kOutOfRange>(shown);
            return 1;
        }
        const uint16_t stored = static_cast<uint16_t>(number.magnitude);
        std::memcpy(value->bytes + 2, &stored, sizeof stored);
        return 0;
    }
    float number = 0.0f;
    if (!ReadFloatText(text, textLength, &number)) {
        Log<MessageId::kNotANumber>(shown);
        return 1;
    }
    std::memcpy(value->bytes, &number, sizeof number);
    return 0;
}

}  // namespace zor
