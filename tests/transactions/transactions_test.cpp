// The read and write transactions over a scripted port: attempts, pauses, what is sent,
// what reaches the host.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "entry/slots.h"
#include "tests/serial/fake_serial.h"
#include "tests/support/recording_host.h"
#include "transactions/transactions.h"

namespace {

using zortest::FakeSerial;
using Op = zortest::FakeSerial::Op;

const std::string kRead151 = std::string(
    "\x02"
    "151\x97\x03",
    6);
const std::string kReply12_5 = std::string(
    "\x02"
    "12.5\xC6\x03",
    7);
const std::string kAckReply = std::string("\x02\x06\x06\x03", 4);
const std::string kWrongRequest = std::string("\x02!!\x03", 4);

constexpr const char* kNoFirst = "ZORLW: Failed to read first character from PLC.";
constexpr const char* kReadFailed = "ZORLW: Failed to read reply from PLC,GAS:%s.";
constexpr const char* kWriteFailed = "ZORLW: Failed to read reply from PLC";
constexpr const char* kWriteRefused = "ZORLW : Fail on writing to PLC,GAS:%s.";
constexpr const char* kFlushFailed = "ZORLW:Fail to flush comm port.";

class Transactions : public ::testing::Test {
  protected:
    void SetUp() override {
        zortest::ResetHost();
        fake_ = std::make_unique<FakeSerial>();
        instance_ = InstanceArea{};
        zor::PortHandle port = fake_->Open("COM1");
        instance_.port = port;
        fake_->ClearCalls();
        std::memset(&value_, 0xEE, sizeof value_);
    }

    zor::HostResult Read(const char* address, uint32_t dataType) {
        io_.address = address;
        io_.dataType = dataType;
        io_.value = &value_;
        RequestBlock request{&instance_, ZOR_FN_SINGLE_READ, {}, &io_};
        return zor::SingleRead(*fake_, &request);
    }

    zor::HostResult Write(const char* address, uint32_t kind, ValueArea* value) {
        io_.address = address;
        io_.tagKind = kind;
        io_.dataType = kind == ZOR_KIND_WRITE_FLOAT ? ZOR_TYPE_FLOAT : ZOR_TYPE_UNSIGNED16;
        io_.value = value;
        RequestBlock request{&instance_, ZOR_FN_SINGLE_WRITE, {}, &io_};
        return zor::SingleWrite(*fake_, &request);
    }

    size_t Logged(const char* format) const {
        size_t n = 0;
        for (const auto& e : zortest::Logs()) {
            n += e.format == format;
        }
        return n;
    }

    float ValueFloat() const {
        float f;
        std::memcpy(&f, value_.bytes, 4);
        return f;
    }

