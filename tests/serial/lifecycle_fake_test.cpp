// The port lifecycle slots on the scripted platform: the state table row by row, the
// messages, and the failure paths a real device cannot produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "entry/slots.h"
#include "serial/lifecycle.h"
#include "tests/serial/fake_serial.h"
#include "tests/support/recording_host.h"

namespace {

using zor::PortHandle;
using zortest::FakeSerial;
using Calls = std::vector<std::string>;
using Formats = std::vector<std::string>;

// Equals four bytes of the pattern SetUp puts into the area, so a state word that still holds it
// was left alone by the slot.
constexpr uint32_t kOldState = 0x5A5A5A5A;
constexpr PortHandle kForeignHandle = 0x0BADF00D;  // recorded, never issued by the fake
using PlatformSlot = zor::HostResult (*)(const zor::SerialPlatform&, RequestBlock*);

// Puts a name of up to 11 characters into a zeroed 12-byte field.
void CopyName(char (&field)[12], const char* name) {
    // Longer names are cut to 11 characters. The terminator is the zero already in the field, so a
    // test that needs a name without one copies its 12 bytes directly.
    std::memcpy(field, name, std::min<size_t>(std::strlen(name), sizeof field - 1));
}

// One connection: the host's area (filled with a pattern), the request, and a fake.
class Connection : public ::testing::Test {
  protected:
    // The pattern makes a stray write visible. The port has to be 0, or the slots would take the
    // pattern for an open handle.
    void SetUp() override {
        zortest::ResetHost();
        std::memset(&area, 0x5A, sizeof area);
        area.port = 0;
        request.instance = &area;
    }

    // Clears the messages and calls first, so expectations after a run see that slot alone. Open
    // ports, planned failures, call counts and recorded misuse carry over from one run to the
    // next.
    zor::HostResult Run(PlatformSlot slot, void* params) {
        zortest::ClearLogs();
        fake.ClearCalls();
        request.params = params;
        return slot(fake, &request);
    }
    // The line values come in the order baud rate, data bits, stop bits, parity: {4800, 7, 2, 1}
    // is 4800 baud, 7 data bits, 2 stop bits and odd parity.
    zor::HostResult Init(const char* name, uint32_t openFlag = 1, int32_t timeout = 300,
                         LineParams line = {9600, 8, 0, 0}) {
        InitBlock block{};
        CopyName(block.portName, name);
        block.openFlag = openFlag;
        block.timeout = timeout;
        block.line = line;
        return Run(zor::Init, &block);
    }
    zor::HostResult Reconfigure(const char* name, int32_t timeout, LineParams line) {
        ReconfigureBlock block{};
        CopyName(block.portName, name);
        block.timeout = timeout;
        block.line = line;
        return Run(zor::Reconfigure, &block);
    }
    // Opens "COM1" through Init and forgets the calls and messages.
    PortHandle Opened(const char* name = "COM1") {
        EXPECT_EQ(Init(name), zor::HostResult::kOk);
        fake.ClearCalls();
        zortest::ClearLogs();
        return area.port;
    }
    InstanceArea Snapshot() const { return area; }
    // Compares whole areas byte by byte. A test that expects one field to change checks it, puts
    // the old value back and then compares, which proves that nothing else moved.
    static bool Same(const InstanceArea& a, const InstanceArea& b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    }

