// Tells what became of one read or write from the driver's own messages, as the host
// library hands them to the host program's log sink: the failure kind, the attempts the
// transaction made and, where the driver gave one, its reason.
//
//   TransactionTrace trace;
//   trace.Begin();
//   ...the host library's sink calls trace.OnMessage(level, format, text) during ZorMain...
//   TransactionOutcome outcome = trace.Finish(result, portOpen);
//
// Messages are matched on their format, never on the formatted text, so that no byte of
// a reply can pass for a message; what each means is outcomes/message_meaning.h's. One trace
// follows one connection's calls, one at a time; its sink must route only that connection's
// messages to it (a sink sees the messages of the thread that logged).
#ifndef ZOR_HEALTH_TRANSACTION_TRACE_H
#define ZOR_HEALTH_TRANSACTION_TRACE_H

#include <cstdint>
#include <string>

#include "outcomes/failure_kind.h"

namespace zorhealth {

struct TransactionOutcome {
    FailureKind failure = FailureKind::kNone;
    // Frames sent: 1 for an answer at the first try, up to 5; 0 when nothing was sent.
    int attempts = 0;
    // Of them, those that got nothing back within the read timeout: requests that the
    // line or the controller lost, or that were answered too late to count.
    int lost = 0;
    // The driver's message that decided the kind, as formatted (raw bytes: whoever shows
    // it escapes it); empty when there is none.
    std::string detail;
};

class TransactionTrace {
  public:
    // Forgets the previous transaction; call before each ZorMain call of a read or write.
    void Begin();
    // One message of the driver, as the sink got it.
    void OnMessage(int32_t level, const char* format, const char* text);
    // The outcome of the call that returned result. portOpen: the host's connection held
    // an open port when the call began (the driver logs the same for a port that is not
    // open and one that fails, so only the host can tell them apart).
    TransactionOutcome Finish(int32_t result, bool portOpen) const;

  private:
    int failedAttempts_ = 0;
    int silentAttempts_ = 0;  // of them, those that got no first byte
    int flushFailures_ = 0;
    bool allAttemptsFailed_ = false;
    FailureKind allFailedKind_ = FailureKind::kNone;  // when no attempt said why
    FailureKind drainKind_ = FailureKind::kNone;
    FailureKind lastAttempt_ = FailureKind::kNone;
    FailureKind verdict_ = FailureKind::kNone;  // decoding, refusal or a frame not sent
    bool notSent_ = false;                      // the verdict was the driver's own
    std::string attemptDetail_;
    std::string flushDetail_;  // why the port could not be drained
    std::string verdictDetail_;
};

}  // namespace zorhealth

#endif
