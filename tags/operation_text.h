// The operations table in words, for the tools' help and messages (the driver has no
// use for these and never links them).
#ifndef ZOR_TAGS_OPERATION_TEXT_H
#define ZOR_TAGS_OPERATION_TEXT_H

#include <string>

#include "tags/address.h"

namespace zor {

// The codes of the operations keep() takes, as runs of consecutive codes in table order:
// "01-07, 51-59, 81-86" for all of them, "51-59, 81-86" for those read.
std::string CodeRanges(bool (*keep)(const Operation&));

// "1 to 4".
std::string FeederRange();

}  // namespace zor

#endif
