// The controller's side of the serial frames: its own checksum, the replies it sends,
// and the requests a test sends to it. Written apart from the driver's frame code, so
// that the two sides check each other.
#ifndef ZORSIM_FRAMES_H
#define ZORSIM_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorsim {

inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kBang = 0x21;  // "!": the request received was wrong

inline constexpr size_t kReadFrameSize = 6;
inline constexpr size_t kUnsigned16WriteSize = 11;
inline constexpr size_t kFloatWriteSize = 15;
inline constexpr size_t kMaxRequestSize = kFloatWriteSize;
inline constexpr size_t kMaxReplyText = 27;

// Bytes as they travel: std::string holds any byte value, 0x00 included.
using Bytes = std::string;

// Additive 8-bit sum of text, the checksum carried before ETX.
uint8_t Checksum(const char* text, size_t length);
inline uint8_t Checksum(const std::string& text) {
    return Checksum(text.data(), text.size());
}

// STX, text, checksum of text, ETX.
Bytes Frame(const std::string& text);
// The acceptance 02 06 06 03 and the refusal 02 21 21 03.
Bytes AckReply();
Bytes BangReply();

// Requests as the driver sends them, for tests: a read or command of a three-character
// tag, and writes with their value text ("12.500000", "00003").
inline Bytes ReadRequest(const std::string& tag) {
    return Frame(tag);
}
inline Bytes WriteRequest(const std::string& tag, const std::string& valueText) {
    return Frame(tag + valueText);
}

// Value texts of the controller: a number with at most the given decimals and no
// trailing zeros ("12.5", "123.456", "0", "-1.25"), never longer than 27 characters.
std::string FloatText(double value, int decimals);
std::string Unsigned16Text(uint16_t value);

// "02 31 35 31 97 03": for messages and logs.
std::string Hex(const Bytes& bytes);

}  // namespace zorsim

#endif
