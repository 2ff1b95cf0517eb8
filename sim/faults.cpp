/*
 * Translates faults to and from their names and turns a correct reply into a WirePlan describing
 * what goes on the line. PlanReply starts from a copy of the reply and lets the chosen fault alter
 * it. Each choice comes from the caller's Random, so the number and order of draws decide what a
 * seed reproduces. Nothing is sent or delayed here.
 */
#include "sim/faults.h"

#include <algorithm>

namespace zorsim {

namespace {

// Indexed by the value of Fault, so the order must be that of the enum: a name out of place would
// make ParseFault select another fault.
constexpr const char* kNames[kFaultKinds] = {
    "none",         "silence", "noise", "wrong-first-byte", "truncated", "no-etx",
    "bad-checksum", "bang",    "late",  "pieces",           "vanish",    "corrupt-byte",
};

char AnyByteBut(Random& random, uint8_t avoid) {
    uint8_t b = static_cast<uint8_t>(random.Between(0, 254));
    // With avoid 0x02, a draw of 1 stays 1, 2 becomes 3 and 254 becomes 255.
    if (b >= avoid) {
        ++b;  // 255 values, every one but avoid, equally likely
    }
    return static_cast<char>(b);
}

}  // namespace

const char* FaultName(Fault fault) {
    size_t i = FaultIndex(fault);
    return i < kFaultKinds ? kNames[i] : "?";
}

bool ParseFault(const std::string& name, Fault* fault) {
    for (size_t i = 0; i < kFaultKinds; ++i) {
        if (name == kNames[i]) {
            *fault = static_cast<Fault>(i);
            return true;
        }
    }
    return false;
}

bool LosesRequest(Fault fault) {
    return fault == Fault::kSilence || fault == Fault::kBang || fault == Fault::kVanish;
}

WirePlan PlanReply(Fault fault, const Bytes& reply, Random& random, const FaultSettings& settings) {
    WirePlan plan;
    plan.bytes = reply;
    const size_t n = reply.size();
    switch (fault) {
        case Fault::kNone:
            break;
        case Fault::kSilence:
            plan.bytes.clear();
            break;
        case Fault::kVanish:
            plan.bytes.clear();
            plan.vanish = true;
            break;
        case Fault::kNoise: {
            Bytes noise;
            uint32_t count = random.Between(1, 4);
            for (uint32_t i = 0; i < count; ++i) {
                noise.push_back(AnyByteBut(random, kStx));
            }
            plan.bytes = noise + reply;
            break;
        }
        case Fault::kWrongFirstByte:
            plan.bytes[0] = AnyByteBut(random, kStx);
            break;
        case Fault::kTruncated:
            // Needs a reply of at least 3 bytes. For the 4-byte acceptance the bounds are 1 and 2,
            // so the checksum and ETX are always lost.
            plan.bytes.resize(random.Between(1, static_cast<uint32_t>(n - 2)));
            break;
        case Fault::kNoEtx:
            plan.bytes.resize(n - 1);
            break;
        case Fault::kBadChecksum: {
            // A checksum turned into a control byte would be a framing fault instead.
            char& sum = plan.bytes[n - 2];
            // Kept apart because sum refers into the plan and changes with each draw; a redraw
            // must still avoid the first value.
            char original = sum;
            do {
                sum = AnyByteBut(random, static_cast<uint8_t>(original));
            } while (sum == 0x00 || sum == static_cast<char>(kStx) ||
                     sum == static_cast<char>(kEtx));
            break;
        }
        case Fault::kBang:
            plan.bytes = BangReply();
            break;
        case Fault::kLate:
            plan.delay = settings.lateDelay;
            break;
        case Fault::kPieces: {
            // Distinct cuts can only fall at offsets 1 to n - 1. Capping the pieces at n means at
            // most n - 1 cuts are wanted, so the loop below can end.
            uint32_t pieces = std::min<uint32_t>(random.Between(2, 4), static_cast<uint32_t>(n));
            while (plan.pauses.size() + 1 < pieces) {
                size_t at = random.Between(1, static_cast<uint32_t>(n - 1));
                if (std::find(plan.pauses.begin(), plan.pauses.end(), at) == plan.pauses.end()) {
                    plan.pauses.push_back(at);
                }
            }
            std::sort(plan.pauses.begin(), plan.pauses.end());
            break;
        }
        case Fault::kCorruptByte: {
            size_t at = random.Between(0, static_cast<uint32_t>(n - 1));
            char& b = plan.bytes[at];
            do {
                // Avoids the byte of the untouched reply, not the last draw, so no redraw can
                // restore the correct value.
                b = AnyByteBut(random, static_cast<uint8_t>(reply[at]));
            } while (!settings.corruptMayEndFrame && (b == 0x00 || b == static_cast<char>(kEtx)));
            break;
        }
    }
    return plan;
}

}  // namespace zorsim
