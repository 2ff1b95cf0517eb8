// Helpers shared by the protocol tests: a scripted byte source and frame builders.
#ifndef ZOR_TESTS_PROTOCOL_SUPPORT_H
#define ZOR_TESTS_PROTOCOL_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/frames.h"
#include "protocol/reply.h"
#include "tests/support/recording_host.h"

namespace zortest {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Gives its bytes one per read, then reports silence; counts the reads.
class ScriptedSource final : public zor::ByteSource {
  public:
    explicit ScriptedSource(Bytes bytes) : bytes_(std::move(bytes)) {}
    bool ReadByte(uint8_t* out) override {
        ++reads_;
        if (next_ == bytes_.size()) {
            return false;
        }
        *out = bytes_[next_++];
        return true;
    }
    size_t reads() const { return reads_; }
    size_t consumed() const { return next_; }

  private:
    Bytes bytes_;
    size_t next_ = 0;
    size_t reads_ = 0;
};

// STX, text, its checksum, ETX: the frame a controller sends for a text.
inline Bytes ReplyFrame(const Bytes& text) {
    Bytes frame;
    frame.reserve(text.size() + 3);
    frame.push_back(zor::kStx);
    uint8_t sum = 0;
    for (uint8_t b : text) {
        frame.push_back(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    frame.push_back(sum);
    frame.push_back(zor::kEtx);
    return frame;
}
inline Bytes ReplyFrame(const std::string& text) {
    return ReplyFrame(ToBytes(text));
}

struct Reception {
    zor::ReplyOutcome code;
    Bytes frame;  // as handed on, when code is kReceived
    size_t reads;
};

inline Reception Receive(const Bytes& wire, zor::ReplyKind kind = zor::ReplyKind::kRead) {
    ScriptedSource source(wire);
    uint8_t reply[zor::kReplyBufferSize];
    std::memset(reply, 0xEE, sizeof reply);
    uint16_t length = 0xBEEF;
    const zor::ReplyOutcome code = zor::ReceiveReply(source, kind, reply, &length);
    Reception r{code, {}, source.reads()};
    if (code == zor::ReplyOutcome::kReceived) {
        EXPECT_LE(length, zor::kMaxReplyLength);
        EXPECT_EQ(reply[length], 0) << "frame is followed by a zero byte";
        r.frame.assign(reply, reply + length);
    } else {
        EXPECT_EQ(length, 0xBEEF) << "length is set only for a received frame";
    }
    return r;
}

// Expects exactly these messages at level 8, in order, each with its arguments.
struct Expected {
    std::string format;
    std::vector<std::string> args;
};
inline void ExpectTraceLogs(const std::vector<Expected>& expected) {
    const std::vector<LogEntry> logs = Logs();
    ASSERT_EQ(logs.size(), expected.size()) << ::testing::PrintToString(LogFormats());
    for (size_t i = 0; i < logs.size(); ++i) {
        EXPECT_EQ(logs[i].level, 8) << logs[i].format;
        EXPECT_EQ(logs[i].format, expected[i].format);
        EXPECT_EQ(logs[i].args, expected[i].args) << logs[i].format;
    }
}

// A ValueArea filled with a pattern, to see which bytes decoding wrote.
inline ValueArea Patterned() {
    ValueArea v;
    std::memcpy(v.bytes, "\xA5\x5A\xC3\x3C", 4);
    return v;
}

inline float FloatOf(const ValueArea& v) {
    float f;
    std::memcpy(&f, v.bytes, sizeof f);
    return f;
}
inline uint16_t Unsigned16Of(const ValueArea& v) {
    uint16_t u;
    std::memcpy(&u, v.bytes + 2, sizeof u);
    return u;
}

class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetHost(); }
};

}  // namespace zortest

#endif
