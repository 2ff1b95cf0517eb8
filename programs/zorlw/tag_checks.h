// The checks of the tags a command is given, and a value as zorlw prints it.
#ifndef ZORLW_TAG_CHECKS_H
#define ZORLW_TAG_CHECKS_H

#include <string>
#include <vector>

#include "entry/zorlwdv.h"
#include "tags/address.h"

namespace zorlw {

// Why a tag is not an address, in a sentence that shows one.
std::string AddressProblem(const std::string& tag);
// The value of a reading, as zorlw prints it.
std::string ValueText(const zor::Operation& op, const ValueArea& v);
// Whether every tag is an address; false, with the first that is not told, when one is not.
bool CheckTags(const std::vector<std::string>& tags);

// Codes 01 to 07 are never sent as a read: the controller takes a read request with 07
// as the reset command, and answers one with 01 to 06 with "!".
bool CheckReadable(const std::vector<std::string>& tags);

}  // namespace zorlw

#endif
