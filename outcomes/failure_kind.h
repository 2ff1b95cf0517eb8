// What went wrong with one reading or write, as the host tells it apart: the kinds that
// the line-health figures count, with their names in JSON and CSV and their texts for
// people.
//
// Each kind's number is fixed: registers and topics that publish a reading's failure
// carry it, so a number is never reused or moved, and a new kind takes the next one.
#ifndef ZOR_OUTCOMES_FAILURE_KIND_H
#define ZOR_OUTCOMES_FAILURE_KIND_H

#include <cstdint>
#include <string_view>

namespace zorhealth {

enum class FailureKind : uint8_t {
    kNone = 0,             // the transaction succeeded
    kNoReply = 1,          // no first byte within the read timeout
    kBadFirstByte = 2,     // the reply did not begin with STX
    kIncompleteReply = 3,  // a later byte did not come, or no ETX in the longest frame
    kBadChecksum = 4,      // the reply's checksum did not match its text
    kRefused = 5,          // the controller answered "!" (or, to a write, anything but ACK)
    kNotANumber = 6,       // the reply's text is not a number
    kOutOfRange = 7,       // the reply's number does not fit the tag's type
    kNotSent = 8,          // the driver would not build the frame (the detail says why)
    kPortNotOpen = 9,      // the host's connection had no open port
    kPortError = 10,       // the port failed: it could not be drained, written or read
    kUnexplained = 11,     // a failure result without a message that tells which
};

inline constexpr int kFailureKinds = 12;

// "no_reply": the name in JSON and CSV.
const char* FailureName(FailureKind kind);
// "no reply": the text for people.
const char* FailureText(FailureKind kind);
// The kind of a name; false for an unknown name.
bool ParseFailureName(std::string_view name, FailureKind* kind);
// True when the controller's reply arrived, so that the call's time is an answer time.
bool Answered(FailureKind kind);
// The kind's fixed number (see above).
constexpr int FailureNumber(FailureKind kind) {
    return static_cast<int>(kind);
}

}  // namespace zorhealth

#endif
