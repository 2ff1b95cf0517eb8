// Text for each medium a poll writes to. Bytes from the line are untrusted: every one
// that is not printable ASCII is written as an escape, so that no control byte, stray
// quote or markup reaches a terminal, a spreadsheet, a JSON reader or a browser.
#ifndef ZOR_MEDIA_TEXT_MEDIA_H
#define ZOR_MEDIA_TEXT_MEDIA_H

#include <cstdint>
#include <string>
#include <string_view>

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

// RFC 3339 in UTC with milliseconds: "2026-12-18T17:41:41.123Z".
std::string Rfc3339(int64_t unixMicros);
// Reads "YYYY-MM-DDTHH:MM:SS[.fff...]Z" (or an offset "+hh:mm"); false when it is not one.
bool ParseRfc3339(std::string_view text, int64_t* unixMicros);

// Microseconds since 1970 of the system clock now.
int64_t NowUnixMicros();

}  // namespace zorhealth

#endif
