// 32-bit values in two Modbus registers, in the word order the gateway is set to. Each
// register itself travels high byte first (the protocol's rule, kept by the library that
// frames it); only the order of the two words is the gateway's choice.
//
// Our own, not the Modbus library's float helpers: those of the version Debian ships
// swap the bytes inside each word on little-endian machines.
#ifndef ZOR_GATEWAY_WORD_ORDER_H
#define ZOR_GATEWAY_WORD_ORDER_H

#include <cstdint>
#include <string_view>

#include "gateway/config.h"

namespace zorgateway {

// ABCD: out[0] holds the high word; CDAB: out[0] holds the low word.
void PutUint32(uint32_t value, WordOrder order, uint16_t out[2]);
uint32_t GetUint32(const uint16_t in[2], WordOrder order);

// IEEE-754 single precision, its bit pattern laid out as PutUint32 lays out an integer.
void PutFloat32(float value, WordOrder order, uint16_t out[2]);
float GetFloat32(const uint16_t in[2], WordOrder order);

// "abcd" or "cdab"; false for any other text (upper case is taken too).
bool ParseWordOrder(std::string_view text, WordOrder* order);
const char* WordOrderName(WordOrder order);

}  // namespace zorgateway

#endif
