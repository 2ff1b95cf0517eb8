// Text for each medium a poll writes to. Bytes from the line are untrusted: every one
// that is not printable ASCII is written as an escape, so that no control byte, stray
// quote or markup reaches a terminal, a spreadsheet, a JSON reader or a browser.
#ifndef ZOR_MEDIA_TEXT_MEDIA_H
#define ZOR_MEDIA_TEXT_MEDIA_H

#include <cstdint>
#include <string>
#include <string_view>

#include "media/time_stamp.h"

namespace zorhealth {

// A JSON string, quotes included. Bytes outside printable ASCII become \u00XX (each byte
// one code point), so the result is ASCII and valid JSON whatever the bytes.
std::string JsonString(std::string_view bytes);
// The bytes of such a string again, from a JSON reader that decodes \u00XX to UTF-8: each
// code point below 0x100 is one byte; anything else stays as it is.
std::string JsonStringBytes(std::string_view utf8);

// Printable ASCII as it is, every backslash doubled, every other byte as \xNN: a form
// that reads back unambiguously byte for byte. (The host library's log doubles a
// backslash only where it would start an escape: holnet/log_line.h.)
std::string VisibleBytes(std::string_view bytes);

// One CSV field (RFC 4180): quoted, quotes doubled, when it holds a comma, a quote, CR
// or LF.
std::string CsvField(std::string_view text);
// A text field from the line: VisibleBytes, kept from starting like a spreadsheet
// formula, then CsvField.
std::string CsvText(std::string_view bytes);

// Text for an HTML element or a quoted attribute: VisibleBytes with & < > " ' escaped.
std::string HtmlText(std::string_view bytes);

}  // namespace zorhealth

#endif
