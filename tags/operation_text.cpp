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
        first = last = nullptr;
    };
    for (const Operation& op : kOperations) {
        if (!keep(op)) {
            close();
            continue;
        }
        if (last != nullptr && std::atoi(op.code) != std::atoi(last->code) + 1) {
            close();
        }
        if (first == nullptr) {
            first = &op;
        }
        last = &op;
    }
    close();
    return text;
}

std::string FeederRange() {
    return std::string(kFeederTexts.text[0]) + " to " + kFeederTexts.text[kFeederCount - 1];
}

}  // namespace zor
