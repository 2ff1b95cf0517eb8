// What each of the driver's messages (entry/messages.h) means for a reading, as a host
// reads the log: which failure it tells of, whether it ends an attempt or the whole call,
// whether its %s is the tag. The poll's classifier (transaction_trace.h) and the reader
// of a host log (linetap/trace_log.h) both take a message's meaning from here, by its
// identifier; every message of the driver has an entry (checked when this is compiled).
#ifndef ZOR_OUTCOMES_MESSAGE_MEANING_H
#define ZOR_OUTCOMES_MESSAGE_MEANING_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "entry/messages.h"
#include "outcomes/failure_kind.h"

namespace zorhealth {

// What the driver does next, which is what the message tells of an exchange.
enum class MessageAct : uint8_t {
    kCallBegins,     // a ZorMain call begins; its number is the function less one
    kAttemptFailed,  // ends the attempt: its reception failed, of the message's kind
    kReplyStopped,   // a byte of the reply did not come; the attempt's failure follows
    kReceivedText,   // follows a failed attempt: what its incomplete reply held
    kDrainFailed,    // the attempt's drain failed; it still sends and waits for a reply
    kAbandoned,      // ends the attempt: no whole frame went out, no reply is waited for
    kAllFailed,      // ends the call: its last attempt failed (each said why, if traced)
    kVerdict,        // ends the call: the reply was judged, of the message's kind
    kNotSent,        // ends the call: the driver would not build the frame; nothing sent
    kNoExchange,     // tells of no exchange (the port's lifecycle, Parse, blocks)
};

enum class Ends : uint8_t { kNothing, kAttempt, kCall };

constexpr Ends EndsOf(MessageAct act) {
    switch (act) {
        case MessageAct::kAttemptFailed:
        case MessageAct::kAbandoned:
            return Ends::kAttempt;
        case MessageAct::kAllFailed:
        case MessageAct::kVerdict:
        case MessageAct::kNotSent:
            return Ends::kCall;
        default:
            return Ends::kNothing;
    }
}

struct MessageMeaning {
    zor::MessageId id;
    MessageAct act;
    // The failure the message tells of; kNone for one that tells of none. For kAllFailed
    // the kind of a call whose attempts left no reason in the log.
    FailureKind kind;
    bool namesTag;  // its first conversion, a %s, is the tag's address
    // What befell the attempt, for people, where the message's own text says it less
    // plainly; nullptr where the driver's text is what to show.
    const char* account;
};

const MessageMeaning& MeaningOf(zor::MessageId id);

// The driver's message with exactly this format; nullopt for any other text.
std::optional<zor::MessageId> MessageWithFormat(std::string_view format);

}  // namespace zorhealth

#endif
