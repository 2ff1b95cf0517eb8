#include "health/reading_label.h"

namespace zorhealth {

std::string ReadingLabel(const zor::Operation& op) {
    // "51 - Read  present feed rate": past the code, without "Read" and doubled blanks.
    std::string text = op.dialogText + 5;
    if (text.rfind("Read", 0) == 0) {
        text.erase(0, 4);
    }
    std::string label;
    for (char c : text) {
        if (c != ' ' || (!label.empty() && label.back() != ' ')) {
            label += c;
        }
    }
    return label;
}

std::string ReadingLabel(const std::string& tag) {
    if (tag.size() != 3) {
        return "";
    }
    for (const zor::Operation& op : zor::kOperations) {
        if (tag.compare(1, 2, op.code) == 0) {
            return ReadingLabel(op);
        }
    }
    return "";
}

}  // namespace zorhealth
