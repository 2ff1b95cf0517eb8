/*
 * Escapes text for each kind of output, one function per format. VisibleBytes is the common base
 * of the CSV and HTML forms: it reduces arbitrary bytes to printable ASCII, so the steps after it
 * only have to deal with the characters special to their own format. JsonString has its own
 * escapes instead, and JsonStringBytes undoes the UTF-8 that a reader makes of them.
 */
#include "media/text_media.h"

#include <cstdio>

namespace zorhealth {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool Printable(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

}  // namespace

std::string JsonString(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (Printable(c)) {
            out += static_cast<char>(c);
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    out += '"';
    return out;
}

std::string JsonStringBytes(std::string_view utf8) {
    // The writer's own strings are ASCII: most come back as they are.
    bool ascii = true;
    for (char c : utf8) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) {
        return std::string(utf8);
    }
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0u;
        // Lead bytes C2 and C3 cover exactly U+0080 to U+00FF in UTF-8. The pair C3 A9 gives (3 <<
        // 6) | 0x29 = 0xE9, one byte. A lead byte at the very end sees a next of 0 and is copied
        // unchanged.
        if ((c == 0xC2 || c == 0xC3) && (next & 0xC0) == 0x80) {
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (next & 0x3F)));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string VisibleBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        // A doubled backslash keeps a literal \x41 in the input distinct from the escape of a
        // byte.
        if (c == '\\') {
            out += "\\\\";
        } else if (Printable(c)) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kLowerHex[c >> 4];
            out += kLowerHex[c & 15];
        }
    }
    return out;
}

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string CsvText(std::string_view bytes) {
    // Escaping comes first, so a leading tab or CR already starts with a backslash when the
    // formula check looks at the first character.
    std::string visible = VisibleBytes(bytes);
    // A spreadsheet runs a field that starts with one of these as a formula.
    if (!visible.empty() && std::string_view("=+-@").find(visible[0]) != std::string_view::npos) {
        visible.insert(visible.begin(), '\'');
    }
    // Quoting comes last because it must enclose the added apostrophe too.
    return CsvField(visible);
}

std::string HtmlText(std::string_view bytes) {
    std::string out;
    for (char c : VisibleBytes(bytes)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace zorhealth
