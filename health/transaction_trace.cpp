#include "health/transaction_trace.h"

#include <cstring>

namespace zorhealth {
namespace {

enum class Effect : uint8_t {
    kAttemptFailed,  // one attempt's reception failed, of the kind given
    kReceivedText,   // what an incomplete reply held: the detail of that attempt
    kFlushFailed,    // the attempt's drain failed
    kLineTalking,    // the drain never ended: the attempt sent nothing and failed
    kAllFailed,      // the transaction gave up after its last attempt
    kVerdict,        // the reply (or the request) was judged, of the kind given
};

struct Message {
    const char* format;
    Effect effect;
    FailureKind kind;
};

// The driver's messages about a transaction, exactly as it passes them to err.
constexpr Message kMessages[] = {
    {"ZORLW: Failed to read first character from PLC.", Effect::kAttemptFailed,
     FailureKind::kNoReply},
    {"ZORLW: Failed - first character isn't STX.", Effect::kAttemptFailed,
     FailureKind::kBadFirstByte},
    {"ZORLW: Could not find end of message!", Effect::kAttemptFailed,
     FailureKind::kIncompleteReply},
    {"ZORLW: The read message is %s", Effect::kReceivedText, FailureKind::kIncompleteReply},
    {"ZORLW:Fail to flush comm port.", Effect::kFlushFailed, FailureKind::kPortError},
    {"ZORLW: Input kept arriving past the drain's limit of %u bytes.", Effect::kLineTalking,
     FailureKind::kPortError},
    {"ZORLW: Failed to read reply from PLC,GAS:%s.", Effect::kAllFailed, FailureKind::kNone},
    {"ZORLW: Failed to read reply from PLC", Effect::kAllFailed, FailureKind::kNone},
    {"ZORLW: Wrong sent message to PLC.", Effect::kVerdict, FailureKind::kRefused},
    {"ZORLW : Fail on writing to PLC,GAS:%s.", Effect::kVerdict, FailureKind::kRefused},
    {"ZORLW: Wrong Check sum.", Effect::kVerdict, FailureKind::kBadChecksum},
    {"ZORLW: Reply text holds a zero byte.", Effect::kVerdict, FailureKind::kNotANumber},
    {"ZORLW: Reply text is not a number: %s", Effect::kVerdict, FailureKind::kNotANumber},
    {"ZORLW: Reply value is out of range for Unsigned16: %s", Effect::kVerdict,
     FailureKind::kOutOfRange},
    {"ZORLW: Float value %f does not fit in a write frame.", Effect::kVerdict,
     FailureKind::kNotSent},
    {"ZORLW: No write frame for tag kind %u.", Effect::kVerdict, FailureKind::kNotSent},
    {"ZORLW:Error try to operate SingleWrite() on read GAS: %s", Effect::kVerdict,
     FailureKind::kNotSent},
    {"ZORLW: SingleWrite() refused, GAS %s has no writable tag kind (%d)", Effect::kVerdict,
     FailureKind::kNotSent},
};

// A detail is a message, not a dump: the longest the driver formats is well below this.
constexpr size_t kDetailLimit = 200;

void Keep(std::string* detail, const char* text) {
    const size_t n = text ? std::strlen(text) : 0;
    detail->assign(text ? text : "", n < kDetailLimit ? n : kDetailLimit);
}

}  // namespace

void TransactionTrace::Begin() {
    *this = TransactionTrace{};
}

void TransactionTrace::OnMessage(int32_t, const char* format, const char* text) {
    // Every message of the driver begins so; the trace of each ZorMain call is the most
    // frequent and matches none.
    if (format == nullptr || std::strncmp(format, "ZORLW", 5) != 0) {
        return;
    }
    for (const Message& m : kMessages) {
        if (std::strcmp(format, m.format) != 0) {
            continue;
        }
        switch (m.effect) {
            case Effect::kAttemptFailed:
                ++failedAttempts_;
                silentAttempts_ += m.kind == FailureKind::kNoReply ? 1 : 0;
                lastAttempt_ = m.kind;
                attemptDetail_.clear();
                break;
            case Effect::kLineTalking:
                ++failedAttempts_;
                lastAttempt_ = m.kind;
                Keep(&attemptDetail_, text);
                Keep(&flushDetail_, text);
                break;
            case Effect::kReceivedText:
                Keep(&attemptDetail_, text);
                break;
            case Effect::kFlushFailed:
                ++flushFailures_;
                if (flushDetail_.empty()) {
                    Keep(&flushDetail_, text);
                }
                break;
            case Effect::kAllFailed:
                allAttemptsFailed_ = true;
                break;
            case Effect::kVerdict:
                verdict_ = m.kind;
                Keep(&verdictDetail_, text);
                break;
        }
        return;
    }
}

TransactionOutcome TransactionTrace::Finish(int32_t result, bool portOpen) const {
    TransactionOutcome out;
    if (verdict_ == FailureKind::kNotSent) {
        out.failure = result == 0 ? FailureKind::kNone : verdict_;
        out.detail = verdictDetail_;
        return out;
    }
    // Every failed attempt logs one reception message; the attempt that got a reply
    // logs none.
    out.attempts = failedAttempts_ + (allAttemptsFailed_ ? 0 : 1);
    out.lost = silentAttempts_;
    if (result == 0) {
        return out;
    }
    if (allAttemptsFailed_) {
        // A port that cannot even be drained answers nothing: the port is the fault, not
        // the controller.
        if (failedAttempts_ > 0 && flushFailures_ >= failedAttempts_) {
            out.failure = portOpen ? FailureKind::kPortError : FailureKind::kPortNotOpen;
            out.detail = portOpen ? flushDetail_ : std::string();
            out.lost = 0;  // the port failed, not the line or the controller
        } else {
            out.failure =
                lastAttempt_ == FailureKind::kNone ? FailureKind::kUnexplained : lastAttempt_;
            out.detail = attemptDetail_;
        }
        return out;
    }
    if (verdict_ != FailureKind::kNone) {
        out.failure = verdict_;
        out.detail = verdictDetail_;
        return out;
    }
    out.failure = portOpen ? FailureKind::kUnexplained : FailureKind::kPortNotOpen;
    return out;
}

}  // namespace zorhealth
