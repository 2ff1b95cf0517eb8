/*
 * Checks the tags given to a command, telling the user about the first one that fails, and turns a
 * reading into text. CheckTags must come before CheckReadable, which looks each tag up and uses
 * the operation it finds without a null test. Both stop at the first bad tag and return the result
 * of Fail.
 */
#include "programs/zorlw/tag_checks.h"

#include <charconv>

#include "driverhost/value.h"
#include "programs/zorlw/cli.h"
#include "tags/address.h"
#include "tags/operation_text.h"

namespace zorlw {
namespace {

using zor::Operation;
using zor::OperationOfTag;
using zor::ValidateAddress;

std::string FormatFloat(float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

// The length is tested first, so the feeder and code reasons are given only for three-character
// tags.
std::string AddressProblem(const std::string& tag) {
    std::string why;
    if (tag.size() != 3) {
        why = "an address is exactly three characters, the feeder digit and the operation code";
    } else if (zor::FeederOfTag(tag) == 0) {
        why = "the feeder digit must be " + zor::FeederRange();
    } else {
        why = "the operation code must be one of " +
              zor::CodeRanges([](const Operation&) { return true; });
    }
    return "tag " + tag + " is not an address: " + why +
           " (for example 151, the feed rate of "
           "feeder 1; `zorlw parse --help` lists the operations)";
}

std::string ValueText(const Operation& op, const ValueArea& v) {
    if (op.dataType == ZOR_TYPE_FLOAT) {
        return FormatFloat(zordriverhost::AsFloat(v));
    }
    return std::to_string(zordriverhost::AsUnsigned16(v));
}

bool CheckTags(const std::vector<std::string>& tags) {
    for (const std::string& t : tags) {
        if (!ValidateAddress(t.c_str())) {
            return Fail(AddressProblem(t));
        }
    }
    return true;
}

// Codes 01 to 07 are never sent as a read: the controller takes a read request with 07
// as the reset command, and answers one with 01 to 06 with "!".
bool CheckReadable(const std::vector<std::string>& tags) {
    for (const std::string& t : tags) {
        const Operation* op = OperationOfTag(t);
        // Commands are tested before the general IsRead test, so that they get the warning about
        // the reset and not the advice to read a setting back.
        if (op->tagKind == ZOR_KIND_COMMAND) {
            return Fail("tag " + t + " is not read: a read of code " + op->code +
                        " would reset the total of feeder " + t.substr(0, 1) +
                        " (that is `zorlw reset " + t.substr(0, 1) + "`)");
        }
        if (!zor::IsRead(*op)) {
            return Fail("tag " + t + " is written, not read: read the setting back as " +
                        t.substr(0, 1) + zor::ReadBackOf(*op)->code);
        }
    }
    return true;
}

}  // namespace zorlw
