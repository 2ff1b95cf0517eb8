// The time stamps of the host side's records and of the host library's log: RFC 3339 in
// UTC with milliseconds. A library of its own, below the text helpers, so that the host
// library stand-in writes its log's stamps with it and links nothing else of the tools.
#ifndef ZOR_MEDIA_TIME_STAMP_H
#define ZOR_MEDIA_TIME_STAMP_H

#include <cstdint>
#include <string>
#include <string_view>

namespace zorhealth {

// RFC 3339 in UTC with milliseconds: "2026-12-18T17:41:41.123Z".
std::string Rfc3339(int64_t unixMicros);
// Reads "YYYY-MM-DDTHH:MM:SS[.fff...]Z" (or an offset "+hh:mm"); false when it is not one.
bool ParseRfc3339(std::string_view text, int64_t* unixMicros);

// Microseconds since 1970 of the system clock now.
int64_t NowUnixMicros();

}  // namespace zorhealth

#endif
