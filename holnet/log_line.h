// One line of the host library's log, written by the stand-in and read back by the
// tools: "2026-12-18T17:40:01.123Z  8 text". The time stamp is UTC with milliseconds,
// then a blank, the level right-aligned in two columns, a blank and the message text,
// escaped so that the line stays one line of printable ASCII and decodes back to exactly
// the bytes logged:
//   - a byte outside printable ASCII (0x20 to 0x7e) is written \xNN, two lowercase hex
//     digits;
//   - a backslash is written \\ when what follows it in the line is 'x' or a backslash
//     (a raw 'x' or backslash, or an escaped byte), and as itself everywhere else, so
//     that \\.\COM12 reads \\\.\COM12;
//   - every other byte is itself.
// A reader decodes left to right: \\ is one backslash, \xNN one byte, and any other
// backslash stands for itself.
#ifndef ZOR_HOLNET_LOG_LINE_H
#define ZOR_HOLNET_LOG_LINE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostlog {

std::string EscapeLogText(std::string_view bytes);
// Decodes as above; an escape cut short or with digits that are not hex stands for itself.
std::string UnescapeLogText(std::string_view text);

// The line for a message logged at unixMicros (microseconds since 1970, UTC), without
// its line end.
std::string FormatLogLine(int64_t unixMicros, int32_t level, std::string_view text);
// The longest line FormatLogLineInto writes for a text of this many bytes, its NUL
// included: the stamp, the level's column (at most ten digits), each byte escaped to at
// most four.
constexpr size_t LogLineCapacity(size_t textBytes) {
    return 24 + 13 + 4 * textBytes + 1;
}
// The same line into out (NUL-terminated, cut to capacity - 1 bytes), its length. It
// allocates nothing: the host library writes its log from inside the driver's calls,
// which allocate nothing.
size_t FormatLogLineInto(char* out, size_t capacity, int64_t unixMicros, int32_t level,
                         std::string_view text);

struct LogLineParts {
    std::string_view stamp;  // "2026-12-18T17:40:01.123Z", a view into the line
    int32_t level = 0;
    std::string text;  // decoded
};
// The parts of a line of that form; nullopt for a line of any other. The stamp is only
// checked for its shape: whoever needs its time reads it as RFC 3339.
std::optional<LogLineParts> ReadLogLine(std::string_view line);

// The lowest level of a log by its name, as HOLNET_LOG_LEVEL and zorlw's --log-level take
// it: "event" (32, the default) or "trace" (8, adds a line per call and attempt), or the
// level's number. nullopt for anything else.
std::optional<int32_t> LogLevelOfName(std::string_view name);

}  // namespace hostlog

#endif
