// The time stamps of the host side's records and of the host library's log: RFC 3339 in
// UTC with milliseconds. A library of its own, below the text helpers, so that the host
// library stand-in writes its log's stamps with it and links nothing else of the tools.
#ifndef ZOR_MEDIA_TIME_STAMP_H
#define ZOR_MEDIA_TIME_STAMP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorhealth {

// RFC 3339 in UTC with milliseconds: "2026-12-18T17:41:41.123Z".
std::string Rfc3339(int64_t unixMicros);
// The same into out (NUL-terminated, cut to capacity - 1 bytes), its length; allocates
// nothing, for the host library's log, which is written from inside the driver's calls.
size_t FormatRfc3339(int64_t unixMicros, char* out, size_t capacity);
// Reads "YYYY-MM-DDTHH:MM:SS[.fff...]Z" (or an offset "+hh:mm"); false when it is not one.
bool ParseRfc3339(std::string_view text, int64_t* unixMicros);

// Microseconds since 1970 of the system clock now.
int64_t NowUnixMicros();

// The local time with milliseconds and its offset from UTC: "2026-12-19 07:12:03.125+01:00".
// The zone is TZ's where set, else the system's; on Windows always the system's.
std::string LocalTimeText(int64_t unixMicros);

// The zone of the times shown to people (the live table, the tap's and the trace's lines,
// the report's times and axes): UTC unless a program's --local-time chose the local one.
// Machine outputs (JSON, CSV, captures) use Rfc3339 and are always UTC.
void ShowLocalTime(bool local);
// A time for people in the zone chosen: LocalTimeText, or Rfc3339.
std::string HumanTime(int64_t unixMicros);

}  // namespace zorhealth

#endif
