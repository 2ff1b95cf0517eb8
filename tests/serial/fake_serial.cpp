/*
 * Plays a serial device from a script, on a clock that moves without real time passing. A call
 * first goes through Enter, which records it and applies planned failures; calls that take a
 * handle then go through Known, which rejects one that is not open, before they touch the fake's
 * state. Pending input lies in input_, sorted by arrival time, and Read, Write and Sleep move the
 * clock now_ on. A successful Write turns the next queued reply into input, so a reply has to be
 * queued before the request it answers.
 */
#include "tests/serial/fake_serial.h"

#include <cstring>
#include <iterator>

namespace zortest {

using zor::LineState;
using zor::PortHandle;
using zor::PortTimeouts;

// Starts with handshakes, flow control and character replacement switched on, so a field that the
// code under test forgets to overwrite shows up in AppliedLineState.
FakeSerial::FakeSerial() {
    initialLine_.baudRate = 19200;
    initialLine_.byteSize = 7;
    initialLine_.parity = 2;
    initialLine_.stopBits = 2;
    initialLine_.dtrControl = zor::kDtrHandshake;
    initialLine_.rtsControl = zor::kRtsToggle;
    initialLine_.outxCtsFlow = true;
    initialLine_.outxDsrFlow = true;
    initialLine_.dsrSensitivity = true;
    initialLine_.outX = true;
    initialLine_.inX = true;
    initialLine_.errorCharEnabled = true;
    initialLine_.discardNull = true;
    initialLine_.abortOnError = true;
    initialLine_.errorChar = '?';
}

void FakeSerial::SetMissing(const std::string& name) {
    missing_.insert(name);
}

// A new plan replaces what is left of the old one for the same call. Fail(op, 2, 1) lets one call
// pass, fails the next two and lets the fourth pass.
void FakeSerial::Fail(Op op, unsigned times, unsigned skip) {
    fail_[op] = FailPlan{skip, times};
}

void FakeSerial::AddInput(const std::string& bytes) {
    Arrive(Chunk{bytes, false, now_});
}

void FakeSerial::AddReadFailure() {
    Arrive(Chunk{"", true, now_});
}

void FakeSerial::Arrive(Chunk chunk) const {
    auto at = input_.end();
    // Stepping back over strictly later chunks keeps chunks of equal time in the order they were
    // queued: with 0, 10 and 20 present, a new 10 goes just before the 20.
    while (at != input_.begin() && std::prev(at)->at > chunk.at) {
        --at;
    }
    input_.insert(at, std::move(chunk));
}

// Failed calls count too, and ClearCalls does not reset the counts.
size_t FakeSerial::Count(Op op) const {
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
}

// Close leaves the entry in place, so the timeouts of a closed handle can still be read.
PortTimeouts FakeSerial::TimeoutsOf(PortHandle port) const {
    auto it = timeouts_.find(port);
    return it == timeouts_.end() ? PortTimeouts{} : it->second;
}

bool FakeSerial::Enter(Op op, const std::string& call) const {
    calls_.push_back(call);
    ++counts_[op];
    auto it = fail_.find(op);
    if (it == fail_.end()) {
        return true;
    }
    FailPlan& plan = it->second;
    if (plan.skip > 0) {
        --plan.skip;
        return true;
    }
    if (plan.times == 0) {
        return true;
    }
    // The value FailAlways passes is not counted down, so that plan never runs out.
    if (plan.times != ~0u) {
        --plan.times;
    }
    Result("fail");
    return false;
}

// Runs after Enter, since Result appends to the latest recorded call. A call that the script
// already failed does not get here and is not noted as misuse.
bool FakeSerial::Known(PortHandle port, const std::string& call) const {
    if (open_.count(port) != 0) {
        return true;
    }
    misuse_.push_back(call);
    Result("fail");
    return false;
}

PortHandle FakeSerial::Open(const char* name) const {
    const std::string n = name;
    // Set before the outcome is known, so that a scripted failure, a missing name and a busy name
    // all leave this error; success clears it below.
    lastError_ = openError_;
    if (!Enter(Op::Open, "Open(" + n + ")")) {
        return zor::kInvalidPort;
    }
    bool busy = false;
    for (const auto& [handle, openName] : open_) {
        busy = busy || (openName == n && n != "NUL");
    }
    if (missing_.count(n) != 0 || busy) {
        Result("fail");
        return zor::kInvalidPort;
    }
    lastError_ = 0;
    const PortHandle port = nextHandle_;
    // Handles are not reused: 0x1000 is followed by 0x1004, so a stale handle stays unknown after
    // a new open.
    nextHandle_ += 4;
    open_[port] = n;
    timeouts_[port] = initialTimeouts_;
    lastHandle_ = port;
    return port;
}

bool FakeSerial::GetLineState(PortHandle port, LineState* state) const {
    if (!Enter(Op::GetLineState, "GetLineState") || !Known(port, "GetLineState")) {
        return false;
    }
    *state = initialLine_;
    for (size_t i = 0; i < sizeof state->platform; ++i) {
        state->platform[i] = PlatformByte(i);
    }
    return true;
}

bool FakeSerial::SetLineState(PortHandle port, const LineState& state) const {
    if (!Enter(Op::SetLineState, "SetLineState") || !Known(port, "SetLineState")) {
        return false;
    }
    appliedLine_ = state;
    return true;
}

bool FakeSerial::GetTimeouts(PortHandle port, PortTimeouts* timeouts) const {
    if (!Enter(Op::GetTimeouts, "GetTimeouts") || !Known(port, "GetTimeouts")) {
        return false;
    }
    *timeouts = timeouts_[port];
    return true;
}

bool FakeSerial::SetTimeouts(PortHandle port, const PortTimeouts& t) const {
    const std::string call =
        "SetTimeouts(" + std::to_string(t.readInterval) + "," +
        std::to_string(t.readTotalMultiplier) + "," + std::to_string(t.readTotalConstant) + "," +
        std::to_string(t.writeTotalMultiplier) + "," + std::to_string(t.writeTotalConstant) + ")";
    if (!Enter(Op::SetTimeouts, call) || !Known(port, call)) {
        return false;
    }
    timeouts_[port] = t;
    return true;
}

bool FakeSerial::SetQueueSizes(PortHandle port, uint32_t input, uint32_t output) const {
    const std::string call =
        "SetQueueSizes(" + std::to_string(input) + "," + std::to_string(output) + ")";
    return Enter(Op::SetQueueSizes, call) && Known(port, call);
}

bool FakeSerial::SetLowLatency(PortHandle port) const {
    return Enter(Op::SetLowLatency, "SetLowLatency") && Known(port, "SetLowLatency");
}

bool FakeSerial::ClearError(PortHandle port, uint32_t* bytesWaiting) const {
    if (!Enter(Op::ClearError, "ClearError") || !Known(port, "ClearError")) {
        return false;
    }
    uint32_t waiting = 0;
    for (const Chunk& c : input_) {
        // Stopping here is enough because the queue is sorted by arrival. Bytes behind a pending
        // failure are not counted either.
        if (c.failure || c.at > now_) {
            break;
        }
        waiting += static_cast<uint32_t>(c.bytes.size());
    }
    *bytesWaiting = waiting;
    Result(std::to_string(waiting));
    return true;
}

bool FakeSerial::Read(PortHandle port, void* buffer, uint32_t count, uint32_t* got) const {
    *got = 0;
    const std::string call = "Read(" + std::to_string(count) + ")";
    if (!Enter(Op::Read, call) || !Known(port, call)) {
        return false;
    }
    // Each read takes from one chunk at most, one that arrives within the read timeout (a
    // total of 0 waits for it). A read that ends short of its count took the whole timeout.
    const uint32_t timeout = timeouts_[port].readTotalConstant;
    const uint64_t deadline = now_ + timeout;
    if (!input_.empty() && (timeout == 0 || input_.front().at <= deadline)) {
        Chunk& chunk = input_.front();
        // The clock jumps ahead to a chunk still on its way but does not go back for one that
        // arrived earlier.
        now_ = chunk.at > now_ ? chunk.at : now_;
        if (chunk.failure) {
            // The failure is used up by this read, so the next one goes on with the chunk behind
            // it.
            input_.pop_front();
            Result("fail");
            return false;
        }
        const size_t n = chunk.bytes.size() < count ? chunk.bytes.size() : count;
        std::memcpy(buffer, chunk.bytes.data(), n);
        // The rest stays at the front: a chunk of 700 bytes read 512 at a time gives 512, then
        // 188.
        chunk.bytes.erase(0, n);
        if (chunk.bytes.empty()) {
            input_.pop_front();
        }
        *got = static_cast<uint32_t>(n);
    }
    // With the clock at 0, a timeout of 1000 and 3 bytes due at 20, a read of 8 returns 3 and
    // leaves the clock at 1000; a read of 3 leaves it at 20.
    if (*got < count && timeout != 0) {
        now_ = deadline > now_ ? deadline : now_;
    }
    Result(std::to_string(*got));
    return true;
}

bool FakeSerial::Write(PortHandle port, const void* buffer, uint32_t count,
                       uint32_t* written) const {
    *written = 0;
    const std::string call = "Write(" + std::to_string(count) + ")";
    if (!Enter(Op::Write, call) || !Known(port, call)) {
        return false;
    }
    const uint32_t n = count < writeLimit_ ? count : writeLimit_;
    written_.append(static_cast<const char*>(buffer), n);
    *written = n;
    Result(std::to_string(n));
    if (n < count) {
        now_ += timeouts_[port].writeTotalConstant;  // the write bound passed
    }
    // Has to follow the clock step above, so that bytes due during a short write count as arrived,
    // and precede the new reply, whose later bytes it would otherwise drop.
    std::erase_if(input_, [this](const Chunk& c) { return c.trickled && c.at > now_; });
    if (!replies_.empty()) {
        const Reply reply = replies_.front();
        replies_.pop_front();
        if (reply.gapMs == 0) {
            // An empty reply is still taken off the queue, but an empty chunk would use up a read
            // for nothing.
            if (!reply.bytes.empty()) {
                Arrive(Chunk{reply.bytes, false, now_});
            }
        } else {
            for (size_t i = 0; i < reply.bytes.size(); ++i) {
                // With a gap of 50, the bytes arrive 0, 50 and 100 ms after the write.
                Arrive(Chunk{reply.bytes.substr(i, 1), false, now_ + i * reply.gapMs, true});
            }
        }
    }
    return true;
}

bool FakeSerial::PurgeOutput(PortHandle port) const {
    return Enter(Op::PurgeOutput, "PurgeOutput") && Known(port, "PurgeOutput");
}

bool FakeSerial::Close(PortHandle port) const {
    if (!Enter(Op::Close, "Close") || !Known(port, "Close")) {
        return false;
    }
    open_.erase(port);
    return true;
}

bool FakeSerial::SetBreak(PortHandle port) const {
    return Enter(Op::SetBreak, "SetBreak") && Known(port, "SetBreak");
}

bool FakeSerial::ClearBreak(PortHandle port) const {
    return Enter(Op::ClearBreak, "ClearBreak") && Known(port, "ClearBreak");
}

void FakeSerial::Sleep(uint32_t milliseconds) const {
    // There is no result to return, so a planned failure shows in the record alone and the time
    // passes all the same.
    Enter(Op::Sleep, "Sleep(" + std::to_string(milliseconds) + ")");
    now_ += milliseconds;
}

}  // namespace zortest
