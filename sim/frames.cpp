/*
 * Builds the controller's frames and the texts they carry. The two fixed replies go through Frame
 * like other text, so the layout and the checksum are decided in one place. The functions keep no
 * state between calls.
 */
#include "sim/frames.h"

#include <charconv>

namespace zorsim {

uint8_t Checksum(const char* text, size_t length) {
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum += static_cast<unsigned char>(text[i]);
    }
    // Only the low byte counts: "151" gives 0x31 + 0x35 + 0x31 = 0x97.
    return static_cast<uint8_t>(sum & 0xFF);
}

Bytes Frame(const std::string& text) {
    Bytes frame;
    frame.reserve(text.size() + 3);
    frame.push_back(static_cast<char>(kStx));
    frame += text;
    frame.push_back(static_cast<char>(Checksum(text)));
    frame.push_back(static_cast<char>(kEtx));
    return frame;
}

Bytes AckReply() {
    // The sum of a single byte is that byte, which is why 06 appears twice in the frame.
    return Frame(std::string(1, static_cast<char>(kAck)));
}

Bytes BangReply() {
    return Frame(std::string(1, static_cast<char>(kBang)));
}

std::string FloatText(double value, int decimals) {
    // to_chars, unlike printf, ignores the process locale: the wire always has a '.'.
    char text[400];
    auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    std::string s(text, r.ec == std::errc() ? r.ptr : text);
    // The length is tested before zeros are trimmed: 1e25 with 3 decimals takes 30 characters and
    // becomes "1.000000e+25".
    if (r.ec != std::errc() || s.size() > kMaxReplyText) {
        // Only absurd magnitudes get here; the exponent form still reads as a float.
        r = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 6);
        return std::string(text, r.ptr);
    }
    // Without a point the zeros are significant: "100" must stay, while "12.500" becomes "12.5"
    // and "3.000" becomes "3".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') {
            s.pop_back();
        }
        if (s.back() == '.') {
            s.pop_back();
        }
    }
    // A small negative value rounds to this: -0.0001 with 3 decimals is "-0.000", trimmed to "-0".
    if (s == "-0") {
        s = "0";
    }
    return s;
}

std::string Unsigned16Text(uint16_t value) {
    return std::to_string(value);
}

std::string Hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (i > 0) {
            out.push_back(' ');
        }
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

}  // namespace zorsim
