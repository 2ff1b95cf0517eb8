#include "protocol/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace zor {
namespace {

constexpr size_t kFixedWidth = 9;
constexpr int kFixedDecimals = 6;
// Exponents beyond this only tell which way a number overflows.
constexpr long kExponentClamp = 100000;

// isspace() of the "C" locale; other locales may add bytes.
bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Skips white space and one sign; *negative tells the sign.
const char* SkipSpaceAndSign(const char* p, const char* end, bool* negative) {
    while (p < end && IsSpace(*p)) {
        ++p;
    }
    *negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        *negative = *p == '-';
        ++p;
    }
    return p;
}

// Rough power of the radix of the number text [p, end) that from_chars found out of the
// float's range: positive when it overflowed, otherwise it underflowed. Such numbers
// lie beyond 1e38 or below 1e-45, so being off by one power does not matter.
long RoughExponent(const char* p, const char* end, bool hex) {
    const int digitWeight = hex ? 4 : 1;
    long integerDigits = 0;
    long leadingFractionZeros = 0;
    bool seenNonZero = false;
    while (p < end && (hex ? IsHexDigit(*p) : IsDigit(*p))) {
        if (*p != '0' || seenNonZero) {
            seenNonZero = true;
            ++integerDigits;
        }
        ++p;
    }
    if (p < end && *p == '.') {
        ++p;
        while (!seenNonZero && p < end && *p == '0') {
            ++leadingFractionZeros;
            ++p;
        }
    }
    while (p < end && (hex ? IsHexDigit(*p) : IsDigit(*p))) {
        ++p;
    }
    long exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E' || *p == 'p' || *p == 'P')) {
        ++p;
        bool negative = false;
        if (p < end && (*p == '+' || *p == '-')) {
            negative = *p == '-';
            ++p;
        }
        while (p < end && IsDigit(*p)) {
            if (exponent < kExponentClamp) {
                exponent = exponent * 10 + (*p - '0');
            }
            ++p;
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    const long mantissa =
        integerDigits > 0 ? integerDigits * digitWeight : -leadingFractionZeros * digitWeight;
    return mantissa + exponent;
}

// The 'p' of a hexadecimal number text [p, end), or end.
const char* BinaryExponent(const char* p, const char* end) {
    while (p < end && *p != 'p' && *p != 'P') {
        ++p;
    }
    return p;
}

// True when the hexadecimal number text [p, end) has no exponent or a well-formed one:
// 'p', at most one sign, at least one digit, and nothing after the digits.
bool ValidBinaryExponent(const char* p, const char* end) {
    p = BinaryExponent(p, end);
    if (p == end) {
        return true;
    }
    ++p;
    if (p < end && (*p == '+' || *p == '-')) {
        ++p;
    }
    if (p == end) {
        return false;
    }
    while (p < end && IsDigit(*p)) {
        ++p;
    }
    return p == end;
}

}  // namespace

size_t FormatFixed(double value, char* out) {
    if (!std::isfinite(value)) {
        return 0;
    }
    char text[kFixedTextSize];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, value,
                                                 std::chars_format::fixed, kFixedDecimals);
    if (r.ec != std::errc{}) {
        return 0;
    }
    size_t length = static_cast<size_t>(r.ptr - text);
    // "%09f": zeros after the sign up to a width of nine.
    const size_t sign = text[0] == '-' ? 1 : 0;
    const size_t pad = length < kFixedWidth ? kFixedWidth - length : 0;
    std::memcpy(out, text, sign);
    std::memset(out + sign, '0', pad);
    std::memcpy(out + sign + pad, text + sign, length - sign);
    length += pad;
    out[length] = '\0';
    return length;
}

bool ReadUnsignedText(const char* text, size_t length, UnsignedText* out) {
    const char* end = text + length;
    bool negative = false;
    const char* p = SkipSpaceAndSign(text, end, &negative);
    if (p == end || !IsDigit(*p)) {
        return false;
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t magnitude = 0;
    for (; p < end && IsDigit(*p); ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        magnitude = magnitude > (kMax - digit) / 10 ? kMax : magnitude * 10 + digit;
    }
    *out = UnsignedText{negative, magnitude};
    return true;
}

bool ReadFloatText(const char* text, size_t length, float* out) {
    const char* end = text + length;
    bool negative = false;
    const char* p = SkipSpaceAndSign(text, end, &negative);
    // from_chars takes a '-' of its own, scanf no second sign.
    if (p == end || *p == '+' || *p == '-') {
        return false;
    }
    const char* digits = p;
    std::chars_format format = std::chars_format::general;
    if (end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        (IsHexDigit(p[2]) || (p[2] == '.' && end - p >= 4 && IsHexDigit(p[3])))) {
        digits = p + 2;
        format = std::chars_format::hex;
    }
    float value = 0.0f;
    std::from_chars_result r = std::from_chars(digits, end, value, format);
    if (format == std::chars_format::hex && !ValidBinaryExponent(digits, r.ptr)) {
        // Some libstdc++ releases take "p+-1" for an exponent; scanf stops before it.
        r = std::from_chars(digits, BinaryExponent(digits, r.ptr), value, format);
    }
    if (r.ec == std::errc::result_out_of_range) {
        const bool overflow = RoughExponent(digits, r.ptr, format == std::chars_format::hex) > 0;
        value = overflow ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (r.ec != std::errc{}) {
        return false;
    }
    *out = negative ? -value : value;
    return true;
}

}  // namespace zor
