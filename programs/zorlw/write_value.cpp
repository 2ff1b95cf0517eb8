/*
 * Turns typed text into the bytes of a write, and works out which text the frame will carry for a
 * float. ParseWriteValue fills the value area that the frame builder reads. TravellingText applies
 * the builder's width rule to the same FormatFixed text, and TravelsRounded compares that result
 * with what was typed.
 */
#include "programs/zorlw/write_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "protocol/number_text.h"

namespace zorlw {
namespace {

// The frame's Float field: nine characters of "%09f", so at most eight digits before the
// point (the point itself must travel).
constexpr size_t kFloatField = 9;

}  // namespace

const char* const kFrameLimit =
    "a write frame's nine characters hold at most 9 digits before the point, 8 after a "
    "minus sign";

namespace {}  // namespace

bool ParseWriteValue(const zor::Operation& op, const std::string& text, ValueArea* value,
                     std::string* error) {
    *value = ValueArea{};
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (op.tagKind == ZOR_KIND_WRITE_FLOAT) {
        float f = 0;
        const auto r = std::from_chars(begin, end, f);
        // The whole text must be consumed, so "12.5x" is refused. An out-of-range result passes
        // here and is sorted out below.
        if (r.ptr != end || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
            *error = "'" + text + "' is not a number (write a decimal such as 12.5)";
            return false;
        }
        if (r.ec == std::errc::result_out_of_range) {
            // Beyond the float's range: far too large for a frame, or too small to be
            // anything but zero in one.
            if (std::fabs(std::strtod(text.c_str(), nullptr)) >= 1.0) {
                *error = "'" + text + "' is too large to write: " + kFrameLimit;
                return false;
            }
            // from_chars leaves f unchanged when out of range, so it is set here: "-1e-50" becomes
            // -0.0f, while "1e39" was refused above.
            f = std::signbit(std::strtod(text.c_str(), nullptr)) ? -0.0f : 0.0f;
        }
        std::memcpy(value->bytes, &f, sizeof f);
        return true;
    }
    if (op.tagKind == ZOR_KIND_WRITE_UNSIGNED16) {
        unsigned u = 0;
        const auto r = std::from_chars(begin, end, u);
        if (r.ec != std::errc() || r.ptr != end || u > 65535) {
            *error = "'" + text + "' is not a whole number from 0 to 65535";
            return false;
        }
        const uint16_t u16 = static_cast<uint16_t>(u);
        // Offset 2 is where BuildWriteFrame picks up the 16-bit number.
        std::memcpy(value->bytes + 2, &u16, sizeof u16);
    }
    // Other kinds arrive here with a zeroed value and their text unread.
    return true;
}

std::string TravellingText(float value) {
    char text[zor::kFixedTextSize];
    const size_t n = zor::FormatFixed(value, text);
    const char* point = static_cast<const char*>(std::memchr(text, '.', n));
    // A point at index 9 still passes: 123456789 travels as nine digits with the point cut off.
    if (n == 0 || point == nullptr || point > text + kFloatField) {
        return "";
    }
    std::string field(text, n < kFloatField ? n : kFloatField);
    // Without the padding zeros of "%09f": "01.234568" is 1.234568.
    const size_t sign = field[0] == '-' ? 1 : 0;
    size_t zeros = sign;
    // Stops at the last zero before the point, so "00.500000" becomes "0.500000".
    while (zeros + 1 < field.size() && field[zeros] == '0' && field[zeros + 1] != '.') {
        ++zeros;
    }
    field.erase(sign, zeros - sign);
    // 12345678.5 is cut to "12345678.", which reads better without its point.
    if (field.back() == '.') {
        field.pop_back();
    }
    return field;
}

bool TravelsRounded(const std::string& typed, float value) {
    const std::string sent = TravellingText(value);
    // Typed 1.23456789 travels as "1.234568" and gives true; 12.5 gives false. An empty text means
    // nothing can be sent, hence false.
    return !sent.empty() &&
           std::strtod(sent.c_str(), nullptr) != std::strtod(typed.c_str(), nullptr);
}

}  // namespace zorlw
