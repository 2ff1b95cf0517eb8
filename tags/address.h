// Tag addresses: feeder digit 1-4 followed by a two-digit operation code, and the one
// table of the controller's operations from which every fact about an operation comes.
#ifndef ZOR_TAGS_ADDRESS_H
#define ZOR_TAGS_ADDRESS_H

#include <array>
#include <cstdint>

namespace zor {

struct Operation {
    const char* code;        // two digits, e.g. "55"
    const char* dialogText;  // entry of the tag format dialog
    uint32_t dataType;       // ZOR_TYPE_UNSIGNED16 or ZOR_TYPE_FLOAT
    uint32_t tagKind;        // ZorTagKind
};

// The controller's 22 operations, in dialog order.
extern const std::array<Operation, 22> kOperations;

// Feeders are numbered 1 to kFeederCount; an address starts with the feeder's digit.
inline constexpr int kFeederCount = 4;

// The entry of kOperations whose code is the two characters (c1, c2); null for none.
const Operation* FindOperation(char c1, char c2);

// True when text is exactly three characters naming one of the 88 addresses: a feeder
// digit and the code of an entry of kOperations.
bool ValidateAddress(const char* text);

}  // namespace zor

#endif
