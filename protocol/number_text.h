// Numbers as the controller's texts carry them: what printf's "%09f" writes and what
// scanf's "%u" and "%f" read, in the "C" locale whatever locale the host process set.
#ifndef ZOR_PROTOCOL_NUMBER_TEXT_H
#define ZOR_PROTOCOL_NUMBER_TEXT_H

#include <cstddef>
#include <cstdint>

namespace zor {

// Longest "%09f" rendering of a finite float widened to double, with its zero.
inline constexpr size_t kFixedTextSize = 64;

// Writes the "%09f" rendering of a finite value and a terminating zero into out
// (kFixedTextSize bytes) and returns its length; returns 0, writing nothing, when value
// is NaN or infinite or does not fit.
size_t FormatFixed(double value, char* out);

// What "%u" reads from the front of a text.
struct UnsignedText {
    bool negative;       // a '-' sign came before the digits
    uint64_t magnitude;  // the digits' value, UINT64_MAX when it does not fit
};

// Reads text[0..length) as "%u" does: white space, an optional sign, then decimal
// digits, stopping at the first byte that does not belong. Returns false when no digit
// was read.
bool ReadUnsignedText(const char* text, size_t length, UnsignedText* out);

// Reads text[0..length) as "%f" does: white space, an optional sign, then a decimal or
// hexadecimal floating number, "inf", "infinity" or "nan", as far as the longest prefix
// that forms one. Values beyond the float's range read as infinity or zero, with their
// sign. Returns false when no number was read.
bool ReadFloatText(const char* text, size_t length, float* out);

}  // namespace zor

#endif
