// SingleRead (slot 5), BlockRead (6), SingleWrite (7), BlockWrite (10).
#include "transactions/transactions.h"

#include "entry/log.h"
#include "entry/slots.h"

namespace zor {
namespace {

// Waits once more for a first byte, `extraMs` this time, then puts the port's timeouts
// back. False when nothing came or the timeouts cannot be changed.
bool ReceiveLateFirstByte(const SerialPlatform& platform, RequestBlock* request, uint8_t* out,
                          uint32_t extraMs) {
    const PortHandle port = request->instance->port;
    PortTimeouts timeouts;
    if (!platform.GetTimeouts(port, &timeouts)) {
        return false;
    }
    PortTimeouts longer = timeouts;
    longer.readTotalConstant = extraMs;
    if (!platform.SetTimeouts(port, longer)) {
        return false;
    }
    const bool got = ReceiveBytes(platform, request, out, 1);
    platform.SetTimeouts(port, timeouts);
    return got;
}

// Reception's byte source: one byte from the instance's port, waiting up to the port's
// read timeout T for each.
//
// The wait for a reply's first byte counts from when the request has left the port, not
// from when it was handed over: on a slow line the request alone can take longer than T.
// So a first byte that did not come within T is waited for the request's line time
// longer, once.
//
// The rest of the reply must come within ReplyBoundMs of its first byte, however close
// together its bytes are: a controller that trickles them, each just within T, would
// otherwise hold the call for 30 T. When less than T is left, the next byte's wait is
// lowered to what is left, and the port's timeouts are put back after it. A reply that
// keeps to the line's pace costs no call but its reads.
class PortByteSource final : public ByteSource {
  public:
    PortByteSource(const SerialPlatform& platform, RequestBlock* request)
        : platform_(platform),
          request_(request),
          replyLineMs_(LineTimeMs(request->instance->settings.line, kMaxReplyTail)) {}
    // The next byte read is a reply's first; `lineTimeMs` is its request's time on the line.
    void ExpectFirstByte(uint32_t lineTimeMs) {
        first_ = true;
        lineTimeMs_ = lineTimeMs;
        timeoutsKnown_ = false;
    }
    bool ReadByte(uint8_t* out) override {
        if (!first_) {
            return ReadLaterByte(out);
        }
        first_ = false;
        const bool got =
            ReceiveBytes(platform_, request_, out, 1) ||
            (lineTimeMs_ != 0 && ReceiveLateFirstByte(platform_, request_, out, lineTimeMs_));
        firstAt_ = platform_.NowMs();
        return got;
    }

  private:
    bool ReadLaterByte(uint8_t* out) {
        const uint64_t elapsed = platform_.NowMs() - firstAt_;
        if (elapsed <= replyLineMs_) {
            return ReceiveBytes(platform_, request_, out, 1);
        }
        const PortHandle port = request_->instance->port;
        if (!timeoutsKnown_) {
            // Unknown, the bound cannot be kept; each byte still waits at most T.
            if (!platform_.GetTimeouts(port, &timeouts_)) {
                return ReceiveBytes(platform_, request_, out, 1);
            }
            timeoutsKnown_ = true;
        }
        const uint32_t t = timeouts_.readTotalConstant;
        const uint64_t bound = ReplyBoundMs(request_->instance->settings.line, t);
        if (elapsed >= bound) {
            return false;
        }
        const uint64_t left = bound - elapsed;
        // A total of 0 would wait for ever: the bound is all the wait there is.
        if (t != 0 && left >= t) {
            return ReceiveBytes(platform_, request_, out, 1);
        }
        PortTimeouts shorter = timeouts_;
        shorter.readTotalConstant = static_cast<uint32_t>(left);
        if (!platform_.SetTimeouts(port, shorter)) {
            return ReceiveBytes(platform_, request_, out, 1);
        }
        const bool got = ReceiveBytes(platform_, request_, out, 1);
        platform_.SetTimeouts(port, timeouts_);
        return got;
    }

