// The wire protocol with the feeder controller: the frame bytes, request frames and the
// checksum (reception and decoding of replies: protocol/reply.h). Free functions over
// caller buffers; nothing here keeps state or allocates.
//
// Request frames (driver to controller):
//   read request / command  STX a a a sum ETX                       6 bytes
//   Float write             STX a a a v v v v v v v v v sum ETX    15 bytes ("%09f", cut to 9)
//   Unsigned16 write        STX a a a v v v v v sum ETX            11 bytes ("%05u")
// Reply frames (controller to driver): STX text sum ETX, text of 1 to 27 bytes.
// sum is the low 8 bits of the sum of every byte between STX and the checksum byte.
#ifndef ZOR_PROTOCOL_FRAMES_H
#define ZOR_PROTOCOL_FRAMES_H

#include <cstdint>

#include "entry/zorlwdv.h"

namespace zor {

inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kAck = 0x06;
// Byte after STX when the controller reports the request it received as wrong.
inline constexpr uint8_t kWrongRequest = 0x21;  // '!'

inline constexpr uint16_t kReadRequestLength = 6;
inline constexpr uint16_t kFloatFrameLength = 15;
inline constexpr uint16_t kUnsigned16FrameLength = 11;
// A request frame buffer must hold this many bytes.
inline constexpr uint16_t kFrameBufferSize = 15;

// The checksum of frame offsets 1 to last; 0 when last is 0.
uint8_t Checksum(const uint8_t* frame, uint16_t last);

// Writes the 6-byte read request for the first three characters of address into frame
// (kFrameBufferSize bytes) and sets *length to 6. The same frame issues a command.
void BuildReadRequest(const char* address, uint8_t* frame, uint16_t* length);

// Writes the frame of tagKind for address into frame (kFrameBufferSize bytes) and sets
// *length: 15 for ZOR_KIND_WRITE_FLOAT (the float at offset 0 of *value), 11 for
// ZOR_KIND_WRITE_UNSIGNED16 (the 16-bit value at offset 2), 6 for ZOR_KIND_COMMAND
// (value is not read and may be null). Returns 0 when built; returns 1 with a level-8
// message, and leaves frame and *length alone, for any other kind and for a float that
// cannot travel in nine characters (NaN, infinite, 1e9 or more, -1e8 or less).
int BuildWriteFrame(const char* address, uint32_t tagKind, const ValueArea* value, uint8_t* frame,
                    uint16_t* length);

}  // namespace zor

#endif
