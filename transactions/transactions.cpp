// SingleRead (slot 5), BlockRead (6), SingleWrite (7), BlockWrite (10).
#include "transactions/transactions.h"

#include "entry/slots.h"
#include "host/holnet.h"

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
// read timeout. The wait for a reply's first byte counts from when the request has left
// the port, not from when it was handed over: on a slow line the request alone can take
// longer than the timeout. So a first byte that did not come within the timeout is waited
// for the request's line time longer, once; a reply that comes in time costs nothing.
class PortByteSource final : public ByteSource {
  public:
    PortByteSource(const SerialPlatform& platform, RequestBlock* request)
        : platform_(platform), request_(request) {}
    // The next byte read is a reply's first; `lineTimeMs` is its request's time on the line.
    void ExpectFirstByte(uint32_t lineTimeMs) {
        first_ = true;
        lineTimeMs_ = lineTimeMs;
    }
    bool ReadByte(uint8_t* out) override {
        const bool first = first_;
        first_ = false;
        if (ReceiveBytes(platform_, request_, out, 1)) {
            return true;
        }
        return first && lineTimeMs_ != 0 &&
               ReceiveLateFirstByte(platform_, request_, out, lineTimeMs_);
    }

  private:
    const SerialPlatform& platform_;
    RequestBlock* request_;
    bool first_ = false;
    uint32_t lineTimeMs_ = 0;
};

}  // namespace

uint32_t LineTimeMs(const LineParams& line, uint32_t bytes) {
    const uint32_t baud = line.baudRate;
    if (baud == 0) {
        return 0;
    }
    // Only the low bytes are the port's codes, as at open.
    const uint32_t data = line.dataBits & 0xFFu;
    const uint32_t parity = (line.parity & 0xFFu) != 0 ? 1u : 0u;
    const uint32_t stop = line.stopBits & 0xFFu;
    const uint32_t stopHalves = stop == 0 ? 2u : stop == 1 ? 3u : 4u;
    const uint64_t halfBits =
        static_cast<uint64_t>(bytes) * (2u * (1u + data + parity) + stopHalves);
    return static_cast<uint32_t>((halfBits * 1000u + 2u * baud - 1u) / (2u * baud));
}

bool SendFrame(const SerialPlatform& platform, RequestBlock* request, const uint8_t* frame,
               uint16_t length, bool* lineTalking) {
    const PortHandle port = request->instance->port;
    const PortResult drained = PortFlushInput(platform, port);
    if (drained != PortResult::kOk) {
        err(ZOR_LOG_EVENT, "ZORLW:Fail to flush comm port.");
        if (drained == PortResult::kLineTalking) {
            err(ZOR_LOG_TRACE, "ZORLW: Input kept arriving past the drain's limit of %u bytes.",
                static_cast<unsigned>(kDrainMaxBlocks * kDrainChunk));
            if (lineTalking != nullptr) {
                *lineTalking = true;
            }
        }
        return false;
    }
    uint32_t written = 0;
    return PortWrite(platform, port, frame, length, &written) == PortResult::kOk &&
           written == length;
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
        // A failed send still waits for a reply: a controller may answer a frame whose
        // write was reported short. On a line that kept talking through the drain the
        // frame was not sent and any "reply" is part of the stream: the attempt failed.
        bool lineTalking = false;
        const bool sent = SendFrame(platform, request, frame, length, &lineTalking);
        if (lineTalking) {
            outcome = ReplyOutcome::kMissing;
        } else {
            source.ExpectFirstByte(sent ? LineTimeMs(request->instance->settings.line, length) : 0);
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
        err(ZOR_LOG_EVENT, "ZORLW: Failed to read reply from PLC,GAS:%s.", io->address);
        return HostResultOf(outcome);
    }
    // A reply that decoding rejects is not retried: the controller did answer.
    return DecodeReadReply(io->dataType, io->value, reply, replyLength) == 0 ? HostResult::kOk
                                                                             : HostResult::kRefused;
}

HostResult SingleWrite(const SerialPlatform& platform, RequestBlock* request) {
    const auto* io = static_cast<const IoBlock*>(request->params);
    if (io->tagKind == ZOR_KIND_READ_ONLY) {
        err(ZOR_LOG_TRACE, "ZORLW:Error try to operate SingleWrite() on read GAS: %s", io->address);
        return HostResult::kRefused;
    }
    if (io->tagKind < ZOR_KIND_WRITE_FLOAT || io->tagKind > ZOR_KIND_COMMAND) {
        err(ZOR_LOG_TRACE, "ZORLW: SingleWrite() refused, GAS %s has no writable tag kind (%d)",
            io->address, static_cast<int32_t>(io->tagKind));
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
        err(ZOR_LOG_TRACE, "ZORLW: Failed to read reply from PLC");
        return HostResultOf(outcome);
    }
    // Only the acceptance byte counts; an acceptance's checksum is not examined.
    if (reply[1] == kAck) {
        return HostResult::kOk;
    }
    err(ZOR_LOG_TRACE, "ZORLW : Fail on writing to PLC,GAS:%s.", io->address);
    return HostResult::kRefused;
}

HostResult SingleRead(RequestBlock* request) {
    return SingleRead(NativeSerial(), request);
}

HostResult SingleWrite(RequestBlock* request) {
    return SingleWrite(NativeSerial(), request);
}

HostResult BlockRead(RequestBlock*) {
    err(ZOR_LOG_EVENT, "ZORLW: ZOR does not support block read.");
    return HostResult::kRefused;
}

HostResult BlockWrite(RequestBlock*) {
    err(ZOR_LOG_EVENT, "ZORLW: Block Write not supported!");
    return HostResult::kRefused;
}

}  // namespace zor
