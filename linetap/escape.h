// Bytes from the line are untrusted: whatever shows them escapes them for its medium.
// These are the only ways the tap and the trace decoder put line bytes into text.
#ifndef ZOR_LINETAP_ESCAPE_H
#define ZOR_LINETAP_ESCAPE_H

#include <string>
#include <string_view>

namespace linetap {

// For a terminal or a text file: printable ASCII stays, the backslash and the double
// quote become "\\" and "\x22", every other byte "\xNN". The result is printable ASCII
// only, so no control byte reaches a terminal.
std::string EscapeText(std::string_view bytes);

// The contents of a JSON string (without the quotes): the quote and the backslash
// escaped, every byte outside printable ASCII as \u00NN (the byte as a code point), so
// that any bytes give valid JSON, and plain ASCII.
std::string JsonString(std::string_view bytes);

// "02 31 35 31 97 03".
std::string Hex(std::string_view bytes);

// Reverses the host library's log escaping ("\x02" and "\\"); other text is kept.
std::string UnescapeLogText(std::string_view text);

}  // namespace linetap

#endif
