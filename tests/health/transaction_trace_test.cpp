// The failure kinds and attempt counts read from the driver's own messages: the real
// read and write transactions run over a scripted port, and what they logged is handed
// to the trace as the host library's sink would hand it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry/slots.h"
#include "health/transaction_trace.h"
#include "tests/serial/fake_serial.h"
#include "tests/support/recording_host.h"
#include "transactions/transactions.h"

namespace {

using zorhealth::FailureKind;
using zorhealth::TransactionOutcome;
using zorhealth::TransactionTrace;
using zortest::FakeSerial;

// Wraps text as STX, the text, the low byte of the sum of its bytes, and ETX. For "12.5" the sum
// is 49+50+46+53 = 198, so the checksum byte is 0xC6.
std::string Frame(const std::string& text) {
    unsigned sum = 0;
    for (unsigned char c : text) {
        sum += c;
    }
    return "\x02" + text + std::string(1, static_cast<char>(sum & 0xFF)) + "\x03";
}

const std::string kNone = "";  // an attempt that gets no answer

class Trace : public ::testing::Test {
  protected:
    // Runs before each test, and tests with several cases also call it by hand between them. It
    // puts a new fake port and a blank instance in place, so replies or failures scripted for one
    // case do not reach the next.
    void SetUp() override {
        zortest::ResetHost();
        fake_ = std::make_unique<FakeSerial>();
        instance_ = InstanceArea{};
        // Comes after the reset of instance_, which would otherwise wipe the port again.
        instance_.port = fake_->Open("COM1");
    }

    // The replies are handed over in the order given; the tables below list one for each attempt
    // the driver is expected to make.
    void Queue(const std::vector<std::string>& replies) {
        for (const std::string& r : replies) {
            fake_->QueueReply(r);
        }
    }

    // Runs the call and replays its messages into a trace.
    TransactionOutcome Outcome(int32_t result, bool portOpen = true) {
        TransactionTrace trace;
        trace.Begin();
        for (const zortest::LogEntry& e : zortest::Logs()) {
            trace.OnMessage(e.level, e.format.c_str(), e.text.c_str());
        }
        // The outcome does not carry the driver's own return code, so it is kept here for the
        // tests to check beside the failure kind.
        result_ = result;
        return trace.Finish(result, portOpen);
    }

    // Runs one real read against the fake. The blocks live on this stack frame and are used only
    // for the length of the call; the value read is dropped, since these tests look at the
    // messages.
    TransactionOutcome Read(const char* tag, uint32_t dataType) {
        ValueArea value{};
        IoBlock io{};
        io.address = tag;
        io.dataType = dataType;
        io.value = &value;
        RequestBlock request{&instance_, ZOR_FN_SINGLE_READ, {}, &io};
        // The read runs while the arguments are evaluated, so its messages are already logged when
        // Outcome starts to replay them.
        return Outcome(static_cast<int32_t>(zor::SingleRead(*fake_, &request)),
                       instance_.port != 0);
    }

    // The counterpart of Read for a float write. It leaves portOpen at its default of true.
    TransactionOutcome Write(const char* tag, uint32_t kind, float f) {
        ValueArea value{};
        // The value area is raw bytes, so the float's own representation is copied in.
        std::memcpy(value.bytes, &f, sizeof f);
        IoBlock io{};
        io.address = tag;
        io.tagKind = kind;
        io.dataType = ZOR_TYPE_FLOAT;
        io.value = &value;
        RequestBlock request{&instance_, ZOR_FN_SINGLE_WRITE, {}, &io};
        return Outcome(static_cast<int32_t>(zor::SingleWrite(*fake_, &request)));
    }

