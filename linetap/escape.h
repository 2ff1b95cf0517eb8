// Bytes from the line are untrusted: whatever shows them escapes them for its medium.
// These are the only ways the tap and the trace decoder put line bytes into text.
#ifndef ZOR_LINETAP_ESCAPE_H
#define ZOR_LINETAP_ESCAPE_H

#include <string>
#include <string_view>

namespace linetap {

// For a terminal or a text file: zorhealth::VisibleBytes (printable ASCII stays, every
// backslash becomes "\\", every other byte "\xNN"), and the double quote "\x22", since
// the lines quote what came from the line. Printable ASCII only, so no control byte
// reaches a terminal; the host log's reader (hostlog::UnescapeLogText) decodes it too.
// JSON goes through zorhealth::JsonWriter.
std::string EscapeText(std::string_view bytes);

// "02 31 35 31 97 03".
std::string Hex(std::string_view bytes);

}  // namespace linetap

#endif
