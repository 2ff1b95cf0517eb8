// Arbitrary values, kinds and address bytes into the frame builders.
//
// Input: four bytes of float bits, two bytes of a 16-bit value, four bytes of a tag
// kind, three address bytes; missing bytes read as zero.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/host_stub.h"
#include "protocol/frames.h"
#include "protocol/number_text.h"

namespace {

using zorfuzz::Check;

struct Input {
    float number;
    uint16_t unsigned16;
    uint32_t kind;
    char address[3];
};

bool Verifies(const uint8_t* frame, uint16_t length, const char* address) {
    return length >= 6 && frame[0] == zor::kStx && frame[length - 1] == zor::kEtx &&
           std::memcmp(frame + 1, address, 3) == 0 &&
           zor::Checksum(frame, static_cast<uint16_t>(length - 3)) == frame[length - 2];
}

// Builds in a buffer of exactly the frame buffer's size; returns the builder's result.
int Build(const Input& in, uint32_t kind, const ValueArea* value, uint8_t* out, uint16_t* length) {
    std::unique_ptr<uint8_t[]> frame(new uint8_t[zor::kFrameBufferSize]);
    std::memset(frame.get(), 0xEE, zor::kFrameBufferSize);
    *length = 0xBEEF;
    const int result = zor::BuildWriteFrame(in.address, kind, value, frame.get(), length);
    Check(result == 0 || result == 1);
    if (result != 0) {
        Check(*length == 0xBEEF);
        for (uint16_t i = 0; i < zor::kFrameBufferSize; ++i) {
            Check(frame[i] == 0xEE);
        }
    } else {
        Check(Verifies(frame.get(), *length, in.address));
        std::memcpy(out, frame.get(), *length);
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t raw[13] = {};
    std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
    Input in;
    std::memcpy(&in.number, raw, 4);
    std::memcpy(&in.unsigned16, raw + 4, 2);
    std::memcpy(&in.kind, raw + 6, 4);
    std::memcpy(in.address, raw + 10, 3);

    uint8_t request[zor::kFrameBufferSize];
    uint16_t requestLength = 0;
    zor::BuildReadRequest(in.address, request, &requestLength);
    Check(requestLength == zor::kReadRequestLength && Verifies(request, requestLength, in.address));

    ValueArea value;
    std::memcpy(value.bytes, &in.number, 4);
    uint8_t frame[zor::kFrameBufferSize];
    uint16_t length = 0;

    // Float: refused exactly when a digit before the point would be cut.
    const double f = in.number;
    const bool travels = std::isfinite(f) && f < 1e9 && f > -1e8;
    const int floatResult = Build(in, ZOR_KIND_WRITE_FLOAT, &value, frame, &length);
    Check((floatResult == 0) == travels);
    if (floatResult == 0) {
        Check(length == zor::kFloatFrameLength);
        char text[zor::kFixedTextSize];
        Check(zor::FormatFixed(f, text) >= 9 && std::memcmp(frame + 4, text, 9) == 0);
        float back = 0.0f;
        Check(zor::ReadFloatText(reinterpret_cast<const char*>(frame + 4), 9, &back));
        // Nine characters keep every integer digit, so the value is within one unit of
        // the last digit kept.
        const char* point = static_cast<const char*>(std::memchr(frame + 4, '.', 9));
        const int decimals =
            point ? static_cast<int>(reinterpret_cast<const char*>(frame + 12) - point) : 0;
        Check(std::fabs(back - f) <= std::pow(10.0, -decimals) + 1e-6 + std::fabs(f) * 2e-7);
    }

    // Unsigned16: the value at offset 2 in five digits, bytes 0 and 1 unused.
    std::memcpy(value.bytes + 2, &in.unsigned16, 2);
    Check(Build(in, ZOR_KIND_WRITE_UNSIGNED16, &value, frame, &length) == 0);
    Check(length == zor::kUnsigned16FrameLength);
    uint32_t digits = 0;
    for (int i = 4; i < 9; ++i) {
        Check(frame[i] >= '0' && frame[i] <= '9');
        digits = digits * 10 + (frame[i] - '0');
    }
    Check(digits == in.unsigned16);

    // A command reads no value.
    Check(Build(in, ZOR_KIND_COMMAND, nullptr, frame, &length) == 0);
    Check(length == zor::kReadRequestLength && std::memcmp(frame, request, length) == 0);

    // Any other kind is refused.
    const bool known = in.kind >= ZOR_KIND_WRITE_FLOAT && in.kind <= ZOR_KIND_COMMAND;
    if (!known) {
        Check(Build(in, in.kind, &value, frame, &length) == 1);
    }
    return 0;
}