    const SerialPlatform& platform_;
    RequestBlock* request_;
    const uint32_t replyLineMs_;
    bool first_ = false;
    uint32_t lineTimeMs_ = 0;
    uint64_t firstAt_ = 0;
    bool timeoutsKnown_ = false;
    PortTimeouts timeouts_;
};

}  // namespace

SendResult SendFrame(const SerialPlatform& platform, RequestBlock* request, const uint8_t* frame,
                     uint16_t length) {
    const PortHandle port = request->instance->port;
    const PortResult drained = PortFlushInput(platform, port);
    if (drained != PortResult::kOk) {
        Log<MessageId::kFlushFailed>();
        if (drained == PortResult::kLineTalking) {
            Log<MessageId::kLineTalking>(static_cast<unsigned>(kDrainMaxBlocks * kDrainChunk));
            return SendResult::kAbandoned;
        }
        return SendResult::kNotSent;
    }
    uint32_t written = 0;
    const PortResult wrote = PortWrite(platform, port, frame, length, &written);
    if (wrote == PortResult::kShortWrite) {
        Log<MessageId::kWriteTimedOut>(static_cast<unsigned>(written),
                                       static_cast<unsigned>(length));
        return SendResult::kAbandoned;
    }
    return wrote == PortResult::kOk ? SendResult::kSent : SendResult::kNotSent;
}

bool ReceiveBytes(const SerialPlatform& platform, RequestBlock* request, uint8_t* buffer,
                  uint16_t count) {
    uint32_t received = 0;
    return PortReadExact(platform, request->instance->port, buffer, count, &received) ==
               PortResult::kOk &&
           received == count;
}

ReplyOutcome RunAttempts(const SerialPlatform& platform, RequestBlock* request,
                         const uint8_t* frame, uint16_t length, ReplyKind kind, uint8_t* reply,
                         uint16_t* replyLength) {
    PortByteSource source(platform, request);
    ReplyOutcome outcome = ReplyOutcome::kMissing;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // A send that failed still waits for a reply, as the port may have taken the frame
        // after all. An abandoned one does not: on a line that kept talking through the
        // drain any "reply" is part of the stream, and a write that timed out sent no whole
        // frame to answer.
        const SendResult sent = SendFrame(platform, request, frame, length);
        if (sent == SendResult::kAbandoned) {
            outcome = ReplyOutcome::kMissing;
        } else {
            source.ExpectFirstByte(sent == SendResult::kSent
                                       ? LineTimeMs(request->instance->settings.line, length)
                                       : 0);
            outcome = ReceiveReply(source, kind, reply, replyLength);
        }
        if (outcome == ReplyOutcome::kReceived) {
            return outcome;
        }
        platform.Sleep(kAttemptPauseMs);
    }
    return outcome;
}

HostResult HostResultOf(ReplyOutcome outcome) {
    switch (outcome) {
        case ReplyOutcome::kReceived:
            return HostResult::kOk;
        case ReplyOutcome::kBroken:
            return HostResult::kRefused;
        case ReplyOutcome::kMissing:
            break;
    }
    return HostResult::kCommFail;
}

HostResult SingleRead(const SerialPlatform& platform, RequestBlock* request) {
    const auto* io = static_cast<const IoBlock*>(request->params);
    uint8_t frame[kFrameBufferSize];
    uint16_t length = 0;
    BuildReadRequest(io->address, frame, &length);

    uint8_t reply[kReplyBufferSize];
    uint16_t replyLength = 0;
    const ReplyOutcome outcome =
        RunAttempts(platform, request, frame, length, ReplyKind::kRead, reply, &replyLength);
    if (outcome != ReplyOutcome::kReceived) {
        Log<MessageId::kReadFailed>(io->address);
        return HostResultOf(outcome);
    }
    // A reply that decoding rejects is not retried: the controller did answer.
    return DecodeReadReply(io->dataType, io->value, reply, replyLength) == 0 ? HostResult::kOk
                                                                             : HostResult::kRefused;
}

HostResult SingleWrite(const SerialPlatform& platform, RequestBlock* request) {
    const auto* io = static_cast<const IoBlock*>(request->params);
    if (io->tagKind == ZOR_KIND_READ_ONLY) {
        Log<MessageId::kWriteReadOnly>(io->address);
        return HostResult::kRefused;
    }
    if (io->tagKind < ZOR_KIND_WRITE_FLOAT || io->tagKind > ZOR_KIND_COMMAND) {
        Log<MessageId::kNotWritable>(io->address, static_cast<int32_t>(io->tagKind));
        return HostResult::kRefused;
    }
    uint8_t frame[kFrameBufferSize];
    uint16_t length = 0;
    if (io->tagKind == ZOR_KIND_COMMAND) {
        // A command carries no value: the ValueArea is not read.
        BuildReadRequest(io->address, frame, &length);
    } else if (BuildWriteFrame(io->address, io->tagKind, io->value, frame, &length) != 0) {
        return HostResult::kRefused;  // the builder said why; nothing is sent
    }

    uint8_t reply[kReplyBufferSize];
    uint16_t replyLength = 0;
    const ReplyOutcome outcome =
        RunAttempts(platform, request, frame, length, ReplyKind::kWrite, reply, &replyLength);
    if (outcome != ReplyOutcome::kReceived) {
        Log<MessageId::kWriteFailed>();
        return HostResultOf(outcome);
    }
    if (JudgeWriteReply(reply, replyLength) == ReplyVerdict::kAccepted) {
        return HostResult::kOk;
    }
    Log<MessageId::kWriteRefused>(io->address);
    return HostResult::kRefused;
}

HostResult SingleRead(RequestBlock* request) {
    return SingleRead(NativeSerial(), request);
}

HostResult SingleWrite(RequestBlock* request) {
    return SingleWrite(NativeSerial(), request);
}

HostResult BlockRead(RequestBlock*) {
    Log<MessageId::kNoBlockRead>();
    return HostResult::kRefused;
}

HostResult BlockWrite(RequestBlock*) {
    Log<MessageId::kNoBlockWrite>();
    return HostResult::kRefused;
}

}  // namespace zor
