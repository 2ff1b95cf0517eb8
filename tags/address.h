// Tag addresses: feeder digit 1-4 followed by a two-digit operation code.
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

// True when text is exactly three characters naming one of the 88 addresses.
bool ValidateAddress(const char* text);

// Kind derived from the two code characters (c1, c2) of a valid address.
uint32_t TagKindOf(char c1, char c2);
// True when the operation (c1, c2) takes Unsigned16 values.
bool IsUnsigned16Operation(char c1, char c2);

}  // namespace zor

#endif
