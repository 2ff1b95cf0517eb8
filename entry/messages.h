// Every message the driver logs, with its level and format text: the one place the texts
// are written. The driver logs through this table (entry/log.h); the host-side tools read
// the log back by the same identifiers, and the integrator's guide catalogues it.
//
// The texts are the host's to read and to match in its log files: their spelling,
// spacing and punctuation ("ZORLW :Block Parse failed", "PLC,GAS:%s.") are kept exactly
// as they are, odd as some look; do not tidy them. An identifier's number may change
// when a message is added; a text may not.
#ifndef ZOR_ENTRY_MESSAGES_H
#define ZOR_ENTRY_MESSAGES_H

#include <cstddef>
#include <cstdint>

#include "entry/zorlwdv.h"

namespace zor {

enum class MessageId : uint8_t {
    // ZorMain (entry/zormain.cpp)
    kEntered,
    kInvalidFunction,
    kEmptySlot,
    // The port's lifecycle (serial/)
    kOpenFailed,
    kPortTableFull,
    kLoaded,
    kFlushFailed,
    kWarmStart,
    kCloseFailed,
    // Parse and BlockParse (tags/parse.cpp)
    kInvalidAddress,
    kWantsUnsigned16,
    kWantsFloat,
    kParsed,
    kNoBlockParse,
    // Transactions (transactions/): the send
    kLineTalking,
    kWriteTimedOut,
    // Reception of one reply (protocol/reply.cpp)
    kNoFirstByte,
    kNotStx,
    kReplyStopped,
    kNoEnd,
    kReceivedText,
    // Decoding of a read reply (protocol/reply.cpp)
    kWrongRequest,
    kWrongChecksum,
    kZeroByte,
    kNotANumber,
    kOutOfRange,
    // Write frames (protocol/frames.cpp)
    kFloatTooWide,
    kNoWriteFrame,
    // The transactions' end (transactions/transactions.cpp)
    kReadFailed,
    kWriteFailed,
    kWriteReadOnly,
    kNotWritable,
    kWriteRefused,
    kNoBlockRead,
    kNoBlockWrite,
    kCount
};

inline constexpr size_t kMessageCount = static_cast<size_t>(MessageId::kCount);

// Every message begins so (checked below): a reader can pass over any other line at once.
inline constexpr char kMessagePrefix[] = "ZORLW";

struct Message {
    MessageId id;
    int32_t level;  // ZOR_LOG_TRACE or ZOR_LOG_EVENT
    const char* format;
};

// In the order of MessageId (checked below).
inline constexpr Message kMessages[kMessageCount] = {
    {MessageId::kEntered, ZOR_LOG_TRACE, "ZORLW:Entered ZorMain(), with function %d"},
    {MessageId::kInvalidFunction, ZOR_LOG_TRACE, "ZORLW:Exited ZorMain() invalid function number"},
    {MessageId::kEmptySlot, ZOR_LOG_TRACE, "ZORLW:Exited ZorMain() pointer in ZorFunc[] is NULL"},
    {MessageId::kOpenFailed, ZOR_LOG_EVENT, "ZORLW:Fail to open COMM port %s"},
    {MessageId::kPortTableFull, ZOR_LOG_TRACE,
     "ZORLW: %s not opened: all %u ports of the port table are in use."},
    {MessageId::kLoaded, ZOR_LOG_EVENT, "ZORLW: LW Driver loaded successfully"},
    {MessageId::kFlushFailed, ZOR_LOG_EVENT, "ZORLW:Fail to flush comm port."},
    {MessageId::kWarmStart, ZOR_LOG_EVENT, "ZORLW: Warm Start."},
    {MessageId::kCloseFailed, ZOR_LOG_EVENT, "ZORLW:Fail to close comm."},
    {MessageId::kInvalidAddress, ZOR_LOG_EVENT, "ZORLW: Parse failed. Invalid GAS : %s."},
    {MessageId::kWantsUnsigned16, ZOR_LOG_EVENT,
     "ZORLW: Parse failed. Tag %s, type should be 'Unsigned16'"},
    {MessageId::kWantsFloat, ZOR_LOG_EVENT, "ZORLW: Parse failed. Tag %s, type should be 'Float'"},
    {MessageId::kParsed, ZOR_LOG_TRACE, "ZORLW: GAS %s pass the Parse function."},
    {MessageId::kNoBlockParse, ZOR_LOG_EVENT,
     "ZORLW :Block Parse failed Tag '%s', No block Support"},
    {MessageId::kLineTalking, ZOR_LOG_TRACE,
     "ZORLW: Input kept arriving past the drain's limit of %u bytes."},
    {MessageId::kWriteTimedOut, ZOR_LOG_TRACE,
     "ZORLW: Write timed out after %u of %u bytes of the frame, the rest discarded."},
    {MessageId::kNoFirstByte, ZOR_LOG_TRACE, "ZORLW: Failed to read first character from PLC."},
    {MessageId::kNotStx, ZOR_LOG_TRACE, "ZORLW: Failed - first character isn't STX."},
    {MessageId::kReplyStopped, ZOR_LOG_TRACE, "ZORLW: Failed to read a character from PLC"},
    {MessageId::kNoEnd, ZOR_LOG_TRACE, "ZORLW: Could not find end of message!"},
    {MessageId::kReceivedText, ZOR_LOG_TRACE, "ZORLW: The read message is %s"},
    {MessageId::kWrongRequest, ZOR_LOG_TRACE, "ZORLW: Wrong sent message to PLC."},
    {MessageId::kWrongChecksum, ZOR_LOG_TRACE, "ZORLW: Wrong Check sum."},
    {MessageId::kZeroByte, ZOR_LOG_TRACE, "ZORLW: Reply text holds a zero byte."},
    {MessageId::kNotANumber, ZOR_LOG_TRACE, "ZORLW: Reply text is not a number: %s"},
    {MessageId::kOutOfRange, ZOR_LOG_TRACE,
     "ZORLW: Reply value is out of range for Unsigned16: %s"},
    {MessageId::kFloatTooWide, ZOR_LOG_TRACE,
     "ZORLW: Float value %f does not fit in a write frame."},
    {MessageId::kNoWriteFrame, ZOR_LOG_TRACE, "ZORLW: No write frame for tag kind %u."},
    {MessageId::kReadFailed, ZOR_LOG_EVENT, "ZORLW: Failed to read reply from PLC,GAS:%s."},
    {MessageId::kWriteFailed, ZOR_LOG_TRACE, "ZORLW: Failed to read reply from PLC"},
    {MessageId::kWriteReadOnly, ZOR_LOG_TRACE,
     "ZORLW:Error try to operate SingleWrite() on read GAS: %s"},
    {MessageId::kNotWritable, ZOR_LOG_TRACE,
     "ZORLW: SingleWrite() refused, GAS %s has no writable tag kind (%d)"},
    {MessageId::kWriteRefused, ZOR_LOG_TRACE, "ZORLW : Fail on writing to PLC,GAS:%s."},
    {MessageId::kNoBlockRead, ZOR_LOG_EVENT, "ZORLW: ZOR does not support block read."},
    {MessageId::kNoBlockWrite, ZOR_LOG_EVENT, "ZORLW: Block Write not supported!"},
};

constexpr const Message& MessageOf(MessageId id) {
    return kMessages[static_cast<size_t>(id)];
}

// The conversions of a format in order, e.g. "su" for "%s ... %u": the letters the
// driver's arguments must match. Only %s, %d, %u and %f occur.
constexpr bool ConversionsAre(const char* format, const char* letters) {
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p != *letters || *p == '\0') {
            return false;
        }
        ++letters;
    }
    return *letters == '\0';
}

namespace detail {

constexpr bool InIdOrderWithKnownLevels() {
    for (size_t i = 0; i < kMessageCount; ++i) {
        const Message& m = kMessages[i];
        if (static_cast<size_t>(m.id) != i || m.format == nullptr ||
            (m.level != ZOR_LOG_TRACE && m.level != ZOR_LOG_EVENT)) {
            return false;
        }
        for (size_t c = 0; kMessagePrefix[c] != '\0'; ++c) {
            if (m.format[c] != kMessagePrefix[c]) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace detail

static_assert(detail::InIdOrderWithKnownLevels(),
              "kMessages: one entry per MessageId, in its order, at a level the host knows, "
              "each beginning with kMessagePrefix");

}  // namespace zor

#endif
