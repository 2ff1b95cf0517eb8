/*
 * Turns the operations table and its constants into short texts for people, and a data type's name
 * back into its constant.
 */
#include "tags/operation_text.h"

#include <cstdlib>

namespace zor {

std::string CodeRanges(bool (*keep)(const Operation&)) {
    std::string text;
    const Operation* first = nullptr;
    const Operation* last = nullptr;
    auto close = [&] {
        if (first == nullptr) {
            return;
        }
        text += (text.empty() ? "" : ", ") + std::string(first->code);
        if (last != first) {
            text += "-" + std::string(last->code);
        }
        // With the run cleared, a further close adds nothing, so several rejected operations in a
        // row leave no stray commas.
        first = last = nullptr;
    };
    for (const Operation& op : kOperations) {
        if (!keep(op)) {
            close();
            continue;
        }
        // A gap in the codes ends the run even when both neighbours are kept: after 07 comes 51,
        // not 8, so "01-07" is written out.
        if (last != nullptr && std::atoi(op.code) != std::atoi(last->code) + 1) {
            close();
        }
        if (first == nullptr) {
            first = &op;
        }
        last = &op;
    }
    // The last run has no later operation to end it, so it is written here.
    close();
    return text;
}

std::string FeederRange() {
    return std::string(kFeederTexts.text[0]) + " to " + kFeederTexts.text[kFeederCount - 1];
}

const char* DataTypeName(uint32_t dataType) {
    return dataType == ZOR_TYPE_FLOAT ? "float" : dataType == ZOR_TYPE_UNSIGNED16 ? "u16" : "?";
}

uint32_t DataTypeOfName(const std::string& name) {
    return name == "float"                         ? ZOR_TYPE_FLOAT
           : name == "u16" || name == "unsigned16" ? ZOR_TYPE_UNSIGNED16
                                                   : 0;
}

const char* TagKindName(uint32_t tagKind) {
    switch (tagKind) {
        case ZOR_KIND_READ_ONLY:
            return "read-only";
        case ZOR_KIND_WRITE_FLOAT:
            return "write float";
        case ZOR_KIND_WRITE_UNSIGNED16:
            return "write u16";
        case ZOR_KIND_COMMAND:
            return "command";
        default:
            return "?";
    }
}

}  // namespace zor
