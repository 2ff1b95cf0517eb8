/*
 * Keeps the name and the text of every failure kind in one table indexed by the kind's number, and
 * decides which kinds count as an answer.
 */
#include "outcomes/failure_kind.h"

namespace zorhealth {
namespace {

struct KindNames {
    const char* name;
    const char* text;
};

// Rows must follow the enum's numbers, since lookups use the number as the index. A kind added
// without its row would get null pointers here.
constexpr KindNames kNames[kFailureKinds] = {
    {"none", "ok"},
    {"no_reply", "no reply"},
    {"bad_first_byte", "bad first byte"},
    {"incomplete_reply", "incomplete reply"},
    {"bad_checksum", "bad checksum"},
    {"refused", "refused by the controller"},
    {"not_a_number", "not a number"},
    {"out_of_range", "out of range"},
    {"not_sent", "not sent by the driver"},
    {"port_not_open", "port not open"},
    {"port_error", "port error"},
    {"unexplained", "failed, no reason logged"},
};

}  // namespace

const char* FailureName(FailureKind kind) {
    const auto i = static_cast<size_t>(kind);
    // The bound covers a number cast to the enum that has no kind.
    return i < kFailureKinds ? kNames[i].name : "unexplained";
}

const char* FailureText(FailureKind kind) {
    const auto i = static_cast<size_t>(kind);
    return i < kFailureKinds ? kNames[i].text : "failed, no reason logged";
}

bool ParseFailureName(std::string_view name, FailureKind* kind) {
    for (int i = 0; i < kFailureKinds; ++i) {
        if (name == kNames[i].name) {
            *kind = static_cast<FailureKind>(i);
            return true;
        }
    }
    // An unknown name leaves the caller's kind as it was.
    return false;
}

bool Answered(FailureKind kind) {
    switch (kind) {
        case FailureKind::kNone:
        case FailureKind::kBadChecksum:
        case FailureKind::kRefused:
        case FailureKind::kNotANumber:
        case FailureKind::kOutOfRange:
            return true;
        // A bad first byte or an incomplete reply is no answer, although some bytes came; a new
        // kind also lands here until listed above.
        default:
            return false;
    }
}

}  // namespace zorhealth
