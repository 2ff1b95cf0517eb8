// Arbitrary byte streams from the line into reception and decoding.
//
// Input: one control byte (bit 0: a write reply; bits 1-2: the data type, one of 0, 3,
// 1, 2), then the bytes the controller sends, then silence.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "entry/messages.h"
#include "fuzz/host_stub.h"
#include "protocol/frames.h"
#include "protocol/number_text.h"
#include "protocol/reply.h"

namespace {

using zorfuzz::Check;

class Line final : public zor::ByteSource {
  public:
    Line(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool ReadByte(uint8_t* out) override {
        ++reads_;
        if (next_ == size_) {
            return false;
        }
        *out = data_[next_++];
        return true;
    }
    size_t reads() const { return reads_; }
    size_t consumed() const { return next_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t next_ = 0;
    size_t reads_ = 0;
};

const uint8_t kPattern[4] = {0xA5, 0x5A, 0xC3, 0x3C};

// A decoded value is what the C library reads from the text, in the "C" locale.
void CheckAgainstCLibrary(uint32_t dataType, const ValueArea& value, const uint8_t* text,
                          size_t length) {
    char copy[zor::kMaxReplyText + 1];
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    char* end = nullptr;
    if (dataType == ZOR_TYPE_FLOAT) {
        const float expected = std::strtof(copy, &end);
        Check(end != copy);
        float got;
        std::memcpy(&got, value.bytes, sizeof got);
        Check(std::isnan(expected) ? std::isnan(got)
                                   : std::memcmp(&got, &expected, sizeof got) == 0);
    } else {
        const unsigned long long expected = std::strtoull(copy, &end, 10);
        Check(end != copy);
        uint16_t got;
        std::memcpy(&got, value.bytes + 2, sizeof got);
        Check(expected <= 0xFFFF && got == expected);
        Check(std::memcmp(value.bytes, kPattern, 2) == 0);
    }
}

// Decodes frame[0..length) in a buffer of exactly that size; returns the result.
int DecodeChecked(uint32_t dataType, const uint8_t* frame, uint16_t length) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length ? length : 1]);
    std::memcpy(exact.get(), frame, length);
    ValueArea value;
    std::memcpy(value.bytes, kPattern, 4);
    const int result = zor::DecodeReadReply(dataType, &value, exact.get(), length);
    Check(result == 0 || result == 1);
    if (result != 0) {
        Check(std::memcmp(value.bytes, kPattern, 4) == 0);
        return result;
    }
    // Accepted: a read reply whose checksum verifies and whose text is a number.
    Check(dataType == ZOR_TYPE_FLOAT || dataType == ZOR_TYPE_UNSIGNED16);
    Check(length >= 4 && frame[1] != zor::kWrongRequest);
    Check(zor::Checksum(frame, static_cast<uint16_t>(length - 3)) == frame[length - 2]);
    Check(std::memchr(frame + 1, 0, length - 3) == nullptr);
    if (length - 3 <= zor::kMaxReplyText) {
        CheckAgainstCLibrary(dataType, value, frame + 1, length - 3);
    }
    return result;
}

void Receive(uint8_t control, const uint8_t* data, size_t size) {
    const zor::ReplyKind kind = control & 1 ? zor::ReplyKind::kWrite : zor::ReplyKind::kRead;
    static const uint32_t kTypes[4] = {ZOR_TYPE_UNSIGNED16, ZOR_TYPE_FLOAT, 1, 2};
    const uint32_t dataType = kTypes[(control >> 1) & 3];

    Line line(data, size);
    std::unique_ptr<uint8_t[]> reply(new uint8_t[zor::kReplyBufferSize]);
    uint16_t length = 0xBEEF;
    const zor::ReplyOutcome code = zor::ReceiveReply(line, kind, reply.get(), &length);
    Check(line.reads() <= 1u + zor::kMaxReplyTail);
    if (code == zor::ReplyOutcome::kMissing) {
        Check(size == 0 && length == 0xBEEF);
        return;
    }
    if (code == zor::ReplyOutcome::kBroken) {
        Check(length == 0xBEEF);
        return;
    }
    Check(code == zor::ReplyOutcome::kReceived);
    // The frame is what came, STX through ETX, and nothing after it was read.
    Check(length >= 2 && length <= zor::kMaxReplyLength && line.consumed() == length);
    Check(std::memcmp(reply.get(), data, length) == 0);
    Check(reply[0] == zor::kStx && reply[length - 1] == zor::kEtx && reply[length] == 0);
    uint8_t sum = 0;
    for (uint16_t i = 1; i + 1 < length; ++i) {
        // An earlier ETX went on only as a read reply's checksum byte.
        Check(reply[i] != zor::kEtx || (kind == zor::ReplyKind::kRead && sum == zor::kEtx));
        sum = static_cast<uint8_t>(sum + reply[i]);
    }
    if (kind == zor::ReplyKind::kRead) {
        DecodeChecked(dataType, reply.get(), length);
    }
}

// Any text without ETX, framed with its right checksum, is received whole and not
// refused for its checksum.
void RightChecksum(uint8_t control, const uint8_t* data, size_t size) {
    uint8_t frame[zor::kMaxReplyLength];
    size_t n = 0;
    frame[n++] = zor::kStx;
    uint8_t sum = 0;
    for (size_t i = 0; i < size && n <= zor::kMaxReplyText; ++i) {
        if (data[i] != zor::kEtx) {
            frame[n++] = data[i];
            sum = static_cast<uint8_t>(sum + data[i]);
        }
    }
    if (n == 1) {
        return;
    }
    frame[n++] = sum;
    frame[n++] = zor::kEtx;
    Line line(frame, n);
    uint8_t reply[zor::kReplyBufferSize];
    uint16_t length = 0;
    Check(zor::ReceiveReply(line, zor::ReplyKind::kRead, reply, &length) ==
          zor::ReplyOutcome::kReceived);
    Check(length == n && std::memcmp(reply, frame, n) == 0);
    zorfuzz::gLastFormat = nullptr;
    const uint32_t dataType = control & 2 ? ZOR_TYPE_FLOAT : ZOR_TYPE_UNSIGNED16;
    if (DecodeChecked(dataType, reply, length) != 0) {
        Check(zorfuzz::gLastFormat != nullptr &&
              std::strcmp(zorfuzz::gLastFormat,
                          zor::MessageOf(zor::MessageId::kWrongChecksum).format) != 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t control = data[0];
    Receive(control, data + 1, size - 1);
    RightChecksum(control, data + 1, size - 1);
    // The decoder alone, on any frame of any length.
    DecodeChecked(control & 2 ? ZOR_TYPE_FLOAT : ZOR_TYPE_UNSIGNED16, data + 1,
                  static_cast<uint16_t>(size - 1 > 0xFFFF ? 0xFFFF : size - 1));
    return 0;
}
