// Settings of the host library stand-in. A host (or the zorlw command line) calls these
// before loading the driver; each also has an environment variable, read once at the
// first call into the library:
//   HOLNET_LOG_FILE        append log lines to this file instead of standard error
//                          (never through a link, and only to a regular file)
//   HOLNET_LOG_LEVEL       lowest level written: event or 32 (the default), trace or 8
//                          (adds the trace), or another number
//   HOLNET_VERSION         version reported by HolGetHolnetVer (default 820)
//   HOLNET_MKCLIENT_RESULT result of HolMkClient; nonzero makes it fail (default 0)
//
// A log line is "TIME LEVEL TEXT" with the text escaped so that it stays one printable
// line and decodes back to exactly the bytes logged: holnet/log_line.h writes and reads it.
#ifndef ZOR_HOLNET_HOLNET_CONFIG_H
#define ZOR_HOLNET_HOLNET_CONFIG_H

#include "host/holnet.h"

#ifdef __cplusplus
extern "C" {
#endif

// nullptr or "" logs to standard error. The file is appended to, never through a link
// and only when it is a regular file. Returns 0, or 1 when it cannot be opened so
// (logging then stays where it was).
HOL_EXPORT int32_t HOL_API HolSetLogFile(const char* path);
HOL_EXPORT void HOL_API HolSetLogLevel(int32_t lowestLevel);
HOL_EXPORT void HOL_API HolSetVersion(uint16_t version);
HOL_EXPORT void HOL_API HolSetMkClientResult(uint16_t result);
// Number of clients currently in the table.
HOL_EXPORT int32_t HOL_API HolClientCount(void);

// A host program's own view of the log: the sink receives every message at or above its
// own lowest level, whatever the log's level, with the format as the driver gave it and
// the formatted text (not escaped: the bytes are the sink's to escape where it shows
// them). It runs on the thread that logged, outside the library's lock, so it may be
// called from several threads at once. A null sink removes it.
typedef void(HOL_API* HolLogSink)(void* context, int32_t level, const char* format,
                                  const char* text);
HOL_EXPORT void HOL_API HolSetLogSink(HolLogSink sink, void* context, int32_t lowestLevel);

#ifdef __cplusplus
}
#endif

#endif
