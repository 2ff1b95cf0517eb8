/*
 * Turns a logged message into one printable line and parses such a line back into its parts.
 * FormatLogLine allocates room for the longest possible result and lets FormatLogLineInto fill it
 * with stamp, level and text. Both that writer and EscapeLogText go through Escape, so the
 * encoding has one definition, which UnescapeLogText must mirror. ReadLogLine checks the fixed
 * columns first, then the level, and decodes the text last.
 */
#include "holnet/log_line.h"

#include <algorithm>
#include <cstdio>

#include "media/time_stamp.h"

namespace hostlog {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// "2026-12-18T17:40:01.123Z"
constexpr size_t kStampLength = 24;
// The level's columns, at least: a wider level widens the line.
constexpr int kLevelWidth = 2;
// Caps a parsed level at 9999, so the digit loops cannot overflow int32_t.
constexpr size_t kLevelDigitsMax = 4;

bool Printable(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

// Takes uppercase digits too, though Escape writes lowercase; -1 marks a character that is not
// hex.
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

bool Digit(char c) {
    return c >= '0' && c <= '9';
}

// The escape rule, once, for whatever takes its characters one by one.
template <typename Put>
void Escape(std::string_view bytes, Put put) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Unsigned, so that 0xe9 indexes kHex with 14 and 9, not with a negative number where char
        // is signed.
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\') {
            put('\\');
            if (i + 1 < bytes.size()) {
                const auto next = static_cast<unsigned char>(bytes[i + 1]);
                // An unprintable next byte will itself start with a backslash. For a backslash and
                // a newline this gives \\\x0a; undoubled, \\x0a would decode to a backslash and
                // the text x0a.
                if (next == 'x' || next == '\\' || !Printable(next)) {
                    put('\\');
                }
            }
        } else if (Printable(c)) {
            put(static_cast<char>(c));
        } else {
            put('\\');
            put('x');
            put(kHex[c >> 4]);
            put(kHex[c & 15]);
        }
    }
}

}  // namespace

std::string EscapeLogText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    Escape(bytes, [&out](char c) { out.push_back(c); });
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
                    // With the loop's own step this passes all four characters: \x1b gives 1 * 16
                    // + 11 = 27.
                    i += 3;
                    continue;
                }
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

size_t FormatLogLineInto(char* out, size_t capacity, int64_t unixMicros, int32_t level,
                         std::string_view text) {
    if (capacity == 0) {
        return 0;
    }
    size_t n = zorhealth::FormatRfc3339(unixMicros, out, capacity);
    const int column =
        std::snprintf(out + n, capacity - n, " %*d ", kLevelWidth, static_cast<int>(level));
    // snprintf returns the length it wanted, not what fitted, so n is held at the last index,
    // where the NUL goes.
    n = column < 0 ? n : std::min(capacity - 1, n + static_cast<size_t>(column));
    Escape(text, [&](char c) {
        // Once full, further characters are dropped, so a cut can fall inside an escape.
        if (n + 1 < capacity) {
            out[n++] = c;
        }
    });
    out[n] = '\0';
    return n;
}

std::string FormatLogLine(int64_t unixMicros, int32_t level, std::string_view text) {
    std::string line(LogLineCapacity(text.size()), '\0');
    line.resize(FormatLogLineInto(line.data(), line.size(), unixMicros, level, text));
    return line;
}

std::optional<LogLineParts> ReadLogLine(std::string_view line) {
    // The length test comes first because it makes the fixed indexes, up to 24, valid.
    if (line.size() < kStampLength + 1 || line[10] != 'T' || line[19] != '.' ||
        line[kStampLength - 1] != 'Z' || line[kStampLength] != ' ') {
        return std::nullopt;
    }
    LogLineParts out;
    out.stamp = line.substr(0, kStampLength);
    size_t i = kStampLength + 1;
    while (i < line.size() && line[i] == ' ') {
        ++i;
    }
    const size_t levelStart = i;
    while (i < line.size() && Digit(line[i]) && i - levelStart < kLevelDigitsMax) {
        out.level = out.level * 10 + (line[i++] - '0');
    }
    // A fifth digit stops the loop above and is refused here, as is a minus sign.
    if (i == levelStart || i >= line.size() || line[i] != ' ') {
        return std::nullopt;
    }
    // Skips exactly one blank, so blanks that begin the message survive; an empty message gives
    // empty text.
    out.text = UnescapeLogText(line.substr(i + 1));
    return out;
}

std::optional<int32_t> LogLevelOfName(std::string_view name) {
    if (name == "event") {
        return 32;
    }
    if (name == "trace") {
        return 8;
    }
    if (name.empty() || name.size() > kLevelDigitsMax) {
        return std::nullopt;
    }
    int32_t level = 0;
    for (char c : name) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        level = level * 10 + (c - '0');
    }
    return level;
}

}  // namespace hostlog
