// What a reading of an operation is called in tables and reports: "present feed rate",
// the operation's label in the operations table.
#ifndef ZOR_HEALTH_READING_LABEL_H
#define ZOR_HEALTH_READING_LABEL_H

#include <string>

#include "tags/address.h"

namespace zorhealth {

std::string ReadingLabel(const zor::Operation& op);
// The label of a tag address ("151"); empty for an address that names no operation.
std::string ReadingLabel(const std::string& tag);

}  // namespace zorhealth

#endif
