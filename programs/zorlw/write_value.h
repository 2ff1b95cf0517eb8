// The value of a write as the user types it and as the controller's frame carries it.
#ifndef ZORLW_WRITE_VALUE_H
#define ZORLW_WRITE_VALUE_H

#include <string>

#include "entry/zorlwdv.h"
#include "tags/address.h"

namespace zorlw {

// Fills *value for a write of `op` from the user's text. False with *error, a sentence
// naming the problem and the fix, when the text is no value the command can pass on:
// not a number, a Float beyond the float's range, a whole number outside 0 to 65535.
// A Float the frame cannot carry (nan, 1e10) is passed on: the driver refuses it.
bool ParseWriteValue(const zor::Operation& op, const std::string& text, ValueArea* value,
                     std::string* error);

// What a write frame can carry, for messages: "a write frame's nine characters ...".
extern const char* const kFrameLimit;

// The Float as its write frame carries it, without the padding zeros ("1.234568" for
// 1.23456789); empty when no frame can carry it.
std::string TravellingText(float value);

// True when the frame's text stands for another number than the one the user typed:
// the write then says what was sent.
bool TravelsRounded(const std::string& typed, float value);

}  // namespace zorlw

#endif
