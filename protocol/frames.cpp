// Checksum and the request frames.
#include "protocol/frames.h"

#include <cstring>

#include "entry/log.h"
#include "protocol/number_text.h"

namespace zor {
namespace {

constexpr size_t kAddressLength = 3;
constexpr size_t kFloatField = 9;
constexpr size_t kUnsigned16Field = 5;

// STX and the first three characters of the address.
void PutAddress(const char* address, uint8_t* frame) {
    frame[0] = kStx;
    std::memcpy(frame + 1, address, kAddressLength);
}

// The checksum over offsets 1 to last, then ETX; returns the frame's length.
uint16_t Seal(uint8_t* frame, uint16_t last) {
    frame[last + 1] = Checksum(frame, last);
    frame[last + 2] = kEtx;
    return static_cast<uint16_t>(last + 3);
}

}  // namespace

void BuildReadRequest(const char* address, uint8_t* frame, uint16_t* length) {
    PutAddress(address, frame);
    *length = Seal(frame, kAddressLength);
}

int BuildWriteFrame(const char* address, uint32_t tagKind, const ValueArea* value, uint8_t* frame,
                    uint16_t* length) {
    switch (tagKind) {
        case ZOR_KIND_WRITE_FLOAT: {
            float number;
            std::memcpy(&number, value->bytes, sizeof number);
            char text[kFixedTextSize];
            const size_t n = FormatFixed(number, text);
            // The field keeps nine characters: cutting decimals is the controller's
            // convention, cutting an integer digit would send another value.
            const char* point = static_cast<const char*>(std::memchr(text, '.', n));
            if (n == 0 || point == nullptr || point > text + kFloatField) {
                Log<MessageId::kFloatTooWide>(static_cast<double>(number));
                return 1;
            }
            PutAddress(address, frame);
            std::memcpy(frame + 1 + kAddressLength, text, kFloatField);
            *length = Seal(frame, kAddressLength + kFloatField);
            return 0;
        }
        case ZOR_KIND_WRITE_UNSIGNED16: {
            uint16_t number;
            std::memcpy(&number, value->bytes + 2, sizeof number);
            PutAddress(address, frame);
            uint8_t* digit = frame + 1 + kAddressLength + kUnsigned16Field;
            for (size_t i = 0; i < kUnsigned16Field; ++i) {
                *--digit = static_cast<uint8_t>('0' + number % 10);
                number = static_cast<uint16_t>(number / 10);
            }
            *length = Seal(frame, kAddressLength + kUnsigned16Field);
            return 0;
        }
        case ZOR_KIND_COMMAND:
            BuildReadRequest(address, frame, length);
            return 0;
        default:
            Log<MessageId::kNoWriteFrame>(static_cast<unsigned>(tagKind));
            return 1;
    }
}

}  // namespace zor
