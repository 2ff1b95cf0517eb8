// Tag addresses: feeder digit 1-4 followed by a two-digit operation code, and the one
// table of the controller's operations from which every fact about an operation comes.
#ifndef ZOR_TAGS_ADDRESS_H
#define ZOR_TAGS_ADDRESS_H

#include <array>
#include <cstdint>
#include <string_view>

#include "entry/zorlwdv.h"

namespace zor {

struct Operation {
    const char* code;        // two digits, e.g. "55"
    const char* dialogText;  // entry of the tag format dialog
    uint32_t dataType;       // ZOR_TYPE_UNSIGNED16 or ZOR_TYPE_FLOAT
    uint32_t tagKind;        // ZorTagKind; a ZOR_KIND_READ_ONLY tag is read, any other written
    // The one machine name (snake_case) that registers and topics are built from; a
    // setting and its read-back share it ("feed_rate_setpoint" for 01 and 81).
    const char* name;
    const char* label;       // what tables and reports call it: "present feed rate"
    const char* shortLabel;  // at most 14 characters, for a table without room: "feed rate"
    const char* readBack;    // a setting's read-back code ("81" for 01); null for none
};

// The controller's 22 operations, in dialog order.
extern const std::array<Operation, 22> kOperations;

// Feeders are numbered 1 to kFeederCount; an address starts with the feeder's digit.
inline constexpr int kFeederCount = 4;

// The feeders' digits as texts, "1" to "4", in order.
struct FeederTexts {
    char text[kFeederCount][2];
};
inline constexpr FeederTexts kFeederTexts = [] {
    FeederTexts t{};
    for (int i = 0; i < kFeederCount; ++i) {
        t.text[i][0] = static_cast<char>('1' + i);
    }
    return t;
}();

// The entry of kOperations whose code is the two characters (c1, c2); null for none.
const Operation* FindOperation(char c1, char c2);
// The entry whose code is the text ("51"); null for none.
const Operation* FindOperation(std::string_view code);
// The entry of the operation a three-character tag text names ("151": 51), whatever its
// first character; null when the text is no three characters or its code names none.
const Operation* OperationOfTag(std::string_view tag);
// The feeder a tag text's first character names, 1 to kFeederCount; 0 for none.
int FeederOfTag(std::string_view tag);

// Whether a tag of the operation is read (a reading) rather than written.
constexpr bool IsRead(const Operation& op) {
    return op.tagKind == ZOR_KIND_READ_ONLY;
}
// The entry of the machine name that is read (read = true) or written; null for none.
const Operation* FindOperationByName(std::string_view name, bool read);
// The setting's read-back ("81" for 01), the read-back's setting (01 for 81); null for
// an operation that has none.
const Operation* ReadBackOf(const Operation& setting);
const Operation* SettingOf(const Operation& readBack);

// True when text is exactly three characters naming one of the 88 addresses: a feeder
// digit and the code of an entry of kOperations.
bool ValidateAddress(const char* text);

}  // namespace zor

#endif
