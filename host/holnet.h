// The host library's functions, as the driver and hosts call them.
//
// On Windows these are imported by undecorated name from HOLNET.dll; on POSIX they come
// from libholnet.so with the ELF symbol version HOLNET_1, so that the driver's `err`
// binds to the host library and never to the C library's err(3).
#ifndef ZOR_HOST_HOLNET_H
#define ZOR_HOST_HOLNET_H

#include <stdint.h>

#if defined(_WIN32)
#define HOL_API __stdcall
#else
#define HOL_API
#endif

#if defined(ZOR_BUILDING_HOLNET) && !defined(_WIN32)
#define HOL_EXPORT __attribute__((visibility("default")))
#else
#define HOL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Logs one message: level (8 trace, 32 events and errors), printf-style format and values.
HOL_EXPORT void err(int32_t level, const char* format, ...);

// Creates a host client; 0 means the client exists and *clientId was stored.
HOL_EXPORT uint16_t HOL_API HolMkClient(const char* name, int32_t a, int32_t b, uint8_t* clientId);
// Stores the host's version number and a version text (100 bytes).
HOL_EXPORT int32_t HOL_API HolGetHolnetVer(uint8_t clientId, uint16_t* version, char* text);
// Removes a client.
HOL_EXPORT int32_t HOL_API HolRmClient(uint8_t clientId);

#ifdef __cplusplus
}
#endif

#endif
