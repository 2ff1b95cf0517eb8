/*
 * Turns raw line bytes into text for people, either escaped for use between double quotes or as
 * spaced pairs of hex digits.
 */
#include "linetap/escape.h"

#include "media/text_media.h"

namespace linetap {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexByte(unsigned char b, std::string* out) {
    out->push_back(kHexDigits[b >> 4]);
    out->push_back(kHexDigits[b & 15]);
}

}  // namespace

std::string EscapeText(std::string_view bytes) {
    std::string out;
    for (const char c : zorhealth::VisibleBytes(bytes)) {
        if (c == '"') {
            // VisibleBytes has already doubled each backslash, so the \x22 written here cannot be
            // mistaken for those four characters in the input.
            out += "\\x22";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string Hex(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        AppendHexByte(static_cast<unsigned char>(c), &out);
    }
    return out;
}

}  // namespace linetap
