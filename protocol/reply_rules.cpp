// The driver's judgement of replies and the frames' checksum.
#include "protocol/reply_rules.h"

#include <cstring>

#include "protocol/number_text.h"

namespace zor {
namespace {

constexpr uint64_t kUnsigned16Max = 0xFFFF;

}  // namespace

// Starts at offset 1 to leave out STX. Wrapping of the 16-bit sum does not disturb the low 8 bits:
// the text "123" gives 0x31 + 0x32 + 0x33 = 0x96.
uint8_t Checksum(const uint8_t* frame, uint16_t last) {
    uint16_t sum = 0;
    for (uint16_t i = 1; i <= last; ++i) {
        sum = static_cast<uint16_t>(sum + frame[i]);
    }
    return static_cast<uint8_t>(sum);
}

const char* ReplyVerdictName(ReplyVerdict verdict) {
    switch (verdict) {
        case ReplyVerdict::kAccepted:
            return "accepted";
        case ReplyVerdict::kWrongRequest:
            return "wrong-request";
        case ReplyVerdict::kUnknownType:
            return "unknown-type";
        case ReplyVerdict::kBadChecksum:
            return "bad-checksum";
        case ReplyVerdict::kZeroByte:
            return "zero-byte";
        case ReplyVerdict::kNotNumber:
            return "not-a-number";
        case ReplyVerdict::kOutOfRange:
            return "out-of-range";
        case ReplyVerdict::kNotAcknowledged:
            // Shares the final return with values outside the enumeration. Without a default
            // label, compilers can warn about a verdict that has no case.
            break;
    }
    return "not-acknowledged";
}

// The order of the checks decides the verdict: a wrong-request mark wins over an unknown type, and
// both win over a bad checksum. *value is written only on acceptance.
ReplyVerdict JudgeReadReply(uint32_t dataType, const uint8_t* frame, uint16_t length,
                            ValueArea* value) {
    if (length >= 2 && frame[1] == kWrongRequest) {
        return ReplyVerdict::kWrongRequest;
    }
    if (dataType != ZOR_TYPE_UNSIGNED16 && dataType != ZOR_TYPE_FLOAT) {
        return ReplyVerdict::kUnknownType;
    }
    // STX ETX and STX, one byte, ETX carry no text with a checksum.
    if (length < 4 || Checksum(frame, static_cast<uint16_t>(length - 3)) != frame[length - 2]) {
        return ReplyVerdict::kBadChecksum;
    }
    const char* text = reinterpret_cast<const char*>(frame + 1);
    // In a 6-byte frame the text is at offsets 1 to 3, the checksum at 4 and ETX at 5.
    const size_t textLength = static_cast<size_t>(length - 3);
    // The number readers stop at the first byte that does not belong, so a zero byte after "12"
    // would otherwise go unnoticed.
    if (std::memchr(text, '\0', textLength) != nullptr) {
        return ReplyVerdict::kZeroByte;
    }
    return ReadReplyNumber(dataType, text, textLength, value);
}

// Text after the number is ignored: "12 kg" reads as 12. A null value asks for the verdict alone.
// Any type other than Unsigned16 is read as a float, so JudgeReadReply filters types first.
ReplyVerdict ReadReplyNumber(uint32_t dataType, const char* text, size_t length, ValueArea* value) {
    if (dataType == ZOR_TYPE_UNSIGNED16) {
        UnsignedText number;
        if (!ReadUnsignedText(text, length, &number)) {
            return ReplyVerdict::kNotNumber;
        }
        // "-0" is zero; any other negative number would wrap.
        if ((number.negative && number.magnitude != 0) || number.magnitude > kUnsigned16Max) {
            return ReplyVerdict::kOutOfRange;
        }
        if (value != nullptr) {
            const uint16_t stored = static_cast<uint16_t>(number.magnitude);
            // Offset 2 matches where the write side keeps its 16-bit number.
            std::memcpy(value->bytes + 2, &stored, sizeof stored);
        }
        return ReplyVerdict::kAccepted;
    }
    float number = 0.0f;
    // An oversized float such as "1e39" is read as infinity and accepted, so kOutOfRange arises
    // only for Unsigned16.
    if (!ReadFloatText(text, length, &number)) {
        return ReplyVerdict::kNotNumber;
    }
    if (value != nullptr) {
        std::memcpy(value->bytes, &number, sizeof number);
    }
    return ReplyVerdict::kAccepted;
}

ReplyVerdict JudgeWriteReply(const uint8_t* frame, uint16_t length) {
    // The length test comes first so that a lone STX is not read past its end.
    return length >= 2 && frame[1] == kAck ? ReplyVerdict::kAccepted
                                           : ReplyVerdict::kNotAcknowledged;
}

}  // namespace zor
