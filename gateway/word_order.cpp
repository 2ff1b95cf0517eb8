/*
 * Splits 32-bit values into two register words and joins them again. A Get function undoes its Put
 * when given the same order, and the floats go through the integer pair, so the order is applied
 * in one place.
 */
#include "gateway/word_order.h"

#include <bit>
#include <cctype>

namespace zorgateway {

// 0x12345678 becomes 0x1234, 0x5678 as ABCD and 0x5678, 0x1234 as CDAB.
void PutUint32(uint32_t value, WordOrder order, uint16_t out[2]) {
    const auto high = static_cast<uint16_t>(value >> 16);
    const auto low = static_cast<uint16_t>(value & 0xFFFFu);
    out[0] = order == WordOrder::kAbcd ? high : low;
    out[1] = order == WordOrder::kAbcd ? low : high;
}

uint32_t GetUint32(const uint16_t in[2], WordOrder order) {
    const uint32_t high = order == WordOrder::kAbcd ? in[0] : in[1];
    const uint32_t low = order == WordOrder::kAbcd ? in[1] : in[0];
    return high << 16 | low;
}

void PutFloat32(float value, WordOrder order, uint16_t out[2]) {
    // The bits are kept, not the number converted: 1.0f is 0x3F800000, so ABCD gives 0x3F80,
    // 0x0000.
    PutUint32(std::bit_cast<uint32_t>(value), order, out);
}

float GetFloat32(const uint16_t in[2], WordOrder order) {
    return std::bit_cast<float>(GetUint32(in, order));
}

bool ParseWordOrder(std::string_view text, WordOrder* order) {
    const auto is = [text](std::string_view name) {
        if (text.size() != name.size()) {
            return false;
        }
        for (size_t i = 0; i < text.size(); ++i) {
            // Only the text is lowered, so the names compared must be lower case. The cast matters
            // because tolower is undefined for negative char values.
            if (std::tolower(static_cast<unsigned char>(text[i])) != name[i]) {
                return false;
            }
        }
        return true;
    };
    if (is("abcd")) {
        *order = WordOrder::kAbcd;
        return true;
    }
    if (is("cdab")) {
        *order = WordOrder::kCdab;
        return true;
    }
    // *order keeps its former value here.
    return false;
}

const char* WordOrderName(WordOrder order) {
    return order == WordOrder::kAbcd ? "abcd" : "cdab";
}

}  // namespace zorgateway
