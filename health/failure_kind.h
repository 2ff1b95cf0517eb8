// What went wrong with one reading or write, as the host tells it apart: the kinds that
// the line-health figures count, with their names in JSON and CSV and their texts for
// people.
#ifndef ZOR_HEALTH_FAILURE_KIND_H
#define ZOR_HEALTH_FAILURE_KIND_H

#include <cstdint>
#include <string_view>

namespace zorhealth {

enum class FailureKind : uint8_t {
    kNone,             // the transaction succeeded
    kNoReply,          // no first byte within the read timeout
    kBadFirstByte,     // the reply did not begin with STX
    kIncompleteReply,  // a later byte did not come, or no ETX in the longest frame
    kBadChecksum,      // the reply's checksum did not match its text
    kRefused,          // the controller answered "!" (or, to a write, anything but ACK)
    kNotANumber,       // the reply's text is not a number
    kOutOfRange,       // the reply's number does not fit the tag's type
    kNotSent,          // the driver would not build the frame (the detail says why)
    kPortNotOpen,      // the host's connection had no open port
    kPortError,        // the port failed: it could not be drained or read
    kUnexplained,      // a failure result without a message that tells which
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

}  // namespace zorhealth

#endif
