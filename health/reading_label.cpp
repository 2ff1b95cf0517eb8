/*
 * Gives an operation's label, directly or by tag; an unknown tag gives an empty string.
 */
#include "health/reading_label.h"

namespace zorhealth {

std::string ReadingLabel(const zor::Operation& op) {
    return op.label;
}

std::string ReadingLabel(const std::string& tag) {
    const zor::Operation* op = zor::OperationOfTag(tag);
    return op != nullptr ? op->label : "";
}

}  // namespace zorhealth
