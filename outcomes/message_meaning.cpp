#include "outcomes/message_meaning.h"

#include <iterator>

namespace zorhealth {
namespace {

using zor::MessageId;
using Act = MessageAct;
using Kind = FailureKind;

constexpr const char* kNoAccount = nullptr;

// In the order of MessageId (checked below).
constexpr MessageMeaning kMeanings[] = {
    {MessageId::kEntered, Act::kCallBegins, Kind::kNone, false, kNoAccount},
    {MessageId::kInvalidFunction, Act::kNoExchange, Kind::kNone, false, kNoAccount},
    {MessageId::kEmptySlot, Act::kNoExchange, Kind::kNone, false, kNoAccount},
    {MessageId::kOpenFailed, Act::kNoExchange, Kind::kNone, false, kNoAccount},
    {MessageId::kPortTableFull, Act::kNoExchange, Kind::kNone, false, kNoAccount},
    {MessageId::kLoaded, Act::kNoExchange, Kind::kNone, false, kNoAccount},
    // The port could not be drained: a fault of the port, but the attempt still sends and
    // waits, so what ends it is the reception's own message.
    {MessageId::kFlushFailed, Act::kDrainFailed, Kind::kPortError, false, "the drain failed"},
    {MessageId::kWarmStart, Act::kNoExchange, Kind::kNone, false, kNoAccount},
    {MessageId::kCloseFailed, Act::kNoExchange, Kind::kNone, false, kNoAccount},
    {MessageId::kInvalidAddress, Act::kNoExchange, Kind::kNone, true, kNoAccount},
    {MessageId::kWantsUnsigned16, Act::kNoExchange, Kind::kNone, true, kNoAccount},
    {MessageId::kWantsFloat, Act::kNoExchange, Kind::kNone, true, kNoAccount},
    {MessageId::kParsed, Act::kNoExchange, Kind::kNone, true, kNoAccount},
    {MessageId::kNoBlockParse, Act::kNoExchange, Kind::kNone, true, kNoAccount},
    {MessageId::kLineTalking, Act::kAbandoned, Kind::kPortError, false,
     "the line kept talking through the drain: nothing sent"},
    // The port took no more of the frame: what went out is no request to answer.
    {MessageId::kWriteTimedOut, Act::kAbandoned, Kind::kPortError, false,
     "the write timed out: the rest of the frame was discarded"},
    {MessageId::kNoFirstByte, Act::kAttemptFailed, Kind::kNoReply, false, kNoAccount},
    {MessageId::kNotStx, Act::kAttemptFailed, Kind::kBadFirstByte, false, kNoAccount},
    // Always followed by kNoEnd, which ends the attempt.
    {MessageId::kReplyStopped, Act::kReplyStopped, Kind::kIncompleteReply, false,
     "the reply stopped"},
    {MessageId::kNoEnd, Act::kAttemptFailed, Kind::kIncompleteReply, false, kNoAccount},
    {MessageId::kReceivedText, Act::kReceivedText, Kind::kIncompleteReply, false, kNoAccount},
    {MessageId::kWrongRequest, Act::kVerdict, Kind::kRefused, false, kNoAccount},
    {MessageId::kWrongChecksum, Act::kVerdict, Kind::kBadChecksum, false, kNoAccount},
    {MessageId::kZeroByte, Act::kVerdict, Kind::kNotANumber, false, kNoAccount},
    {MessageId::kNotANumber, Act::kVerdict, Kind::kNotANumber, false, kNoAccount},
    {MessageId::kOutOfRange, Act::kVerdict, Kind::kOutOfRange, false, kNoAccount},
    // The builder refuses before anything is sent: the call makes no attempt.
    {MessageId::kFloatTooWide, Act::kNotSent, Kind::kNotSent, false, kNoAccount},
    {MessageId::kNoWriteFrame, Act::kNotSent, Kind::kNotSent, false, kNoAccount},
    {MessageId::kReadFailed, Act::kAllFailed, Kind::kUnexplained, true, kNoAccount},
    {MessageId::kWriteFailed, Act::kAllFailed, Kind::kUnexplained, false, kNoAccount},
    {MessageId::kWriteReadOnly, Act::kNotSent, Kind::kNotSent, true, kNoAccount},
    {MessageId::kNotWritable, Act::kNotSent, Kind::kNotSent, true, kNoAccount},
    {MessageId::kWriteRefused, Act::kVerdict, Kind::kRefused, true, kNoAccount},
    {MessageId::kNoBlockRead, Act::kNoExchange, Kind::kNone, false, kNoAccount},
    {MessageId::kNoBlockWrite, Act::kNoExchange, Kind::kNone, false, kNoAccount},
};

constexpr bool OneMeaningPerMessage() {
    if (std::size(kMeanings) != zor::kMessageCount) {
        return false;
    }
    for (size_t i = 0; i < zor::kMessageCount; ++i) {
        const MessageMeaning& m = kMeanings[i];
        if (static_cast<size_t>(m.id) != i) {
            return false;
        }
        // A tag is a %s, and it comes first.
        const char* format = zor::MessageOf(m.id).format;
        const char* conversion = format;
        while (*conversion != '\0' && *conversion != '%') {
            ++conversion;
        }
        if (m.namesTag && conversion[1] != 's') {
            return false;
        }
        // A message that ends something tells of a failure.
        if (EndsOf(m.act) != Ends::kNothing && m.kind == Kind::kNone) {
            return false;
        }
    }
    return true;
}
static_assert(OneMeaningPerMessage(),
              "kMeanings: one entry per driver message, in the order of zor::MessageId");

}  // namespace

const MessageMeaning& MeaningOf(zor::MessageId id) {
    return kMeanings[static_cast<size_t>(id)];
}

std::optional<zor::MessageId> MessageWithFormat(std::string_view format) {
    for (const zor::Message& m : zor::kMessages) {
        if (format == m.format) {
            return m.id;
        }
    }
    return std::nullopt;
}

}  // namespace zorhealth