    std::unique_ptr<FakeSerial> fake_;
    InstanceArea instance_{};
    // The tests expect 0, 1 or 2, so -1 cannot pass for the result of a call that was not made.
    int32_t result_ = -1;
};

// Silence, a wrong first byte and a missing end are tried again, up to five attempts. A complete
// frame ends the call at once, even when its checksum or its content is bad, hence the single
// attempt in those rows.
TEST_F(Trace, ReadsAreClassifiedFromTheDriversMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        uint32_t dataType;
        int32_t result;
        FailureKind kind;
        int attempts;
        int lost;  // attempts that got nothing back
    };
    const std::string ok = Frame("12.5");
    // The right checksum for "12.5" is 0xC6, not 0x01. The literal is split because a hex escape
    // takes in every hex digit after it: "\x0212" would not be STX followed by "12".
    const std::string badSum =
        "\x02"
        "12.5\x01\x03";
    // The last attempt decides the kind and the result. Four "x" and then silence give kNoReply,
    // result 2 and one lost attempt; five wrong bytes give kBadFirstByte, result 1 and none lost.
    // In the u16 row the text is a good number, but 70000 is above 65535.
    const Case cases[] = {
        {"answered at once", {ok}, ZOR_TYPE_FLOAT, 0, FailureKind::kNone, 1, 0},
        {"answered at the third", {kNone, "x", ok}, ZOR_TYPE_FLOAT, 0, FailureKind::kNone, 3, 1},
        {"silent",
         {kNone, kNone, kNone, kNone, kNone},
         ZOR_TYPE_FLOAT,
         2,
         FailureKind::kNoReply,
         5,
         5},
        {"noise then silence",
         {"x", "x", "x", "x", kNone},
         ZOR_TYPE_FLOAT,
         2,
         FailureKind::kNoReply,
         5,
         1},
        {"never STX",
         {"x", "x", "x", "x", "?"},
         ZOR_TYPE_FLOAT,
         1,
         FailureKind::kBadFirstByte,
         5,
         0},
        {"no end",
         {"\x02"
          "12",
          "\x02"
          "12",
          "\x02"
          "1",
          "\x02"
          "1",
          "\x02"
          "12.5"},
         ZOR_TYPE_FLOAT,
         1,
         FailureKind::kIncompleteReply,
         5,
         0},
        {"bad checksum", {badSum}, ZOR_TYPE_FLOAT, 1, FailureKind::kBadChecksum, 1, 0},
        {"bang", {"\x02!!\x03"}, ZOR_TYPE_FLOAT, 1, FailureKind::kRefused, 1, 0},
        {"not a number", {Frame("AB<C")}, ZOR_TYPE_FLOAT, 1, FailureKind::kNotANumber, 1, 0},
        {"too big for u16",
         {Frame("70000")},
         ZOR_TYPE_UNSIGNED16,
         1,
         FailureKind::kOutOfRange,
         1,
         0},
        {"unknown data type", {ok}, 7, 1, FailureKind::kUnexplained, 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Outcome replays the whole log, so messages left from the row before would be counted as
        // attempts of this one.
        SetUp();
        Queue(k.replies);
        const TransactionOutcome o = Read("151", k.dataType);
        EXPECT_EQ(result_, k.result);
        EXPECT_EQ(o.failure, k.kind);
        EXPECT_EQ(o.attempts, k.attempts);
        EXPECT_EQ(o.lost, k.lost);
    }
}

TEST_F(Trace, TheDetailIsTheDriversReasonWithTheLineBytesAsSent) {
    // The frame and its checksum are good, so the read gets as far as parsing the text. The markup
    // and the control byte must come out in the detail unescaped.
    Queue({Frame("<b>\x01")});
    TransactionOutcome o = Read("151", ZOR_TYPE_FLOAT);
    EXPECT_EQ(o.failure, FailureKind::kNotANumber);
    EXPECT_EQ(o.detail, "ZORLW: Reply text is not a number: <b>\x01");

    SetUp();
    // Five replies without ETX use up the attempts. Only the fifth has the extra \x01, which shows
    // that the detail comes from the last attempt.
    Queue(
        {"\x02"
         "9",
         "\x02"
         "9",
         "\x02"
         "9",
         "\x02"
         "9",
         "\x02"
         "9\x01"});
    o = Read("151", ZOR_TYPE_FLOAT);
    EXPECT_EQ(o.failure, FailureKind::kIncompleteReply);
    EXPECT_EQ(o.detail,
              "ZORLW: The read message is \x02"
              "9\x01");
}

TEST_F(Trace, APortThatCannotBeDrainedIsAPortFaultNotASilentController) {
    fake_->FailAlways(FakeSerial::Op::ClearError);
    fake_->FailAlways(FakeSerial::Op::Read);
    TransactionOutcome o = Read("151", ZOR_TYPE_FLOAT);
    // Silence gives 2 as well, so the return code alone cannot tell a failed port from a quiet
    // controller.
    EXPECT_EQ(result_, 2);
    EXPECT_EQ(o.failure, FailureKind::kPortError);
    EXPECT_EQ(o.attempts, 5);
    EXPECT_EQ(o.lost, 0) << "the port failed: no request is the line's or the controller's loss";
    EXPECT_EQ(o.detail, "ZORLW:Fail to flush comm port.");

    // Attempts that send no whole frame and wait for no reply: a line that keeps talking
    // through every drain, a port that takes no more of the frame.
    struct Abandoned {
        const char* detail;
        void (*script)(FakeSerial&);
    };
    // The request for "151" is STX, three characters, a checksum and ETX, six bytes in all, so a
    // limit of 4 produces the "4 of 6" in the second text.
    for (const Abandoned& k : {
             Abandoned{"Input kept arriving past the drain's limit",
                       [](FakeSerial& f) { f.AddInput(40000); }},
             Abandoned{"Write timed out after 4 of 6 bytes",
                       [](FakeSerial& f) { f.LimitWrite(4); }},
         }) {
        SCOPED_TRACE(k.detail);
        SetUp();
        // Has to follow SetUp, which replaces the fake: a script run before it would act on the
        // discarded one.
        k.script(*fake_);
        o = Read("151", ZOR_TYPE_FLOAT);
        EXPECT_EQ(result_, 2);
        EXPECT_EQ(o.failure, FailureKind::kPortError);
        EXPECT_EQ(o.attempts, 5);
        EXPECT_NE(o.detail.find(k.detail), std::string::npos) << o.detail;
    }

    SetUp();
    // With a zero port Read passes portOpen as false to the trace. The result is 2 once more, and
    // the kind tells this case from the port errors above.
    instance_.port = 0;  // the host's connection has no port
    o = Read("151", ZOR_TYPE_FLOAT);
    EXPECT_EQ(result_, 2);
    EXPECT_EQ(o.failure, FailureKind::kPortNotOpen);
}

TEST_F(Trace, WritesTellARefusalFromAFrameTheDriverWouldNotSend) {
    Queue({Frame("\x06")});
    EXPECT_EQ(Write("101", ZOR_KIND_WRITE_FLOAT, 12.5f).failure, FailureKind::kNone);

    SetUp();
    // The second "!" is the checksum of the first: a single 0x21 sums to itself, so this is the
    // same frame as Frame("!").
    Queue({"\x02!!\x03"});
    TransactionOutcome o = Write("101", ZOR_KIND_WRITE_FLOAT, 12.5f);
    EXPECT_EQ(o.failure, FailureKind::kRefused);
    EXPECT_EQ(o.attempts, 1);

    struct Case {
        const char* tag;
        uint32_t kind;
        float value;
        const char* reason;
    };
    // Each of these is turned down before a byte goes out: a value too large for the frame, a
    // read-only tag, and a kind that is not writable.
    for (const Case& k : {Case{"101", ZOR_KIND_WRITE_FLOAT, 1e12f, "does not fit"},
                          Case{"151", ZOR_KIND_READ_ONLY, 1.0f, "on read GAS: 151"},
                          Case{"101", 9, 1.0f, "no writable tag kind (9)"}}) {
        SCOPED_TRACE(k.reason);
        SetUp();
        o = Write(k.tag, k.kind, k.value);
        EXPECT_EQ(result_, 1);
        EXPECT_EQ(o.failure, FailureKind::kNotSent);
        // A refused write also fails, but after one attempt; zero attempts mean that the
        // controller was never asked.
        EXPECT_EQ(o.attempts, 0);
        EXPECT_NE(o.detail.find(k.reason), std::string::npos) << o.detail;
    }
}

// Registers and topics carry a failure by its number and its name: neither may move.
TEST(FailureKinds, KeepTheirNumbersAndNames) {
    // The position in this list is the number: "none" is 0, "refused" is 5 and "unexplained" is
    // 11.
    const std::vector<std::string> names = {
        "none",         "no_reply",      "bad_first_byte", "incomplete_reply",
        "bad_checksum", "refused",       "not_a_number",   "out_of_range",
        "not_sent",     "port_not_open", "port_error",     "unexplained"};
    // Fatal, because the loop below indexes names up to kFailureKinds and would run past the end
    // of a shorter list.
    ASSERT_EQ(names.size(), static_cast<size_t>(zorhealth::kFailureKinds));
    for (int n = 0; n < zorhealth::kFailureKinds; ++n) {
        FailureKind kind = FailureKind::kNone;
        ASSERT_TRUE(zorhealth::ParseFailureName(names[n], &kind)) << names[n];
        EXPECT_EQ(zorhealth::FailureNumber(kind), n) << names[n];
    }
}

// A message whose text mimics another's format is not taken for it: only formats count.
TEST(TraceMatching, MatchesTheFormatNotTheText) {
    TransactionTrace trace;
    trace.Begin();
    // The format says "not a number" while its argument is the text of the checksum message; the
    // format has to win.
    trace.OnMessage(8, "ZORLW: Reply text is not a number: %s", "ZORLW: Wrong Check sum.");
    // Here the format is a bare "%s", so the familiar text must change neither the kind nor the
    // number of attempts.
    trace.OnMessage(8, "%s", "ZORLW: Failed to read first character from PLC.");
    const TransactionOutcome o = trace.Finish(1, true);
    EXPECT_EQ(o.failure, FailureKind::kNotANumber);
    EXPECT_EQ(o.attempts, 1);
}

}  // namespace
