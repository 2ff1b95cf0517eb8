#include "linetap/escape.h"

#include "health/text_media.h"

namespace linetap {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexByte(unsigned char b, std::string* out) {
    out->push_back(kHexDigits[b >> 4]);
    out->push_back(kHexDigits[b & 15]);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string EscapeText(std::string_view bytes) {
    std::string out;
    for (const char c : zorhealth::VisibleBytes(bytes)) {
        if (c == '"') {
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

std::string UnescapeLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (text[i + 1] == '\\') {
                out.push_back('\\');
                ++i;
                continue;
            }
            if (text[i + 1] == 'x' && i + 3 < text.size()) {
                const int hi = HexValue(text[i + 2]), lo = HexValue(text[i + 3]);
                if (hi >= 0 && lo >= 0) {
                    out.push_back(static_cast<char>(hi * 16 + lo));
                    i += 3;
                    continue;
                }
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace linetap
