// A scripted serial platform for unit tests: it records every call, answers reads from a
// script of arriving chunks, and fails any call on demand, for the failure paths a real
// device cannot produce. It keeps a clock of its own: a read that ends without its count
// takes the whole read timeout, a short write the whole write timeout, a sleep its time,
// and a chunk arrives at the time the script gives it. Use it with the platform overloads of the
// layer and the slots:
//   zortest::FakeSerial fake;
//   zor::PortFlushInput(fake, handle);      zor::Init(fake, &request);
#ifndef ZOR_TESTS_SERIAL_FAKE_SERIAL_H
#define ZOR_TESTS_SERIAL_FAKE_SERIAL_H

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "serial/port.h"

namespace zortest {

class FakeSerial final : public zor::SerialPlatform {
  public:
    enum class Op {
        Open,
        GetLineState,
        SetLineState,
        GetTimeouts,
        SetTimeouts,
        SetQueueSizes,
        SetLowLatency,
        ClearError,
        Read,
        Write,
        PurgeOutput,
        Close,
        SetBreak,
        ClearBreak,
        Sleep,
    };

    FakeSerial();

    // --- Script ---
    // Every name opens (one handle at a time per name, "NUL" excepted) unless made missing.
    void SetMissing(const std::string& name);
    // After `skip` more calls of `op` succeed, the next `times` calls fail.
    void Fail(Op op, unsigned times = 1, unsigned skip = 0);
    void FailAlways(Op op) { Fail(op, ~0u); }
    // Bytes that have arrived as one piece, now; a read takes what fits and leaves the rest.
    // With nothing queued a read returns no byte: its timeout passed.
    void AddInput(const std::string& bytes);
    void AddInput(size_t count, char fill = 'x') { AddInput(std::string(count, fill)); }
    // A read call that fails (after the chunks queued before it).
    void AddReadFailure();
    // What the far end answers to a request: these bytes arrive once the next write call
    // has gone out (one reply per write, in order; "" for a write that gets no answer).
    // Input queued this way survives the drain that precedes the write.
    void QueueReply(const std::string& bytes) { replies_.push_back(Reply{bytes, 0}); }
    // The same reply one byte at a time, the first at once and each next `gapMs` later; the
    // far end drops what it has not sent yet when the next write comes, and starts over.
    void QueueTrickle(const std::string& bytes, uint32_t gapMs) {
        replies_.push_back(Reply{bytes, gapMs});
    }
    // The last error a failed Open leaves (2 unless set: the Win32 "file not found").
    void SetOpenError(uint32_t error) { openError_ = error; }
    // Each write call writes at most this many bytes (a short write).
    void LimitWrite(uint32_t bytes) { writeLimit_ = bytes; }
    // The line state GetLineState reports for new handles; its platform bytes are
    // filled with a pattern so that a test can see they come back untouched.
    void SetDeviceLineState(const zor::LineState& state) { initialLine_ = state; }
    // Timeouts a newly opened handle has before anyone sets them.
    void SetInitialTimeouts(const zor::PortTimeouts& t) { initialTimeouts_ = t; }

    // --- Record ---
    // Calls in order, e.g. "Open(COM1)", "SetTimeouts(0,0,1000,0,1016)", "Read(512)->188",
    // "Write(6)->4", "PurgeOutput", "ClearError->700", "Close", "Sleep(20)"; a failed call
    // ends in "->fail". Reading the clock is no call.
    const std::vector<std::string>& Calls() const { return calls_; }
    void ClearCalls() { calls_.clear(); }
    size_t Count(Op op) const;
    // Calls made with a handle that is not open (0, closed, never issued).
    const std::vector<std::string>& Misuse() const { return misuse_; }
    size_t OpenCount() const { return open_.size(); }
    bool IsOpen(zor::PortHandle port) const { return open_.count(port) != 0; }
    zor::PortHandle LastHandle() const { return lastHandle_; }
    // The last line state applied, and the current timeouts of a handle.
    const zor::LineState& AppliedLineState() const { return appliedLine_; }
    zor::PortTimeouts TimeoutsOf(zor::PortHandle port) const;
    const std::string& Written() const { return written_; }
    // The fake's clock, in ms since it was made.
    uint64_t Now() const { return now_; }
    // The pattern GetLineState puts into LineState::platform.
    static unsigned char PlatformByte(size_t i) { return static_cast<unsigned char>(0xA0 + i); }

    // --- SerialPlatform ---
    zor::PortHandle Open(const char* name) const override;
    bool GetLineState(zor::PortHandle port, zor::LineState* state) const override;
    bool SetLineState(zor::PortHandle port, const zor::LineState& state) const override;
    bool GetTimeouts(zor::PortHandle port, zor::PortTimeouts* timeouts) const override;
    bool SetTimeouts(zor::PortHandle port, const zor::PortTimeouts& timeouts) const override;
    bool SetQueueSizes(zor::PortHandle port, uint32_t input, uint32_t output) const override;
    bool SetLowLatency(zor::PortHandle port) const override;
    bool ClearError(zor::PortHandle port, uint32_t* bytesWaiting) const override;
    bool Read(zor::PortHandle port, void* buffer, uint32_t count, uint32_t* got) const override;
    bool Write(zor::PortHandle port, const void* buffer, uint32_t count,
               uint32_t* written) const override;
    bool PurgeOutput(zor::PortHandle port) const override;
    bool Close(zor::PortHandle port) const override;
    bool SetBreak(zor::PortHandle port) const override;
    bool ClearBreak(zor::PortHandle port) const override;
    void Sleep(uint32_t milliseconds) const override;
    uint64_t NowMs() const override { return now_; }
    uint32_t LastError() const override { return lastError_; }

  private:
    struct FailPlan {
        unsigned skip = 0;
        unsigned times = 0;
    };
    struct Chunk {
        std::string bytes;
        bool failure = false;
        uint64_t at = 0;  // when it arrives, by the fake's clock
        bool trickled = false;
    };
    struct Reply {
        std::string bytes;
        uint32_t gapMs = 0;  // 0: all at once
    };
    // Records the call; false when the script makes it fail.
    bool Enter(Op op, const std::string& call) const;
    bool Known(zor::PortHandle port, const std::string& call) const;
    void Result(const std::string& text) const { calls_.back() += "->" + text; }
    // Queues a chunk in the order of arrival.
    void Arrive(Chunk chunk) const;

    // The platform is used through const references; its record changes all the same.
    mutable std::vector<std::string> calls_;
    mutable std::vector<std::string> misuse_;
    mutable std::map<Op, FailPlan> fail_;
    mutable std::map<Op, size_t> counts_;
    mutable std::deque<Chunk> input_;
    mutable std::deque<Reply> replies_;
    mutable uint64_t now_ = 0;
    mutable std::map<zor::PortHandle, std::string> open_;  // handle -> name
    mutable std::map<zor::PortHandle, zor::PortTimeouts> timeouts_;
    mutable zor::PortHandle nextHandle_ = 0x1000;
    mutable zor::PortHandle lastHandle_ = 0;
    mutable zor::LineState appliedLine_;
    mutable std::string written_;
    std::set<std::string> missing_;
    mutable uint32_t lastError_ = 0;
    uint32_t openError_ = 2;
    uint32_t writeLimit_ = ~0u;
    zor::LineState initialLine_;
    zor::PortTimeouts initialTimeouts_;
};

}  // namespace zortest

#endif
