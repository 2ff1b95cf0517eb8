// Faults the simulated controller can put on its replies, and how each one turns a
// correct reply into the bytes and pauses that go on the line.
#ifndef ZORSIM_FAULTS_H
#define ZORSIM_FAULTS_H

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "sim/frames.h"
#include "sim/random.h"

namespace zorsim {

enum class Fault : uint8_t {
    kNone,            // the correct reply
    kSilence,         // no reply at all: the request is lost and the model never sees it
    kNoise,           // 1 to 4 bytes other than STX, then the correct reply
    kWrongFirstByte,  // the STX replaced by another byte
    kTruncated,       // the reply stops mid-frame: at least STX, at most all but the last 2
    kNoEtx,           // everything but the ETX
    kBadChecksum,     // the checksum byte changed (never into 00, STX or ETX)
    kBang,            // 02 21 21 03 in place of the reply: the request is not applied
    kLate,            // the correct reply after the late delay
    kPieces,          // the correct reply in 2 to 4 pieces, a piece gap between them
    kVanish,          // no reply; the device goes away for the vanish time, then comes back
    kCorruptByte,     // one byte of the reply, any position, changed into another value
};

inline constexpr size_t kFaultKinds = 12;

// "none", "silence", "noise", "wrong-first-byte", "truncated", "no-etx", "bad-checksum",
// "bang", "late", "pieces", "vanish", "corrupt-byte".
const char* FaultName(Fault fault);
// Accepts the names above; false for anything else.
bool ParseFault(const std::string& name, Fault* fault);
inline size_t FaultIndex(Fault fault) {
    return static_cast<size_t>(fault);
}

// True for the faults that lose the request on its way in, so that a write or command
// is not applied: silence, "!" and vanish. The others damage the reply on its way out.
bool LosesRequest(Fault fault);

// The bytes of one reply as they go on the line.
struct WirePlan {
    Bytes bytes;                       // everything to send, in order
    std::vector<size_t> pauses;        // offsets in bytes before which a piece gap falls
    std::chrono::nanoseconds delay{};  // extra wait before the first byte
    bool vanish = false;
};

struct FaultSettings {
    std::chrono::nanoseconds lateDelay = std::chrono::milliseconds(1500);
    std::chrono::nanoseconds pieceGap = std::chrono::milliseconds(20);
    // Whether a corrupted byte may become ETX or 00. The driver ends a frame at either,
    // so such a corruption can pass its checks (text "55": 02 35 35 03 03): false keeps
    // corrupt-byte to the corruptions a checksum is able to catch.
    bool corruptMayEndFrame = true;
};

// What the fault makes of the correct reply. random supplies the fault's details
// (which bytes, where it breaks), so that a seed repeats them.
WirePlan PlanReply(Fault fault, const Bytes& reply, Random& random, const FaultSettings& settings);

}  // namespace zorsim

#endif
