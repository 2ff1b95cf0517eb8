// The serial layer's algorithms on the scripted platform: exact call sequences, every
// failure path, and the state each leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "serial/port.h"
#include "tests/serial/fake_serial.h"

namespace {

using zor::LineState;
using zor::PortHandle;
using zortest::FakeSerial;
using Calls = std::vector<std::string>;

// The fields run baud rate, data bits, stop bits, parity. This is 9600 baud with 8 data bits, stop
// code 0 (one stop bit) and no parity.
constexpr LineParams k9600{9600, 8, 0, 0};

// A port opened on the fake with the calls of the open forgotten.
PortHandle OpenQuietly(FakeSerial& fake, const char* name = "COM1") {
    // The check is an EXPECT because a function that returns a value cannot use ASSERT. A failed
    // open is therefore reported, and the caller goes on with whatever handle it got. The line
    // flags value 8 chooses neither DTR nor RTS, so both stay disabled.
    PortHandle port = 0;
    EXPECT_EQ(zor::PortOpen(fake, name, k9600, 8, &port), zor::PortResult::kOk);
    // Tests compare whole call lists, so the six calls of the open have to go, or every expected
    // list would need to begin with them.
    fake.ClearCalls();
    return port;
}

TEST(PortOpenTest, ConfiguresTheDeviceInOrder) {
    FakeSerial fake;
    PortHandle port = 0;
    EXPECT_EQ(zor::PortOpen(fake, "COM1", k9600, 8, &port), zor::PortResult::kOk);
    EXPECT_EQ(port, fake.LastHandle());
    EXPECT_TRUE(fake.IsOpen(port));
    // Timeouts are set before the line state is applied.
    // Every write is bounded: 15 bytes at 9600 baud (16 ms) plus the 1 s read timeout.
    EXPECT_EQ(fake.Calls(), (Calls{"Open(COM1)", "GetLineState", "SetTimeouts(0,0,1000,0,1016)",
                                   "SetLineState", "SetLowLatency", "SetQueueSizes(1200,1200)"}));
    EXPECT_EQ(fake.TimeoutsOf(port).readTotalConstant, 1000u);
}

// The open reads the state, changes it and writes it back. Since the fake starts with every flag
// set, a false below proves that the open cleared that member and did not merely find it clear.
TEST(PortOpenTest, SetsEveryTouchedMemberAndLeavesTheRestAsRead) {
    FakeSerial fake;  // its device reads back with every flag set and odd framing
    PortHandle port = 0;
    // The low byte of each 16-bit field counts: 0x0107 gives 7 data bits, 0x0100 gives stop code 0
    // and 0x0302 gives parity 2.
    const LineParams line{9600, 0x0107, 0x0100, 0x0302};  // high bytes carry nothing
    ASSERT_EQ(zor::PortOpen(fake, "COM2", line, 8, &port), zor::PortResult::kOk);
    const LineState& s = fake.AppliedLineState();
    EXPECT_EQ(s.baudRate, 9600u);
    EXPECT_EQ(s.byteSize, 7);
    EXPECT_EQ(s.stopBits, 0);
    EXPECT_EQ(s.parity, 2);
    EXPECT_TRUE(s.binary);
    EXPECT_TRUE(s.parityCheck);
    EXPECT_FALSE(s.outxCtsFlow);
    EXPECT_FALSE(s.outxDsrFlow);
    EXPECT_EQ(s.dtrControl, zor::kDtrDisable);
    EXPECT_FALSE(s.dsrSensitivity);
    EXPECT_FALSE(s.outX);
    EXPECT_FALSE(s.inX);
    EXPECT_FALSE(s.errorCharEnabled);
    EXPECT_FALSE(s.discardNull);
    EXPECT_EQ(s.rtsControl, zor::kRtsDisable);
    EXPECT_FALSE(s.abortOnError);
    // Where char is signed, 0xFC is stored as -4 and would not equal 252. The cast compares the
    // byte itself.
    EXPECT_EQ(static_cast<unsigned char>(s.errorChar), 0xFC);
    // The bytes that belong to the platform must go back exactly as GetLineState delivered them,
    // so each is compared with the pattern the fake put there.
    for (size_t i = 0; i < sizeof s.platform; ++i) {
        EXPECT_EQ(s.platform[i], FakeSerial::PlatformByte(i)) << "platform byte " << i;
    }
}

TEST(PortOpenTest, BaudRateIsZeroExtended) {
    FakeSerial fake;
    PortHandle port = 0;
    ASSERT_EQ(zor::PortOpen(fake, "COM1", LineParams{65535, 8, 2, 4}, 8, &port),
              zor::PortResult::kOk);
    // 65535 has the top bit of a 16-bit value set. Widened with its sign it would become
    // 4294967295 instead.
    EXPECT_EQ(fake.AppliedLineState().baudRate, 65535u);
    EXPECT_EQ(fake.AppliedLineState().stopBits, 2);
    EXPECT_EQ(fake.AppliedLineState().parity, 4);
}

TEST(PortOpenTest, LineFlagsChooseDtrAndRtsFirstMatchFirst) {
    struct Case {
        uint16_t flags;
        uint8_t dtr;
        uint8_t rts;
    };
    // For DTR, 0x0100 or 0x0001 enables and is tested before 0x8000, so 0x8100 gives enable and
    // not handshake. For RTS, 0x0200 or 0x0002 enables, then 0x1000 with 0x2000 gives handshake,
    // and 0x2000 alone gives toggle. 0xFFFF matches the first rule of both, and 0x0CFC contains
    // none of these bits.
    const Case cases[] = {
        {0x0008, zor::kDtrDisable, zor::kRtsDisable},
        {0x8100, zor::kDtrEnable, zor::kRtsDisable},
        {0x0100, zor::kDtrEnable, zor::kRtsDisable},
        {0x0001, zor::kDtrEnable, zor::kRtsDisable},
        {0x8000, zor::kDtrHandshake, zor::kRtsDisable},
        {0x0200, zor::kDtrDisable, zor::kRtsEnable},
        {0x0002, zor::kDtrDisable, zor::kRtsEnable},
        {0x3000, zor::kDtrDisable, zor::kRtsHandshake},
        {0x2000, zor::kDtrDisable, zor::kRtsToggle},
        {0xFFFF, zor::kDtrEnable, zor::kRtsEnable},
        {0x0CFC, zor::kDtrDisable, zor::kRtsDisable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        // A new fake for each row is needed because the ports stay open, and a second open of COM1
        // on the same fake would find it busy.
        FakeSerial fake;
        PortHandle port = 0;
        ASSERT_EQ(zor::PortOpen(fake, "COM1", k9600, c.flags, &port), zor::PortResult::kOk);
        EXPECT_EQ(fake.AppliedLineState().dtrControl, c.dtr);
        EXPECT_EQ(fake.AppliedLineState().rtsControl, c.rts);
    }
}

TEST(PortOpenTest, NulSkipsConfigurationButNulInLowerCaseDoesNot) {
    FakeSerial fake;
    PortHandle port = 0;
    EXPECT_EQ(zor::PortOpen(fake, "NUL", k9600, 8, &port), zor::PortResult::kOk);
    // The name is compared with its case. "NUL" gets a valid handle and no further call, so its
    // timeouts and line state are never touched.
    EXPECT_EQ(fake.Calls(), (Calls{"Open(NUL)"}));
    fake.ClearCalls();
    EXPECT_EQ(zor::PortOpen(fake, "nul", k9600, 8, &port), zor::PortResult::kOk);
    // The open itself plus the five configuration calls, so the lower-case name is handled like
    // any other device.
    EXPECT_EQ(fake.Calls().size(), 6u);
}

TEST(PortOpenTest, EveryFailureAfterTheOpenClosesTheHandle) {
    struct Case {
        const char* what;
        FakeSerial::Op op;
        zor::PortResult result;
        Calls calls;
    };
    // A failure to set the timeouts reports kOpenFailed, the same result as a missing device. The
    // two line state failures have results of their own. Each list ends with Close except the
    // first, where no handle exists yet.
    const Case cases[] = {
        {"device missing",
         FakeSerial::Op::Open,
         zor::PortResult::kOpenFailed,
         {"Open(COM3)->fail"}},
        {"line state unreadable",
         FakeSerial::Op::GetLineState,
         zor::PortResult::kStateUnreadable,
         {"Open(COM3)", "GetLineState->fail", "Close"}},
        {"timeouts not settable",
         FakeSerial::Op::SetTimeouts,
         zor::PortResult::kOpenFailed,
         {"Open(COM3)", "GetLineState", "SetTimeouts(0,0,1000,0,1016)->fail", "Close"}},
        {"line state not applicable",
         FakeSerial::Op::SetLineState,
         zor::PortResult::kStateNotApplied,
         {"Open(COM3)", "GetLineState", "SetTimeouts(0,0,1000,0,1016)", "SetLineState->fail",
          "Close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSerial fake;
        // Fail applies to one call and is then used up, which is why the second open on this same
        // fake further down can succeed.
        fake.Fail(c.op);
        PortHandle port = 0;
        EXPECT_EQ(zor::PortOpen(fake, "COM3", k9600, 8, &port), c.result);
        EXPECT_EQ(fake.Calls(), c.calls);
        EXPECT_EQ(fake.OpenCount(), 0u);
        EXPECT_TRUE(fake.Misuse().empty());
        // Nothing stays in exclusive use: the next open of the name succeeds.
        fake.ClearCalls();
        // The second open uses the same name on the same fake. A handle left open by the failed
        // attempt would make it busy and yield kNoPort.
        const PortSettings settings{"COM3", k9600, 8};
        const PortHandle again = zor::OpenWithSettings(fake, settings);
        EXPECT_NE(again, zor::kNoPort);
        EXPECT_TRUE(fake.IsOpen(again));
    }
}

TEST(PortOpenTest, OpenFailureHandsBackTheInvalidHandle) {
    FakeSerial fake;
    fake.SetMissing("COM9");
    // Starting from an arbitrary value shows that PortOpen overwrites the output on failure. It
    // stores kInvalidPort, whereas OpenWithSettings turns a failure into kNoPort, so callers must
    // compare with the right one.
    PortHandle port = 1234;
    EXPECT_EQ(zor::PortOpen(fake, "COM9", k9600, 8, &port), zor::PortResult::kOpenFailed);
    EXPECT_EQ(port, zor::kInvalidPort);
}

// Requests a device may refuse: queue sizes are a recommendation, and low latency is
// something a USB adapter has and a built-in port or a pseudo-terminal may not.
TEST(PortOpenTest, RefusedRequestsStillOpen) {
    for (const FakeSerial::Op op : {FakeSerial::Op::SetQueueSizes, FakeSerial::Op::SetLowLatency}) {
        FakeSerial fake;
        fake.Fail(op);
        PortHandle port = 0;
        EXPECT_EQ(zor::PortOpen(fake, "COM1", k9600, 8, &port), zor::PortResult::kOk);
        EXPECT_TRUE(fake.IsOpen(port));
        // One attempt in both rounds: a refused low latency is not tried again, and a refused
        // queue size does not suppress the request.
        EXPECT_EQ(fake.Count(FakeSerial::Op::SetLowLatency), 1u);
    }
}

TEST(OpenWithSettingsTest, GivesTheHandleOrNoPortAndLeavesTheRecord) {
    FakeSerial fake;
    PortSettings settings{"COM4", {4800, 7, 2, 1}, 0x0101};
    const PortSettings before = settings;
    const PortHandle port = zor::OpenWithSettings(fake, settings);
    EXPECT_EQ(port, fake.LastHandle());
    // The record is compared as raw bytes, so a change to the name, the line or the flags would
    // show. A caller can use the same record for later opens, as the last check here does.
    EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0);
    EXPECT_EQ(fake.AppliedLineState().baudRate, 4800u);
    EXPECT_EQ(fake.AppliedLineState().byteSize, 7);
    EXPECT_EQ(fake.AppliedLineState().stopBits, 2);
    EXPECT_EQ(fake.AppliedLineState().parity, 1);
    EXPECT_EQ(fake.AppliedLineState().dtrControl, zor::kDtrEnable);
    // Busy now: the second open fails and yields no port.
    EXPECT_EQ(zor::OpenWithSettings(fake, settings), zor::kNoPort);
}

TEST(OpenWithSettingsTest, NameWithoutTerminatorInItsFieldOpensNothing) {
    FakeSerial fake;
    PortSettings settings;
    // Twelve letters are copied with no zero byte after them, so the name has no end within its
    // field.
    std::memcpy(settings.name, "ABCDEFGHIJKL", 12);
    settings.line = k9600;
    settings.lineFlags = 8;
    EXPECT_EQ(zor::OpenWithSettings(fake, settings), zor::kNoPort);
    // The name is rejected before the platform is called. Passing it on would let the open read
    // past the field.
    EXPECT_TRUE(fake.Calls().empty());
}

TEST(PortSetReadTimeoutTest, SetsTenMillisecondUnitsAndReturnsThePrevious) {
    FakeSerial fake;
    const PortHandle port = OpenQuietly(fake);
    // The return value is the old timeout in units of 10 ms: 1000 ms gives 100. The new value of 5
    // units is 50 ms.
    EXPECT_EQ(zor::PortSetReadTimeout(fake, port, 5), 100);
    // The write bound moves along with the read timeout and stays 16 ms above it: 1016 becomes 66.
    EXPECT_EQ(fake.Calls(), (Calls{"GetTimeouts", "SetTimeouts(0,0,50,0,66)"}));
    fake.ClearCalls();
    // Equal: nothing is written.
    EXPECT_EQ(zor::PortSetReadTimeout(fake, port, 5), 5);
    EXPECT_EQ(fake.Calls(), (Calls{"GetTimeouts"}));
}

TEST(PortSetReadTimeoutTest, KeepsTheOtherTimeoutsAndRoundsDown) {
    FakeSerial fake;
    fake.SetInitialTimeouts({7, 8, 1005, 9, 10});
    // Opening directly on the fake bypasses PortOpen, so the unusual starting timeouts are still
    // in place when the function reads them.
    const PortHandle port = fake.Open("COM1");
    // 1005 ms divided by 10 gives 100, and the remaining 5 ms are lost. Here the write constant of
    // 10 is kept as it was.
    EXPECT_EQ(zor::PortSetReadTimeout(fake, port, 3), 100);
    EXPECT_EQ(fake.Calls().back(), "SetTimeouts(7,8,30,9,10)");
    // 32-bit arithmetic: -1 units is 0xFFFFFFF6 ms, which reads back as -10 ms, i.e. -1.
    EXPECT_EQ(zor::PortSetReadTimeout(fake, port, -1), 3);
    EXPECT_EQ(fake.TimeoutsOf(port).readTotalConstant, 0xFFFFFFF6u);
    // The stored 0xFFFFFFF6 is taken as a signed number when it is converted back: -10 divided by
    // 10 is -1.
    EXPECT_EQ(zor::PortSetReadTimeout(fake, port, 1), -1);
}

TEST(PortSetReadTimeoutTest, GivesZeroWhenTimeoutsCannotBeReadOrSet) {
    for (FakeSerial::Op op : {FakeSerial::Op::GetTimeouts, FakeSerial::Op::SetTimeouts}) {
        FakeSerial fake;
        const PortHandle port = OpenQuietly(fake);
        fake.Fail(op);
        EXPECT_EQ(zor::PortSetReadTimeout(fake, port, 30), 0);
        // Whichever of the two calls fails, the timeout in force is still the 1000 ms of the open.
        EXPECT_EQ(fake.TimeoutsOf(port).readTotalConstant, 1000u);
    }
}

TEST(PortFlushInputTest, NothingWaitingCostsOneStatusQuery) {
    FakeSerial fake;
    const PortHandle port = OpenQuietly(fake);
    EXPECT_EQ(zor::PortFlushInput(fake, port), zor::PortResult::kOk);
    // With zero bytes reported the function returns before it touches the timeouts, so an idle
    // line costs no read wait.
    EXPECT_EQ(fake.Calls(), (Calls{"ClearError->0"}));
}

TEST(PortFlushInputTest, DrainsInFullBlocksAndRestoresTheTimeout) {
    struct Case {
        size_t waiting;
        Calls reads;
    };
    // A read shorter than 512 bytes ends the drain. 700 bytes take 512 and then 188, but exactly
    // 512 take a second read, because a full block cannot show that nothing follows.
    const Case cases[] = {
        {700, {"Read(512)->512", "Read(512)->188"}},
        {512, {"Read(512)->512", "Read(512)->0"}},
        {1100, {"Read(512)->512", "Read(512)->512", "Read(512)->76"}},
        {1, {"Read(512)->1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiting);
        FakeSerial fake;
        const PortHandle port = OpenQuietly(fake);
        fake.AddInput(c.waiting);
        EXPECT_EQ(zor::PortFlushInput(fake, port), zor::PortResult::kOk);
        // The drain lowers the read timeout to 50 ms and leaves the write bound at 1016, unlike
        // PortSetReadTimeout, which moved it on a port opened the same way.
        Calls expected{"ClearError->" + std::to_string(c.waiting), "GetTimeouts",
                       "SetTimeouts(0,0,50,0,1016)"};
        expected.insert(expected.end(), c.reads.begin(), c.reads.end());
        // Restoring reads the timeouts again and changes the read constant in what it got, hence
        // the second GetTimeouts.
        expected.insert(expected.end(), {"GetTimeouts", "SetTimeouts(0,0,1000,0,1016)"});
        EXPECT_EQ(fake.Calls(), expected);
    }
}

// The drain's bound: nine blocks; when the ninth is still full the line is talking.
TEST(PortFlushInputTest, StopsAfterNineFullBlocks) {
    struct Case {
        size_t waiting;
        zor::PortResult result;
        std::string last;
    };
    // Eight blocks are 4096 bytes, so the ninth read gets 0. With 4200 it gets the remaining 104,
    // still short and therefore the end. 4608 is nine full blocks, and the drain gives up with
    // kLineTalking.
    const Case cases[] = {
        {4096, zor::PortResult::kOk, "Read(512)->0"},
        {4200, zor::PortResult::kOk, "Read(512)->104"},
        {4608, zor::PortResult::kLineTalking, "Read(512)->512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiting);
        FakeSerial fake;
        const PortHandle port = OpenQuietly(fake);
        fake.AddInput(c.waiting);
        EXPECT_EQ(zor::PortFlushInput(fake, port), c.result);
        Calls expected{"ClearError->" + std::to_string(c.waiting), "GetTimeouts",
                       "SetTimeouts(0,0,50,0,1016)"};
        // The blocks before the last are full in all three cases. The ninth read is the one that
        // differs and comes from the table.
        expected.insert(expected.end(), zor::kDrainMaxBlocks - 1, "Read(512)->512");
        expected.insert(expected.end(), {c.last, "GetTimeouts", "SetTimeouts(0,0,1000,0,1016)"});
        EXPECT_EQ(fake.Calls(), expected);
    }
}

TEST(PortFlushInputTest, FailedLastReadGivesIoFailedAndStillRestores) {
    FakeSerial fake;
    const PortHandle port = OpenQuietly(fake);
    // A full first block forces a second read, and that one meets the queued failure.
    fake.AddInput(512);
    fake.AddReadFailure();
    // The error must not skip the restoring calls, or later reads on this port would run with the
    // 50 ms of the drain.
    EXPECT_EQ(zor::PortFlushInput(fake, port), zor::PortResult::kIoFailed);
    EXPECT_EQ(fake.Calls(), (Calls{"ClearError->512", "GetTimeouts", "SetTimeouts(0,0,50,0,1016)",
                                   "Read(512)->512", "Read(512)->fail", "GetTimeouts",
                                   "SetTimeouts(0,0,1000,0,1016)"}));
}

TEST(PortFlushInputTest, FailedStatusQueryDrainsAllTheSame) {
    FakeSerial fake;
    const PortHandle port = OpenQuietly(fake);
    // Without a count the function cannot know that the input is empty, so it drains as if
    // something were waiting. The single read of 0 bytes then ends it normally.
    fake.Fail(FakeSerial::Op::ClearError);
    EXPECT_EQ(zor::PortFlushInput(fake, port), zor::PortResult::kOk);
    EXPECT_EQ(fake.Calls(), (Calls{"ClearError->fail", "GetTimeouts", "SetTimeouts(0,0,50,0,1016)",
                                   "Read(512)->0", "GetTimeouts", "SetTimeouts(0,0,1000,0,1016)"}));
    // A failed status query with a failing read: the read decides.
    fake.ClearCalls();
    // The first failure was used up by the flush above, so it is armed again.
    fake.Fail(FakeSerial::Op::ClearError);
    fake.AddReadFailure();
    EXPECT_EQ(zor::PortFlushInput(fake, port), zor::PortResult::kIoFailed);
}

TEST(PortFlushInputTest, ZeroSavedTimeoutLeavesTheDrainTimeout) {
    FakeSerial fake;
    const PortHandle port = fake.Open("COM1");  // all timeouts 0: never configured
    fake.ClearCalls();
    fake.AddInput(10);
    EXPECT_EQ(zor::PortFlushInput(fake, port), zor::PortResult::kOk);
    // A saved value of 0 is not put back, so the 50 ms stay. That is also why SetTimeouts is
    // counted once and not twice.
    EXPECT_EQ(fake.TimeoutsOf(port).readTotalConstant, 50u);
    EXPECT_EQ(fake.Count(FakeSerial::Op::SetTimeouts), 1u);
}

TEST(PortFlushInputTest, UnreadableTimeoutsStillDrainWithoutRestoring) {
    FakeSerial fake;
    const PortHandle port = OpenQuietly(fake);
    // The failure has to last, since a single one would be used up before any restoring read. With
    // no timeouts read, none are set, and both reads run with those already in force.
    fake.FailAlways(FakeSerial::Op::GetTimeouts);
    fake.AddInput(600);
    EXPECT_EQ(zor::PortFlushInput(fake, port), zor::PortResult::kOk);
    EXPECT_EQ(fake.Calls(),
              (Calls{"ClearError->600", "GetTimeouts->fail", "Read(512)->512", "Read(512)->88"}));
}

TEST(PortWriteTest, ReportsAllShortAndFailed) {
    FakeSerial fake;
    const PortHandle port = OpenQuietly(fake);
    // 99 is a marker that no write here produces, so it reveals whether the output was stored. It
    // is set again before the failing write.
    uint32_t written = 99;
    // The literal is split because a hex escape takes in all hex digits that follow, and "\x02151"
    // would be one escape. The pieces join to six bytes: one, three and two.
    EXPECT_EQ(zor::PortWrite(fake, port,
                             "\x02"
                             "151\x97\x03",
                             6, &written),
              zor::PortResult::kOk);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(zor::PortWrite(fake, port, "abc", 3, nullptr), zor::PortResult::kOk);
    fake.LimitWrite(4);
    EXPECT_EQ(zor::PortWrite(fake, port, "ABCDEF", 6, &written), zor::PortResult::kShortWrite);
    EXPECT_EQ(written, 4u);
    // The device got the first request, "abc" and the first four letters of the limited write.
    // "EF" was never sent, so a caller that sees kShortWrite has to deal with the rest.
    EXPECT_EQ(fake.Written(),
              "\x02"
              "151\x97\x03"
              "abcABCD");
    fake.Fail(FakeSerial::Op::Write);
    written = 99;
    EXPECT_EQ(zor::PortWrite(fake, port, "ABCDEF", 6, &written), zor::PortResult::kIoFailed);
    EXPECT_EQ(written, 99u);  // untouched
    // One write call each time: a short write is not continued.
    EXPECT_EQ(fake.Count(FakeSerial::Op::Write), 4u);
}

TEST(PortReadExactTest, ReadsUntilTheCountOrAReadWithNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> arrivals;  // one chunk per read call; "!" fails the read
        uint32_t count;
        zor::PortResult result;
        uint32_t received;
        Calls calls;
    };
    // Each further read asks for what is still missing: 3, then 2 after one byte. A count of 0
    // still makes one read, which gets nothing and so fails. 70000 does not fit in 16 bits and is
    // refused before any read, which also protects the 8-byte buffer here.
    const Case cases[] = {
        {"nothing in time", {}, 1, zor::PortResult::kIoFailed, 0, {"Read(1)->0"}},
        {"all at once", {"abc"}, 3, zor::PortResult::kOk, 3, {"Read(3)->3"}},
        {"one then two", {"a", "bc"}, 3, zor::PortResult::kOk, 3, {"Read(3)->1", "Read(2)->2"}},
        {"one then nothing", {"a"}, 3, zor::PortResult::kIoFailed, 1, {"Read(3)->1", "Read(2)->0"}},
        {"read fails after one",
         {"a", "!"},
         3,
         zor::PortResult::kIoFailed,
         1,
         {"Read(3)->1", "Read(2)->fail"}},
        {"zero bytes", {"abc"}, 0, zor::PortResult::kIoFailed, 0, {"Read(0)->0"}},
        {"more than 16 bits", {"abc"}, 70000, zor::PortResult::kIoFailed, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSerial fake;
        const PortHandle port = OpenQuietly(fake);
        for (const std::string& a : c.arrivals) {
            if (a == "!") {
                fake.AddReadFailure();
            } else {
                fake.AddInput(a);
            }
        }
        char buffer[8] = {};
        uint32_t received = 99;
        EXPECT_EQ(zor::PortReadExact(fake, port, buffer, c.count, &received), c.result);
        // The count is stored on failure too, including 0 for the refused request, so a caller can
        // tell a partial reply from none.
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(fake.Calls(), c.calls);
        EXPECT_EQ(std::string(buffer, c.received), std::string("abc", c.received));
    }
}

TEST(PortReadExactTest, ReceivedIsOptional) {
    FakeSerial fake;
    const PortHandle port = OpenQuietly(fake);
    fake.AddInput("z");
    char byte = 0;
    EXPECT_EQ(zor::PortReadExact(fake, port, &byte, 1, nullptr), zor::PortResult::kOk);
    EXPECT_EQ(byte, 'z');
    EXPECT_EQ(zor::PortReadExact(fake, port, &byte, 1, nullptr), zor::PortResult::kIoFailed);
}

// The exchange a transaction makes: drain, request, reply byte by byte.
TEST(PortExchangeTest, ReplyArrivesAfterTheRequestAndSurvivesTheDrain) {
    FakeSerial fake;
    const PortHandle port = OpenQuietly(fake);
    fake.AddInput("stale");
    // The reply is held back until something is written. Were it plain input, the flush would
    // discard it together with "stale".
    fake.QueueReply("\x02\x06\x03");
    EXPECT_EQ(zor::PortFlushInput(fake, port), zor::PortResult::kOk);
    uint32_t n = 0;
    EXPECT_EQ(zor::PortWrite(fake, port,
                             "\x02"
                             "101\x03",
                             5, &n),
              zor::PortResult::kOk);
    std::string reply;
    char byte;
    // The loop ends at the first read that gets nothing, as a reply without a known length does.
    while (zor::PortReadExact(fake, port, &byte, 1, &n) == zor::PortResult::kOk) {
        reply += byte;
    }
    EXPECT_EQ(reply, "\x02\x06\x03");
    EXPECT_EQ(fake.Count(FakeSerial::Op::Read), 5u);  // stale drain, three bytes, timeout
}

TEST(PortCloseTest, ZeroOrSeven) {
    FakeSerial fake;
    const PortHandle port = OpenQuietly(fake);
    fake.Fail(FakeSerial::Op::Close);
    // A failed close leaves the handle valid, so it can be closed again. After a successful close,
    // another one fails.
    EXPECT_EQ(zor::PortClose(fake, port), zor::PortResult::kIoFailed);
    EXPECT_TRUE(fake.IsOpen(port));
    EXPECT_EQ(zor::PortClose(fake, port), zor::PortResult::kOk);
    EXPECT_FALSE(fake.IsOpen(port));
    // No longer valid.
    EXPECT_EQ(zor::PortClose(fake, port), zor::PortResult::kIoFailed);
}

TEST(PortSendBreakTest, BreaksSleepsAndClearsWhateverTheyReport) {
    FakeSerial fake;
    const PortHandle port = OpenQuietly(fake);
    // The duration comes before the handle here, while the other calls take the handle first.
    EXPECT_EQ(zor::PortSendBreak(fake, 20, port), zor::PortResult::kOk);
    EXPECT_EQ(fake.Calls(), (Calls{"SetBreak", "Sleep(20)", "ClearBreak"}));
    fake.ClearCalls();
    fake.Fail(FakeSerial::Op::SetBreak);
    fake.Fail(FakeSerial::Op::ClearBreak);
    // A failed SetBreak does not stop the sleep or ClearBreak, and neither failure reaches the
    // caller.
    EXPECT_EQ(zor::PortSendBreak(fake, 5, port), zor::PortResult::kOk);
    EXPECT_EQ(fake.Calls(), (Calls{"SetBreak->fail", "Sleep(5)", "ClearBreak->fail"}));
}

TEST(PortDelayTest, Sleeps) {
    FakeSerial fake;
    EXPECT_EQ(zor::PortDelay(fake, 15), zor::PortResult::kOk);
    EXPECT_EQ(fake.Calls(), (Calls{"Sleep(15)"}));
}

}  // namespace
