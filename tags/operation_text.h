// The operations table in words, for the tools' help and messages (the driver has no
// use for these and never links them).
#ifndef ZOR_TAGS_OPERATION_TEXT_H
#define ZOR_TAGS_OPERATION_TEXT_H

#include <cstdint>
#include <string>

#include "tags/address.h"

namespace zor {

// The codes of the operations keep() takes, as runs of consecutive codes in table order:
// "01-07, 51-59, 81-86" for all of them, "51-59, 81-86" for those read.
std::string CodeRanges(bool (*keep)(const Operation&));

// "1 to 4".
std::string FeederRange();

// The tools' names of a data type: "float" for ZOR_TYPE_FLOAT, "u16" for
// ZOR_TYPE_UNSIGNED16, "?" for any other.
const char* DataTypeName(uint32_t dataType);
// The data type such a name (or "unsigned16") names; 0 for none.
uint32_t DataTypeOfName(const std::string& name);
// "read-only", "write float", "write u16", "command"; "?" for any other kind.
const char* TagKindName(uint32_t tagKind);

}  // namespace zor

#endif
