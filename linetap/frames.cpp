/*
 * Classifies one frame at a time by its length and leading bytes. A request is decoded first,
 * because its RequestInfo tells DecodeReply which driver rule judges the reply and which number
 * type to read. Both directions share CheckFrame, and a wrong checksum is only recorded: the other
 * fields are still filled in, so a damaged frame can be described.
 */
#include "linetap/frames.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "entry/zorlwdv.h"

namespace linetap {

// The text is what remains without STX, checksum and ETX, hence size - 3. For 02 31 35 31 97 03
// that is three bytes, and 0x31 + 0x35 + 0x31 gives the carried 0x97. Below four bytes present
// stays false, and so does Ok().
Checksum CheckFrame(const Bytes& frame) {
    Checksum c;
    if (frame.size() < 4) {
        return c;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    c.present = true;
    c.carried = bytes[frame.size() - 2];
    c.expected = zor::Checksum(bytes, static_cast<uint16_t>(frame.size() - 3));
    return c;
}

const char* RequestKindName(RequestKind kind) {
    switch (kind) {
        case RequestKind::kRead:
            return "read";
        case RequestKind::kWrite:
            return "write";
        case RequestKind::kCommand:
            return "command";
        case RequestKind::kUnknown:
            break;
    }
    return "unknown";
}

const char* ReplyKindName(ReplyKind kind) {
    switch (kind) {
        case ReplyKind::kValue:
            return "value";
        case ReplyKind::kAck:
            return "ack";
        case ReplyKind::kRefusal:
            return "refusal";
        case ReplyKind::kEmpty:
            break;
    }
    return "empty";
}

RequestInfo DecodeRequest(const Bytes& frame) {
    RequestInfo r;
    r.checksum = CheckFrame(frame);
    if (frame.size() < zor::kReadRequestLength) {
        return r;
    }
    r.tag = frame.substr(1, 3);
    r.feeder = zor::FeederOfTag(r.tag);
    r.op = zor::OperationOfTag(r.tag);
    // Clearing op when the feeder is unknown lets callers test op alone: a non-null op implies a
    // nonzero feeder.
    if (r.op == nullptr || r.feeder == 0) {
        r.op = nullptr;
        return r;
    }
    if (frame.size() == zor::kReadRequestLength) {
        // A read request of a write code is what a host sends when it reads a setting's
        // write tag; 07 in this frame is the reset command.
        r.kind = r.op->tagKind == ZOR_KIND_COMMAND ? RequestKind::kCommand : RequestKind::kRead;
        return r;
    }
    const size_t valueLength = frame.size() - zor::kReadRequestLength;
    // A write must have the exact length for its type; otherwise kind stays kUnknown although op
    // is set.
    if ((r.op->tagKind == ZOR_KIND_WRITE_FLOAT && frame.size() == zor::kFloatFrameLength) ||
        (r.op->tagKind == ZOR_KIND_WRITE_UNSIGNED16 &&
         frame.size() == zor::kUnsigned16FrameLength)) {
        r.kind = RequestKind::kWrite;
        r.valueText = frame.substr(4, valueLength);
    }
    return r;
}

ReplyInfo DecodeReply(const Bytes& frame, const RequestInfo* request) {
    ReplyInfo r;
    // Judged before the length check, so that a reply cut short still gets a verdict.
    // DecodeRequest sets op for every kind but kUnknown, hence no null test on op here.
    if (request != nullptr && request->kind != RequestKind::kUnknown) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
        const auto length = static_cast<uint16_t>(frame.size());
        r.judged = true;
        r.verdict = request->kind == RequestKind::kRead
                        ? zor::JudgeReadReply(request->op->dataType, bytes, length, nullptr)
                        : zor::JudgeWriteReply(bytes, length);
    }
    r.checksum = CheckFrame(frame);
    if (!r.checksum.present) {
        return r;
    }
    // A present checksum means at least four bytes, so the text has at least one and text[0]
    // exists.
    r.text = frame.substr(1, frame.size() - 3);
    r.checksumIsEtx = r.checksum.carried == kEtx;
    const auto first = static_cast<uint8_t>(r.text[0]);
    if (first == kRefusal) {
        r.kind = ReplyKind::kRefusal;
        return r;
    }
    if (first == kAck) {
        r.kind = ReplyKind::kAck;
        return r;
    }
    r.kind = ReplyKind::kValue;
    const bool unsigned16 = request != nullptr && request->op != nullptr &&
                            request->op->dataType == ZOR_TYPE_UNSIGNED16;
    ValueArea value{};
    if (zor::ReadReplyNumber(unsigned16 ? ZOR_TYPE_UNSIGNED16 : ZOR_TYPE_FLOAT, r.text.data(),
                             r.text.size(), &value) == zor::ReplyVerdict::kAccepted) {
        r.hasNumber = true;
        if (unsigned16) {
            uint16_t u = 0;
            // An Unsigned16 lies in the value area from byte 2, a Float from byte 0.
            std::memcpy(&u, value.bytes + 2, sizeof u);
            r.number = u;
        } else {
            float f = 0;
            std::memcpy(&f, value.bytes, sizeof f);
            r.number = f;
        }
    }
    return r;
}

std::string NumberText(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Values came from a float: print the float's shortest form, as zorlw does.
    char buf[64];
    // 0.1f widened to double would print as 0.10000000149011612; narrowed again it prints as 0.1.
    // A 16-bit integer fits a float exactly.
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value));
    return std::string(buf, r.ptr);
}

}  // namespace linetap
