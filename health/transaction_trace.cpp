#include "health/transaction_trace.h"

#include <cstring>
#include <optional>

#include "outcomes/message_meaning.h"

namespace zorhealth {
namespace {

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
    // frequent and is no transaction's.
    if (format == nullptr ||
        std::strncmp(format, zor::kMessagePrefix, sizeof zor::kMessagePrefix - 1) != 0) {
        return;
    }
    const std::optional<zor::MessageId> id = MessageWithFormat(format);
    if (!id) {
        return;
    }
    const MessageMeaning& m = MeaningOf(*id);
    switch (m.act) {
        case MessageAct::kAttemptFailed:
            ++failedAttempts_;
            silentAttempts_ += m.kind == FailureKind::kNoReply ? 1 : 0;
            lastAttempt_ = m.kind;
            attemptDetail_.clear();
            break;
        case MessageAct::kAbandoned:
            ++failedAttempts_;
            lastAttempt_ = m.kind;
            Keep(&attemptDetail_, text);
            Keep(&flushDetail_, text);
            break;
        case MessageAct::kReceivedText:
            Keep(&attemptDetail_, text);
            break;
        case MessageAct::kDrainFailed:
            ++flushFailures_;
            drainKind_ = m.kind;
            if (flushDetail_.empty()) {
                Keep(&flushDetail_, text);
            }
            break;
        case MessageAct::kAllFailed:
            allAttemptsFailed_ = true;
            allFailedKind_ = m.kind;
            break;
        case MessageAct::kVerdict:
        case MessageAct::kNotSent:
            verdict_ = m.kind;
            notSent_ = m.act == MessageAct::kNotSent;
            Keep(&verdictDetail_, text);
            break;
        case MessageAct::kCallBegins:
        case MessageAct::kReplyStopped:
        case MessageAct::kNoExchange:
            break;
    }
}

TransactionOutcome TransactionTrace::Finish(int32_t result, bool portOpen) const {
    TransactionOutcome out;
    if (notSent_) {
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
            out.failure = portOpen ? drainKind_ : FailureKind::kPortNotOpen;
            out.detail = portOpen ? flushDetail_ : std::string();
            out.lost = 0;  // the port failed, not the line or the controller
        } else {
            out.failure = lastAttempt_ == FailureKind::kNone ? allFailedKind_ : lastAttempt_;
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