    InstanceArea area;
    RequestBlock request{};
    FakeSerial fake;
};

using InitTest = Connection;

// With an open flag of 0, Init clears the state word and does nothing else: no platform call, no
// message, and the stored settings stay as they were.
TEST_F(InitTest, OpenFlagZeroOpensNothing) {
    area.state = kOldState;
    const InstanceArea before = Snapshot();
    EXPECT_EQ(Init("COM1", 0), zor::HostResult::kOk);
    EXPECT_EQ(area.state, 0u);
    area.state = before.state;
    EXPECT_TRUE(Same(area, before));
    EXPECT_TRUE(fake.Calls().empty());
    EXPECT_TRUE(zortest::Logs().empty());
}

TEST_F(InitTest, OpenedPortIsRecordedWithItsSettings) {
    // The timeout of 50 is in units of 10 ms, so the port ends up with 500 ms while the word in
    // the area is raised to 100. The port is first opened with 1000 ms, and the requested time
    // replaces that at the end. A 7O2 byte takes 11 bits with its start bit, so 15 bytes are 165
    // bits, or 34.4 ms at 4800 baud, rounded up to 35.
    EXPECT_EQ(Init("COM1", 1, 50, {4800, 7, 2, 1}), zor::HostResult::kOk);
    EXPECT_EQ(area.port, fake.LastHandle());
    EXPECT_EQ(area.state, 0u);
    EXPECT_EQ(area.timeout, 100);
    // All 12 bytes are compared, so the tail of the field must have been zeroed and not left with
    // the pattern.
    EXPECT_EQ(std::memcmp(area.settings.name, "COM1\0\0\0\0\0\0\0\0", 12), 0);
    EXPECT_EQ(area.settings.line.baudRate, 4800);
    EXPECT_EQ(area.settings.line.dataBits, 7);
    EXPECT_EQ(area.settings.line.stopBits, 2);
    EXPECT_EQ(area.settings.line.parity, 1);
    EXPECT_EQ(area.settings.lineFlags, 8);  // whatever the area held before
    // The write bound, 15 bytes at 4800 7O2 (35 ms) over the read timeout, follows it.
    EXPECT_EQ(fake.Calls(), (Calls{"Open(COM1)", "GetLineState", "SetTimeouts(0,0,1000,0,1035)",
                                   "SetLineState", "SetLowLatency", "SetQueueSizes(1200,1200)",
                                   "GetTimeouts", "SetTimeouts(0,0,500,0,535)"}));
    EXPECT_EQ(fake.AppliedLineState().dtrControl, zor::kDtrDisable);
    EXPECT_EQ(fake.AppliedLineState().rtsControl, zor::kRtsDisable);
    ASSERT_EQ(zortest::Logs().size(), 1u);
    EXPECT_EQ(zortest::Logs()[0].level, ZOR_LOG_EVENT);
    EXPECT_EQ(zortest::Logs()[0].format, "ZORLW: LW Driver loaded successfully");
}

// The two targets follow different rules: 99 gives the port 990 ms but the word 100, so a small
// positive timeout is raised in the word and not on the port.
TEST_F(InitTest, TimeoutGoesToThePortAndAtLeastOneHundredToTheWord) {
    struct Case {
        int32_t timeout;
        uint32_t portMs;
        int32_t word;
    };
    // 0 and below give the port 100 units, so that a read from a silent controller ends.
    const Case cases[] = {{50, 500, 100},  {300, 3000, 300}, {100, 1000, 100}, {0, 1000, 100},
                          {-5, 1000, 100}, {99, 990, 100},   {101, 1010, 101}, {1, 10, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        // Each case needs its own fake, because the shared one would refuse to open COM1 a second
        // time.
        FakeSerial fresh;
        InstanceArea a{};
        RequestBlock r{&a, ZOR_FN_INIT, {}, nullptr};
        InitBlock block{"COM1", 1, c.timeout, {9600, 8, 0, 0}};
        r.params = &block;
        ASSERT_EQ(zor::Init(fresh, &r), zor::HostResult::kOk);
        EXPECT_EQ(fresh.TimeoutsOf(a.port).readTotalConstant, c.portMs);
        EXPECT_EQ(a.timeout, c.word);
    }
}

// A failed open must leave the earlier port on record. The flag is 3 here to show that the state
// word receives the flag itself and not a fixed 1.
TEST_F(InitTest, FailedOpenLogsTheNameAndKeepsTheOpenFlag) {
    area.port = kForeignHandle;
    const InstanceArea before = Snapshot();
    fake.SetMissing("COM7");
    EXPECT_EQ(Init("COM7", 3), zor::HostResult::kCommFail);
    EXPECT_EQ(area.state, 3u);
    area.state = before.state;
    EXPECT_TRUE(Same(area, before));
    ASSERT_EQ(zortest::Logs().size(), 1u);
    EXPECT_EQ(zortest::Logs()[0].level, ZOR_LOG_EVENT);
    EXPECT_EQ(zortest::Logs()[0].format, "ZORLW:Fail to open COMM port %s");
    EXPECT_EQ(zortest::Logs()[0].args, (std::vector<std::string>{"COM7"}));
}

TEST_F(InitTest, EveryFailureOfTheOpenIsTwo) {
    for (FakeSerial::Op op : {FakeSerial::Op::Open, FakeSerial::Op::GetLineState,
                              FakeSerial::Op::SetTimeouts, FakeSerial::Op::SetLineState}) {
        // One planned failure per round. In the rounds after the first, the handle is already open
        // when the step fails, so an open count of 0 means it was closed again; otherwise the next
        // round would also find COM1 busy.
        fake.Fail(op);
        EXPECT_EQ(Init("COM1"), zor::HostResult::kCommFail);
        EXPECT_EQ(area.port, 0u);
        EXPECT_EQ(fake.OpenCount(), 0u);
        EXPECT_EQ(zortest::LogFormats(), (Formats{"ZORLW:Fail to open COMM port %s"}));
    }
}

// The serial layer logs nothing: a platform whose table of open ports is full says so in
// its last error, and Init alone tells the host, before its own message. ReopenPort and
// Reconfigure log nothing, a full table as any other failed open.
TEST_F(InitTest, AFullPortTableIsLoggedByInitAlone) {
    // The error is seen only if an open fails, so the name is made missing as well.
    fake.SetOpenError(zor::kErrorPortTableFull);
    fake.SetMissing("COM7");
    EXPECT_EQ(Init("COM7"), zor::HostResult::kCommFail);
    ASSERT_EQ(zortest::Logs().size(), 2u);
    EXPECT_EQ(zortest::Logs()[0].level, ZOR_LOG_TRACE);
    EXPECT_EQ(zortest::Logs()[0].format,
              "ZORLW: %s not opened: all %u ports of the port table are in use.");
    EXPECT_EQ(zortest::Logs()[0].args, (std::vector<std::string>{"COM7", "1024"}));
    EXPECT_EQ(zortest::Logs()[1].format, "ZORLW:Fail to open COMM port %s");

    CopyName(area.settings.name, "COM7");
    EXPECT_EQ(Run(zor::ReopenPort, nullptr), zor::HostResult::kCommFail);
    EXPECT_TRUE(zortest::Logs().empty());
    EXPECT_EQ(Reconfigure("COM7", 0, {9600, 8, 0, 0}), zor::HostResult::kCommFail);
    EXPECT_TRUE(zortest::Logs().empty());
}

// A reader that ran past the field would pick up the flag byte 01 as a thirteenth character. The
// message must show exactly the 12 characters, so the logging has to stop at the field's end too.
TEST_F(InitTest, NameFillingItsFieldIsRefusedAndNeverReadPast) {
    const InstanceArea before = Snapshot();
    InitBlock block{};
    std::memcpy(block.portName, "COM123456789", 12);  // no terminator within the field
    block.openFlag = 1;                               // the bytes right after the name: 01 00 00 00
    block.timeout = 300;
    block.line = {9600, 8, 0, 0};
    EXPECT_EQ(Run(zor::Init, &block), zor::HostResult::kCommFail);
    EXPECT_TRUE(fake.Calls().empty());
    EXPECT_EQ(area.state, 1u);
    area.state = before.state;
    EXPECT_TRUE(Same(area, before));
    ASSERT_EQ(zortest::Logs().size(), 1u);
    EXPECT_EQ(zortest::Logs()[0].format, "ZORLW:Fail to open COMM port %s");
    EXPECT_EQ(zortest::Logs()[0].args, (std::vector<std::string>{"COM123456789"}));
}

// Eleven characters and the terminator fill the 12-byte field exactly, which makes this the
// longest name that is accepted.
TEST_F(InitTest, ElevenCharacterNameFits) {
    EXPECT_EQ(Init("\\\\.\\COM1234"), zor::HostResult::kOk);
    EXPECT_EQ(fake.Calls()[0], "Open(\\\\.\\COM1234)");
    EXPECT_STREQ(area.settings.name, "\\\\.\\COM1234");
}

TEST_F(InitTest, NewPortReplacesAndClosesTheOldOne) {
    const PortHandle first = Opened("COM1");
    EXPECT_EQ(Init("COM2"), zor::HostResult::kOk);
    EXPECT_NE(area.port, first);
    EXPECT_FALSE(fake.IsOpen(first));
    EXPECT_TRUE(fake.IsOpen(area.port));
    // The count runs from the start of the test. Opened had no earlier port to close, so the one
    // close belongs to the second Init.
    EXPECT_EQ(fake.Count(FakeSerial::Op::Close), 1u);
}

// Init opens the new port before it lets go of the old one. With the same name the device is still
// held, so the open fails, the first handle stays valid and the state word takes the open flag, 1.
TEST_F(InitTest, SamePortAgainIsRefusedAndTheFirstStaysOpen) {
    const PortHandle first = Opened("COM1");
    EXPECT_EQ(Init("COM1"), zor::HostResult::kCommFail);
    EXPECT_EQ(area.port, first);
    EXPECT_TRUE(fake.IsOpen(first));
    EXPECT_EQ(area.state, 1u);
    EXPECT_EQ(zortest::LogFormats(), (Formats{"ZORLW:Fail to open COMM port %s"}));
}

// A timeout of 20 would put 200 ms on the port. When the current timeouts cannot be read, the port
// keeps the 1000 ms of the open, while the word still gets its minimum of 100 and Init reports
// success.
TEST_F(InitTest, ReadTimeoutFailureIsNotReported) {
    fake.Fail(FakeSerial::Op::GetTimeouts);
    EXPECT_EQ(Init("COM1", 1, 20), zor::HostResult::kOk);
    EXPECT_EQ(fake.TimeoutsOf(area.port).readTotalConstant, 1000u);
    EXPECT_EQ(area.timeout, 100);
    EXPECT_EQ(zortest::LogFormats(), (Formats{"ZORLW: LW Driver loaded successfully"}));
}

using WarmStartTest = Connection;

// Without a port, a warm start succeeds and leaves even the state word alone.
TEST_F(WarmStartTest, WithoutPortOnlyLogs) {
    area.state = kOldState;
    const InstanceArea before = Snapshot();
    EXPECT_EQ(Run(zor::WarmStart, nullptr), zor::HostResult::kOk);
    EXPECT_TRUE(fake.Calls().empty());
    EXPECT_TRUE(Same(area, before));
    ASSERT_EQ(zortest::Logs().size(), 1u);
    EXPECT_EQ(zortest::Logs()[0].level, ZOR_LOG_EVENT);
    EXPECT_EQ(zortest::Logs()[0].format, "ZORLW: Warm Start.");
}

TEST_F(WarmStartTest, DrainsPendingInput) {
    Opened();
    const InstanceArea before = Snapshot();
    fake.AddInput(700);
    EXPECT_EQ(Run(zor::WarmStart, nullptr), zor::HostResult::kOk);
    // Opening a port reads nothing, so both reads belong to the drain.
    EXPECT_EQ(fake.Count(FakeSerial::Op::Read), 2u);
    EXPECT_TRUE(Same(area, before));
    EXPECT_EQ(zortest::LogFormats(), (Formats{"ZORLW: Warm Start."}));
}

TEST_F(WarmStartTest, FailedDrainIsTwo) {
    Opened();
    fake.AddReadFailure();
    fake.Fail(FakeSerial::Op::ClearError);
    EXPECT_EQ(Run(zor::WarmStart, nullptr), zor::HostResult::kCommFail);
    // The failure message takes the place of the warm start message; the two do not appear
    // together.
    ASSERT_EQ(zortest::Logs().size(), 1u);
    EXPECT_EQ(zortest::Logs()[0].level, ZOR_LOG_EVENT);
    EXPECT_EQ(zortest::Logs()[0].format, "ZORLW:Fail to flush comm port.");
}

using CloseTest = Connection;

// Both slots have the same effect on success. Opened can take COM1 again in the second round only
// because the first round really released it. Init leaves the state word at 0, so the 1 comes from
// the close.
TEST_F(CloseTest, ClosesAndRecordsNoPort) {
    for (PlatformSlot slot : std::initializer_list<PlatformSlot>{zor::ClosePort, zor::Close}) {
        const PortHandle port = Opened();
        EXPECT_EQ(Run(slot, nullptr), zor::HostResult::kOk);
        EXPECT_FALSE(fake.IsOpen(port));
        EXPECT_EQ(area.port, 0u);
        EXPECT_EQ(area.state, 1u);
        EXPECT_TRUE(zortest::Logs().empty());
    }
}

// Closing with no port on record is a success that can be repeated. The handle 0 must not reach
// the platform, and the state word is not set to 1 as it is after a real close.
TEST_F(CloseTest, NoPortChangesNothing) {
    area.state = kOldState;
    const InstanceArea before = Snapshot();
    for (PlatformSlot slot :
         std::initializer_list<PlatformSlot>{zor::ClosePort, zor::Close, zor::ClosePort}) {
        EXPECT_EQ(Run(slot, nullptr), zor::HostResult::kOk);
        EXPECT_TRUE(Same(area, before));
        EXPECT_TRUE(fake.Calls().empty());
        EXPECT_TRUE(zortest::Logs().empty());
    }
}

TEST_F(CloseTest, RefusedCloseKeepsTheRecord) {
    const PortHandle port = Opened();
    area.state = kOldState;
    const InstanceArea before = Snapshot();
    // Two failures, one for each slot. Both return the same result, but only Close logs a message.
    fake.Fail(FakeSerial::Op::Close, 2);
    EXPECT_EQ(Run(zor::ClosePort, nullptr), zor::HostResult::kCommFail);
    EXPECT_TRUE(zortest::Logs().empty());
    EXPECT_EQ(Run(zor::Close, nullptr), zor::HostResult::kCommFail);
    ASSERT_EQ(zortest::Logs().size(), 1u);
    EXPECT_EQ(zortest::Logs()[0].level, ZOR_LOG_EVENT);
    EXPECT_EQ(zortest::Logs()[0].format, "ZORLW:Fail to close comm.");
    // The port is still open after a refused close, so its handle has to stay on record for a
    // later attempt.
    EXPECT_TRUE(Same(area, before));
    EXPECT_TRUE(fake.IsOpen(port));
}

using ReopenPortTest = Connection;

// ReopenPort works from the settings in the area. The stored line flags count, which is why RTS is
// on here and off after Init. The stored timeout does not reach the port: 777 stays in the word
// while the port gets 1000 ms. The write bound adds 15 bytes of 10 bits at 9600 baud, 15.6 ms
// rounded up to 16.
TEST_F(ReopenPortTest, OpensTheStoredSettingsWithTheOpenTimeout) {
    Opened("COM3");
    area.settings.lineFlags = 0x0202;  // as a host may have left it: RTS on
    area.timeout = 777;
    ASSERT_EQ(Run(zor::ClosePort, nullptr), zor::HostResult::kOk);
    // ClosePort has just set the state word to 1, so it is overwritten to show that ReopenPort
    // sets it as well.
    area.state = kOldState;
    EXPECT_EQ(Run(zor::ReopenPort, nullptr), zor::HostResult::kOk);
    EXPECT_EQ(area.port, fake.LastHandle());
    EXPECT_EQ(area.state, 1u);
    EXPECT_EQ(area.timeout, 777);
    EXPECT_EQ(fake.Calls(), (Calls{"Open(COM3)", "GetLineState", "SetTimeouts(0,0,1000,0,1016)",
                                   "SetLineState", "SetLowLatency", "SetQueueSizes(1200,1200)"}));
    EXPECT_EQ(fake.AppliedLineState().rtsControl, zor::kRtsEnable);
    EXPECT_TRUE(zortest::Logs().empty());
}

// A host calls ReopenPort after the device went away and came back: the handle still
// recorded is let go of first, or it would stay open, unrecorded, holding the device.
TEST_F(ReopenPortTest, WhileOpenClosesTheRecordedPortFirst) {
    const PortHandle port = Opened("COM3");
    area.state = kOldState;
    EXPECT_EQ(Run(zor::ReopenPort, nullptr), zor::HostResult::kOk);
    EXPECT_FALSE(fake.IsOpen(port));
    EXPECT_EQ(area.port, fake.LastHandle());
    EXPECT_TRUE(fake.IsOpen(area.port));
    EXPECT_EQ(area.state, 1u);
    ASSERT_FALSE(fake.Calls().empty());
    // The order matters: COM3 can be held once at a time, so opening before closing would fail.
    // Init goes the other way round and refuses its own port for that reason.
    EXPECT_EQ(fake.Calls()[0], "Close");
    EXPECT_EQ(fake.Calls()[1], "Open(COM3)");
}

// The old handle is closed before the open is tried, so a failure leaves no port at all, where a
// failed Init would keep the earlier one.
TEST_F(ReopenPortTest, FailedOpenLeavesNoPort) {
    const PortHandle port = Opened();
    fake.Fail(FakeSerial::Op::Open);
    EXPECT_EQ(Run(zor::ReopenPort, nullptr), zor::HostResult::kCommFail);
    EXPECT_FALSE(fake.IsOpen(port));
    EXPECT_EQ(area.port, 0u);
    EXPECT_EQ(area.state, 1u);
}

TEST_F(ReopenPortTest, UnterminatedStoredNameOpensNothing) {
    std::memcpy(area.settings.name, "XXXXXXXXXXXX", 12);  // a fresh area never set up
    const InstanceArea before = Snapshot();
    EXPECT_EQ(Run(zor::ReopenPort, nullptr), zor::HostResult::kCommFail);
    EXPECT_TRUE(fake.Calls().empty());
    // The refusal comes before anything is written, so the state word keeps its old value too.
    EXPECT_TRUE(Same(area, before));
}

using ReconfigureTest = Connection;

TEST_F(ReconfigureTest, NewNameClosesTheOldPortAndOpensTheNew) {
    const PortHandle old = Opened("COM1");
    EXPECT_EQ(Reconfigure("COM2", 0, {19200, 7, 2, 2}), zor::HostResult::kOk);
    EXPECT_FALSE(fake.IsOpen(old));
    EXPECT_EQ(area.port, fake.LastHandle());
    EXPECT_NE(area.port, old);
    EXPECT_EQ(area.state, 1u);
    EXPECT_STREQ(area.settings.name, "COM2");
    EXPECT_EQ(area.settings.line.baudRate, 19200);
    EXPECT_EQ(area.settings.line.dataBits, 7);
    EXPECT_EQ(area.settings.line.stopBits, 2);
    EXPECT_EQ(area.settings.line.parity, 2);
    EXPECT_EQ(area.settings.lineFlags, 8);
    EXPECT_EQ(fake.AppliedLineState().baudRate, 19200u);
    // COM1 and COM2 could be open side by side, so the close coming first is the slot's own order
    // and not forced by the device.
    EXPECT_EQ(fake.Calls()[0], "Close");
    EXPECT_EQ(fake.Calls()[1], "Open(COM2)");
    EXPECT_TRUE(zortest::Logs().empty());
}

// Unlike Init, Reconfigure accepts the name of the port already open, because it closes that port
// first. The new port keeps the 1000 ms timeout of the open.
TEST_F(ReconfigureTest, SameNameWhileOpenReopensWithTheNewLine) {
    const PortHandle old = Opened("COM1");
    EXPECT_EQ(Reconfigure("COM1", 0, {1200, 8, 0, 0}), zor::HostResult::kOk);
    EXPECT_FALSE(fake.IsOpen(old));
    EXPECT_TRUE(fake.IsOpen(area.port));
    EXPECT_EQ(area.state, 1u);
    EXPECT_EQ(fake.AppliedLineState().baudRate, 1200u);
    EXPECT_EQ(fake.TimeoutsOf(area.port).readTotalConstant, 1000u);
}

// The name, line and timeout are stored although the open fails, and they are not rolled back. The
// old port is gone by then, so the record is 0.
TEST_F(ReconfigureTest, FailedOpenAfterTheCloseLeavesNoPort) {
    Opened("COM1");
    fake.SetMissing("COM5");
    EXPECT_EQ(Reconfigure("COM5", 40, {2400, 8, 0, 0}), zor::HostResult::kCommFail);
    EXPECT_EQ(area.port, 0u);
    EXPECT_EQ(area.state, 1u);
    EXPECT_EQ(area.timeout, 40);
    EXPECT_STREQ(area.settings.name, "COM5");
    EXPECT_EQ(fake.OpenCount(), 0u);
    // A later ReopenPort tries the new settings.
    EXPECT_EQ(Run(zor::ReopenPort, nullptr), zor::HostResult::kCommFail);
    // No close comes first, because the failed Reconfigure already left the record at 0.
    EXPECT_EQ(fake.Calls(), (Calls{"Open(COM5)->fail"}));
}

// With no port to close and none opened, the state word keeps its value, while a Reconfigure that
// has closed a port leaves 1 there. A timeout of 0 leaves the word at the pattern.
TEST_F(ReconfigureTest, WithoutPortFailedOpenKeepsStateAndStoresTheRest) {
    area.state = kOldState;
    fake.SetMissing("COM5");
    EXPECT_EQ(Reconfigure("COM5", 0, {2400, 8, 0, 0}), zor::HostResult::kCommFail);
    EXPECT_EQ(area.port, 0u);
    EXPECT_EQ(area.state, kOldState);
    EXPECT_EQ(area.timeout, 0x5A5A5A5A);
    EXPECT_STREQ(area.settings.name, "COM5");
    EXPECT_EQ(area.settings.line.baudRate, 2400);
}

// Init raises small values to 100, but Reconfigure stores 20 and even -3 as given, and 0 means
// keep the present word. None of these values reaches the port, which stays at 1000 ms.
TEST_F(ReconfigureTest, TimeoutGoesUnchangedToTheWordUnlessZero) {
    Opened();
    EXPECT_EQ(Reconfigure("COM1", 20, {9600, 8, 0, 0}), zor::HostResult::kOk);
    EXPECT_EQ(area.timeout, 20);
    EXPECT_EQ(Reconfigure("COM1", 0, {9600, 8, 0, 0}), zor::HostResult::kOk);
    EXPECT_EQ(area.timeout, 20);
    EXPECT_EQ(Reconfigure("COM1", -3, {9600, 8, 0, 0}), zor::HostResult::kOk);
    EXPECT_EQ(area.timeout, -3);
    EXPECT_EQ(fake.TimeoutsOf(area.port).readTotalConstant, 1000u);
}

// The name is checked before the close and before anything is stored. A bad name therefore costs
// the host nothing, unlike a well-formed name that fails to open.
TEST_F(ReconfigureTest, NameFillingItsFieldChangesNothing) {
    const PortHandle port = Opened();
    const InstanceArea before = Snapshot();
    ReconfigureBlock block{};
    std::memcpy(block.portName, "COM123456789", 12);
    block.timeout = 20;
    block.line = {1200, 8, 0, 0};
    EXPECT_EQ(Run(zor::Reconfigure, &block), zor::HostResult::kCommFail);
    EXPECT_TRUE(Same(area, before));
    EXPECT_TRUE(fake.Calls().empty());
    EXPECT_TRUE(fake.IsOpen(port));
}

TEST_F(ReconfigureTest, RefusedCloseOfTheSamePortKeepsItRecorded) {
    const PortHandle port = Opened("COM1");
    fake.Fail(FakeSerial::Op::Close);
    EXPECT_EQ(Reconfigure("COM1", 0, {1200, 8, 0, 0}), zor::HostResult::kCommFail);
    EXPECT_EQ(area.port, port);
    EXPECT_TRUE(fake.IsOpen(port));
    // The new line is already stored when the close is refused, so the area describes the next
    // open and not the port still running.
    EXPECT_EQ(area.settings.line.baudRate, 1200);
}

// A whole connection through the slots, as a host drives it.
TEST_F(Connection, LifecycleLeavesNoPortOpenAndNothingMisused) {
    // Each step relies on what the one before left in the area: ReopenPort uses the settings Init
    // stored, and Reconfigure closes the port ReopenPort recorded. Misuse is not cleared between
    // runs, so the last check covers the whole sequence.
    Opened("COM1");
    EXPECT_EQ(Run(zor::WarmStart, nullptr), zor::HostResult::kOk);
    EXPECT_EQ(Run(zor::Close, nullptr), zor::HostResult::kOk);
    EXPECT_EQ(Run(zor::ReopenPort, nullptr), zor::HostResult::kOk);
    EXPECT_EQ(Reconfigure("COM2", 0, {9600, 8, 0, 0}), zor::HostResult::kOk);
    EXPECT_EQ(Run(zor::ClosePort, nullptr), zor::HostResult::kOk);
    EXPECT_EQ(fake.OpenCount(), 0u);
    EXPECT_TRUE(fake.Misuse().empty());
}

// The native slots bind the platform of the build; with no port they touch none.
TEST(NativeSlotsTest, WithoutPortTheyNeedNoDevice) {
    zortest::ResetHost();
    // A zeroed area has port 0, which keeps the slots away from the real platform.
    InstanceArea area{};
    RequestBlock request{&area, ZOR_FN_WARM_START, {}, nullptr};
    EXPECT_EQ(zor::WarmStart(&request), zor::HostResult::kOk);
    EXPECT_EQ(zor::ClosePort(&request), zor::HostResult::kOk);
    EXPECT_EQ(zor::Close(&request), zor::HostResult::kOk);
    // Nothing clears the messages between these calls, so the list shows that the two closing
    // slots logged nothing.
    EXPECT_EQ(zortest::LogFormats(), (Formats{"ZORLW: Warm Start."}));
}

}  // namespace