    std::unique_ptr<FakeSerial> fake_;
    InstanceArea instance_{};
    IoBlock io_{};
    ValueArea value_{};
};

TEST_F(Transactions, ReadDecodedAtTheFirstAttempt) {
    fake_->QueueReply(kReply12_5);
    EXPECT_EQ(Read("151", ZOR_TYPE_FLOAT), zor::HostResult::kOk);
    EXPECT_EQ(ValueFloat(), 12.5f);
    EXPECT_EQ(fake_->Written(), kRead151);
    std::vector<std::string> calls = {"ClearError->0", "Write(6)->6"};
    calls.insert(calls.end(), kReply12_5.size(), "Read(1)->1");
    EXPECT_EQ(fake_->Calls(), calls);
    EXPECT_EQ(fake_->Count(Op::Sleep), 0u);
    EXPECT_TRUE(zortest::Logs().empty());
}

TEST_F(Transactions, SilentControllerGetsFiveRequestsAndFivePauses) {
    EXPECT_EQ(Read("151", ZOR_TYPE_FLOAT), zor::HostResult::kCommFail);
    EXPECT_EQ(fake_->Written(), kRead151 + kRead151 + kRead151 + kRead151 + kRead151);
    EXPECT_EQ(fake_->Count(Op::Sleep), 5u);
    for (const std::string& call : fake_->Calls()) {
        if (call.rfind("Sleep", 0) == 0) {
            EXPECT_EQ(call, "Sleep(50)");
        }
    }
    auto logs = zortest::Logs();
    ASSERT_EQ(logs.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(logs[i].format, kNoFirst);
        EXPECT_EQ(logs[i].level, ZOR_LOG_TRACE);
    }
    EXPECT_EQ(logs[5].format, kReadFailed);
    EXPECT_EQ(logs[5].level, ZOR_LOG_EVENT);
    EXPECT_EQ(logs[5].args, std::vector<std::string>{"151"});
    EXPECT_EQ(static_cast<uint8_t>(value_.bytes[0]), 0xEE);  // untouched
}

TEST(LineTimeTest, CountsEveryBitOfEveryByte) {
    struct Case {
        LineParams line;
        uint32_t bytes;
        uint32_t ms;
    };
    const Case cases[] = {
        {{50, 8, 0, 0}, 6, 1200},      // 8N1: 10 bits a byte
        {{110, 8, 0, 0}, 15, 1364},    // 1363.6, rounded up
        {{2400, 8, 0, 0}, 6, 25},      //
        {{2400, 7, 2, 2}, 6, 28},      // 7E2: 11 bits a byte, 27.5 ms
        {{9600, 8, 1, 0}, 15, 17},     // 8N1.5: 10.5 bits a byte, 16.4 ms
        {{9600, 0x0108, 0, 1}, 6, 7},  // only the low bytes count
        {{0, 8, 0, 0}, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.baudRate);
        EXPECT_EQ(zor::LineTimeMs(c.line, c.bytes), c.ms);
    }
}

// The first byte's wait counts from when the request has left the port: a first byte that
// is missing at the timeout is waited for the request's line time more, once. A reply in
// time costs no call more than before.
TEST_F(Transactions, MissingFirstByteWaitsTheRequestsLineTimeMore) {
    instance_.settings.line = {2400, 8, 0, 0};
    fake_->QueueReply(kReply12_5);
    EXPECT_EQ(Read("151", ZOR_TYPE_FLOAT), zor::HostResult::kOk);
    EXPECT_EQ(fake_->Count(Op::GetTimeouts), 0u);
    EXPECT_EQ(fake_->Count(Op::SetTimeouts), 0u);

    const size_t readsBefore = fake_->Count(Op::Read);
    fake_->ClearCalls();
    EXPECT_EQ(Read("151", ZOR_TYPE_FLOAT), zor::HostResult::kCommFail);
    size_t longer = 0;
    size_t back = 0;
    for (const std::string& call : fake_->Calls()) {
        longer += call == "SetTimeouts(0,0,25,0,0)";
        back += call == "SetTimeouts(0,0,0,0,0)";
    }
    EXPECT_EQ(longer, 5u);
    EXPECT_EQ(back, 5u);
    EXPECT_EQ(fake_->Count(Op::Read) - readsBefore, 10u);
    EXPECT_EQ(Logged(kNoFirst), 5u);
}

// Replies whose bytes come apart: each byte may take up to T, the rest of the reply 2 T
// and the longest reply's line time after its first byte (31 ms at 9600 baud). When less
// than T is left the next byte's wait is lowered to what is left and put back after it; a
// reply at the line's pace asks the port nothing more than its bytes.
TEST_F(Transactions, TheRestOfAReplyIsBoundedAfterItsFirstByte) {
    const std::string unended = "\x02" + std::string(29, '7');
    struct Case {
        const char* what;
        uint32_t t;
        std::string reply;
        uint32_t gapMs;
        zor::HostResult result;
        std::vector<std::string> timeoutCalls;  // of the first attempt's reception
    };
    const Case cases[] = {
        {"at the line's pace", 100, kReply12_5, 0, zor::HostResult::kOk, {}},
        // 2 x 600 + 31 = 1231 ms: the sixth byte after STX may wait only 481 ms of its 600.
        {"typed slowly, within the bound",
         600,
         kReply12_5,
         150,
         zor::HostResult::kOk,
         {"GetTimeouts", "SetTimeouts(0,0,481,0,616)", "SetTimeouts(0,0,600,0,616)"}},
        // 2 x 100 + 31 = 231 ms: the third byte, due at 270 ms, is waited for until 231.
        {"trickled past the bound",
         100,
         unended,
         90,
         zor::HostResult::kRefused,
         {"GetTimeouts", "SetTimeouts(0,0,51,0,116)", "SetTimeouts(0,0,100,0,116)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        instance_.settings.line = {9600, 8, 0, 0};
        fake_->SetTimeouts(instance_.port,
                           {0, 0, c.t, 0, zor::WriteTimeoutMs(instance_.settings.line, c.t)});
        fake_->ClearCalls();
        for (int i = 0; i < zor::kAttempts; ++i) {
            fake_->QueueTrickle(c.reply, c.gapMs);
        }
        EXPECT_EQ(Read("151", ZOR_TYPE_FLOAT), c.result);
        std::vector<std::string> timeoutCalls;
        for (const std::string& call : fake_->Calls()) {
            if (call.rfind("Sleep", 0) == 0) {
                break;
            }
            if (call.find("Timeouts") != std::string::npos) {
                timeoutCalls.push_back(call);
            }
        }
        EXPECT_EQ(timeoutCalls, c.timeoutCalls);
        EXPECT_LE(fake_->Now(), zor::CallBoundMs(instance_.settings.line, c.t));
        EXPECT_EQ(fake_->TimeoutsOf(instance_.port).readTotalConstant, c.t);
        if (c.result == zor::HostResult::kOk) {
            EXPECT_EQ(fake_->Count(Op::Write), 1u);
            EXPECT_EQ(ValueFloat(), 12.5f);
        } else {
            // Cut short as any reply that stops: the three messages, and another attempt.
            EXPECT_EQ(fake_->Count(Op::Write), 5u);
            EXPECT_EQ(Logged("ZORLW: Failed to read a character from PLC"), 5u);
            EXPECT_EQ(Logged("ZORLW: Could not find end of message!"), 5u);
            EXPECT_EQ(Logged("ZORLW: The read message is %s"), 5u);
            EXPECT_EQ(Logged(kReadFailed), 1u);
        }
    }
}

TEST_F(Transactions, BadFirstBytesAreDrainedAndTheFifthReplyCounts) {
    for (int i = 0; i < 4; ++i) {
        fake_->QueueReply("X" + kReply12_5.substr(1));
    }
    fake_->QueueReply(kReply12_5);
    EXPECT_EQ(Read("151", ZOR_TYPE_FLOAT), zor::HostResult::kOk);
    EXPECT_EQ(ValueFloat(), 12.5f);
    EXPECT_EQ(fake_->Count(Op::Write), 5u);
    EXPECT_EQ(fake_->Count(Op::Sleep), 4u);
    // The rest of each bad reply (6 bytes) was waiting and drained before the next request.
    size_t drains = 0;
    for (const std::string& call : fake_->Calls()) {
        drains += call == "ClearError->6";
    }
    EXPECT_EQ(drains, 4u);
    EXPECT_EQ(Logged("ZORLW: Failed - first character isn't STX."), 4u);
}

struct OneAttempt {
    const char* name;
    std::string reply;
    const char* message;
};

TEST_F(Transactions, RejectedReadRepliesAreNotRetried) {
    const OneAttempt cases[] = {
        {"wrong checksum",
         std::string("\x02"
                     "12.5\xC7\x03",
                     7),
         "ZORLW: Wrong Check sum."},
        {"controller says wrong", kWrongRequest, "ZORLW: Wrong sent message to PLC."},
    };
    for (const OneAttempt& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_->QueueReply(c.reply);
        EXPECT_EQ(Read("151", ZOR_TYPE_FLOAT), zor::HostResult::kRefused);
        EXPECT_EQ(fake_->Count(Op::Write), 1u);
        EXPECT_EQ(Logged(c.message), 1u);
        EXPECT_EQ(Logged(kReadFailed), 0u);
        EXPECT_EQ(static_cast<uint8_t>(value_.bytes[0]), 0xEE);
    }
}

TEST_F(Transactions, WritesSendTheirFrameAndAcceptAnAck) {
    ValueArea v{};
    v.asFloat = 12.5f;
    fake_->QueueReply(std::string("\x02\x06\x99\x03", 4));  // checksum not examined
    EXPECT_EQ(Write("101", ZOR_KIND_WRITE_FLOAT, &v), zor::HostResult::kOk);
    EXPECT_EQ(fake_->Written(), std::string("\x02"
                                            "10112.500000H\x03",
                                            15));

    SetUp();
    v.asUnsigned16.value = 3;
    fake_->QueueReply(kAckReply);
    EXPECT_EQ(Write("106", ZOR_KIND_WRITE_UNSIGNED16, &v), zor::HostResult::kOk);
    EXPECT_EQ(fake_->Written(), std::string("\x02"
                                            "10600003\x8A\x03",
                                            11));
}

TEST_F(Transactions, ACommandSendsSixBytesWhateverTheValue) {
    fake_->QueueReply(kAckReply);
    EXPECT_EQ(Write("107", ZOR_KIND_COMMAND, nullptr), zor::HostResult::kOk);  // value never read
    EXPECT_EQ(fake_->Written(), std::string("\x02"
                                            "107\x98\x03",
                                            6));
}

TEST_F(Transactions, WritesThatAreRefusedSendNothingOrOnce) {
    ValueArea v{};
    // Read-only and unknown kinds, and a value that cannot travel: nothing on the line.
    EXPECT_EQ(Write("151", ZOR_KIND_READ_ONLY, &v), zor::HostResult::kRefused);
    EXPECT_EQ(Logged("ZORLW:Error try to operate SingleWrite() on read GAS: %s"), 1u);
    EXPECT_EQ(Write("101", 0, &v), zor::HostResult::kRefused);
    EXPECT_EQ(Write("101", 5, &v), zor::HostResult::kRefused);
    v.asFloat = 1e9f;
    EXPECT_EQ(Write("101", ZOR_KIND_WRITE_FLOAT, &v), zor::HostResult::kRefused);
    EXPECT_EQ(fake_->Count(Op::Write), 0u);
    for (const auto& e : zortest::Logs()) {
        EXPECT_EQ(e.format.rfind("ZORLW", 0), 0u) << e.format;
    }

    // The controller's "!" is a refusal after one attempt.
    zortest::ClearLogs();
    v.asFloat = 1.0f;
    fake_->QueueReply(kWrongRequest);
    EXPECT_EQ(Write("101", ZOR_KIND_WRITE_FLOAT, &v), zor::HostResult::kRefused);
    EXPECT_EQ(fake_->Count(Op::Write), 1u);
    EXPECT_EQ(Logged(kWriteRefused), 1u);
}

TEST_F(Transactions, WriteWhoseFiveReceptionsBreakReturns1) {
    for (int i = 0; i < 5; ++i) {
        fake_->QueueReply("?");
    }
    ValueArea v{};
    EXPECT_EQ(Write("101", ZOR_KIND_WRITE_FLOAT, &v), zor::HostResult::kRefused);
    EXPECT_EQ(fake_->Count(Op::Write), 5u);
    EXPECT_EQ(Logged(kWriteFailed), 1u);
}

TEST_F(Transactions, FailedDrainSkipsTheWriteButStillWaits) {
    fake_->FailAlways(Op::ClearError);
    fake_->FailAlways(Op::Read);
    EXPECT_EQ(Read("151", ZOR_TYPE_FLOAT), zor::HostResult::kCommFail);
    EXPECT_EQ(fake_->Count(Op::Write), 0u);
    EXPECT_EQ(Logged(kFlushFailed), 5u);
    EXPECT_EQ(Logged(kNoFirst), 5u);
}

// A short write is one whose bound passed: what was not sent is discarded, the attempt
// waits for no reply, and the next one tries again.
TEST_F(Transactions, AWriteThatTimedOutEndsItsAttempt) {
    fake_->LimitWrite(4);
    fake_->QueueReply(kReply12_5);  // an answer to a frame that never went out whole
    EXPECT_EQ(Read("151", ZOR_TYPE_FLOAT), zor::HostResult::kCommFail);
    const std::vector<std::string> first(fake_->Calls().begin(), fake_->Calls().begin() + 4);
    EXPECT_EQ(first, (std::vector<std::string>{"ClearError->0", "Write(6)->4", "PurgeOutput",
                                               "Sleep(50)"}));
    EXPECT_EQ(fake_->Count(Op::Write), 5u);
    EXPECT_EQ(fake_->Count(Op::PurgeOutput), 5u);
    EXPECT_EQ(fake_->Count(Op::Read), 1u);  // the drain's, of the reply: no reception
    const auto logs = zortest::Logs();
    ASSERT_EQ(logs.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(logs[i].format,
                  "ZORLW: Write timed out after %u of %u bytes of the frame, the rest "
                  "discarded.");
        EXPECT_EQ(logs[i].level, ZOR_LOG_TRACE);
        EXPECT_EQ(logs[i].args, (std::vector<std::string>{"4", "6"}));
    }
    EXPECT_EQ(logs[5].format, kReadFailed);
}

TEST_F(Transactions, NoOpenPortFailsWithoutTouchingAnything) {
    fake_->Close(instance_.port);
    fake_->ClearCalls();
    instance_.port = 0;
    EXPECT_EQ(Read("151", ZOR_TYPE_FLOAT), zor::HostResult::kCommFail);
    EXPECT_EQ(Logged(kNoFirst), 5u);
    ValueArea v{};
    EXPECT_EQ(Write("101", ZOR_KIND_WRITE_FLOAT, &v), zor::HostResult::kCommFail);
    EXPECT_EQ(fake_->Count(Op::Write), 0u);
}

TEST_F(Transactions, BlockTransfersAreRefused) {
    RequestBlock request{nullptr, ZOR_FN_BLOCK_READ, {}, nullptr};
    EXPECT_EQ(zor::BlockRead(&request), zor::HostResult::kRefused);
    EXPECT_EQ(zor::BlockWrite(&request), zor::HostResult::kRefused);
    EXPECT_EQ(zortest::LogFormats(),
              (std::vector<std::string>{"ZORLW: ZOR does not support block read.",
                                        "ZORLW: Block Write not supported!"}));
    for (const auto& e : zortest::Logs()) {
        EXPECT_EQ(e.level, ZOR_LOG_EVENT);
    }
}

}  // namespace
