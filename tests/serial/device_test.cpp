// The serial layer and the lifecycle slots on a real device: a pseudo-terminal natively,
// a COM port linked to a pseudo-terminal under Wine. The same cases run on both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry/slots.h"
#include "serial/lifecycle.h"
#include "serial/port.h"
#include "tests/serial/device_pair.h"
#include "tests/support/recording_host.h"
#include "transactions/transactions.h"

namespace {

using zor::PortHandle;
using Reads = std::vector<std::string>;

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pair.Ready()) {
            GTEST_SKIP() << pair.Why();
        }
        zortest::ResetHost();
    }
    void TearDown() override {
        for (PortHandle port : opened) {
            zor::PortClose(port);
        }
    }
    PortHandle Open(LineParams line = {9600, 8, 0, 0}) {
        PortHandle port = zor::kNoPort;
        EXPECT_EQ(zor::PortOpen(pair.Name().c_str(), line, 8, &port), zor::PortResult::kOk);
        opened.push_back(port);
        return port;
    }
    void Closed(PortHandle port) {
        EXPECT_EQ(zor::PortClose(port), zor::PortResult::kOk);
        std::erase(opened, port);
    }

    zortest::DevicePair pair;
    std::vector<PortHandle> opened;
};

TEST_F(DeviceTest, OpensWithTheLineAndTheOpenTimeout) {
    const PortHandle port = Open({19200, 8, 2, 0});
    zor::LineState line;
    ASSERT_TRUE(zor::NativeSerial().GetLineState(port, &line));
    EXPECT_EQ(line.baudRate, 19200u);
    EXPECT_EQ(line.stopBits, 2);
    zor::PortTimeouts t;
    ASSERT_TRUE(zor::NativeSerial().GetTimeouts(port, &t));
    EXPECT_EQ(t.readInterval, 0u);
    EXPECT_EQ(t.readTotalMultiplier, 0u);
    EXPECT_EQ(t.readTotalConstant, 1000u);
    EXPECT_EQ(t.writeTotalMultiplier, 0u);
    EXPECT_EQ(t.writeTotalConstant, 1009u);  // 15 bytes at 19200 8N2 (9 ms) over the 1 s
    EXPECT_EQ(zor::PortSetReadTimeout(port, 5), 100);
    EXPECT_EQ(zor::PortSetReadTimeout(port, 5), 5);
    ASSERT_TRUE(zor::NativeSerial().GetTimeouts(port, &t));
    EXPECT_EQ(t.readTotalConstant, 50u);
    EXPECT_EQ(t.writeTotalConstant, 59u);
}

TEST_F(DeviceTest, SecondOpenIsRefusedUntilTheFirstCloses) {
    std::string why;
    if (!zortest::ExclusiveOpensEnforced(&why)) {
        GTEST_SKIP() << why;
    }
    const PortHandle first = Open();
    PortHandle second = zor::kNoPort;
    EXPECT_EQ(zor::PortOpen(pair.Name().c_str(), {9600, 8, 0, 0}, 8, &second),
              zor::PortResult::kOpenFailed);
    PortSettings settings{};
    std::strncpy(settings.name, pair.Name().c_str(), sizeof settings.name - 1);
    settings.line = {9600, 8, 0, 0};
    settings.lineFlags = 8;
    EXPECT_EQ(zor::OpenWithSettings(settings), zor::kNoPort);
    Closed(first);
    Open();
}

TEST_F(DeviceTest, WriteReachesTheFarEnd) {
    const PortHandle port = Open();
    const std::string frame(
        "\x02"
        "151\x97\x03",
        6);
    uint32_t written = 0;
    EXPECT_EQ(zor::PortWrite(port, frame.data(), 6, &written), zor::PortResult::kOk);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(pair.PeerReceive(6, 5000), frame);
}

TEST_F(DeviceTest, ReadExactTakesWhatArrives) {
    const PortHandle port = Open();
    pair.PeerSend(
        std::string("\x02"
                    "12.5\xC6\x03",
                    7));
    char buffer[7];
    uint32_t received = 0;
    EXPECT_EQ(zor::PortReadExact(port, buffer, 7, &received), zor::PortResult::kOk);
    EXPECT_EQ(received, 7u);
    EXPECT_EQ(std::string(buffer, 7), std::string("\x02"
                                                  "12.5\xC6\x03",
                                                  7));
}

TEST_F(DeviceTest, ReadOfASilentLineEnds) {
    const PortHandle port = Open();
    zor::PortSetReadTimeout(port, 5);
    char byte;
    uint32_t received = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zor::PortReadExact(port, &byte, 1, &received), zor::PortResult::kIoFailed);
    EXPECT_EQ(received, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(DeviceTest, PartialReadGoesOnForTheRest) {
    for (bool restArrives : {true, false}) {
        SCOPED_TRACE(restArrives ? "rest arrives" : "nothing more");
        const PortHandle port = Open();
        zor::PortSetReadTimeout(port, 20);
        zortest::TapSerial tap;
        // The rest is sent once the first read call has ended with one byte.
        tap.afterRead = [&](uint32_t got) {
            if (restArrives && tap.Reads().size() == 1 && got == 1) {
                pair.PeerSend("bc");
            }
        };
        pair.PeerSend("a");
        ASSERT_TRUE(zortest::WaitForWaiting(port, 1));
        char buffer[3] = {};
        uint32_t received = 0;
        if (restArrives) {
            EXPECT_EQ(zor::PortReadExact(tap, port, buffer, 3, &received), zor::PortResult::kOk);
            EXPECT_EQ(received, 3u);
            EXPECT_EQ(std::string(buffer, 3), "abc");
            EXPECT_EQ(tap.Reads(), (Reads{"3->1", "2->2"}));
        } else {
            EXPECT_EQ(zor::PortReadExact(tap, port, buffer, 3, &received),
                      zor::PortResult::kIoFailed);
            EXPECT_EQ(received, 1u);
            EXPECT_EQ(tap.Reads(), (Reads{"3->1", "2->0"}));
        }
        Closed(port);
    }
}

TEST_F(DeviceTest, DrainReadsFullBlocksThenRestoresTheTimeout) {
    struct Case {
        size_t waiting;
        Reads reads;
    };
    const Case cases[] = {{700, {"512->512", "512->188"}}, {512, {"512->512", "512->0"}}};
    const PortHandle port = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiting);
        pair.PeerSend(std::string(c.waiting, 'q'));
        ASSERT_TRUE(zortest::WaitForWaiting(port, static_cast<uint32_t>(c.waiting)));
        zortest::TapSerial tap;
        EXPECT_EQ(zor::PortFlushInput(tap, port), zor::PortResult::kOk);
        EXPECT_EQ(tap.Reads(), c.reads);
        uint32_t waiting = 99;
        ASSERT_TRUE(zor::NativeSerial().ClearError(port, &waiting));
        EXPECT_EQ(waiting, 0u);
        zor::PortTimeouts t;
        ASSERT_TRUE(zor::NativeSerial().GetTimeouts(port, &t));
        EXPECT_EQ(t.readTotalConstant, 1000u);
    }
    // Nothing waiting: no read at all.
    zortest::TapSerial tap;
    EXPECT_EQ(zor::PortFlushInput(tap, port), zor::PortResult::kOk);
    EXPECT_TRUE(tap.Reads().empty());
}

// A line that never stops talking (a device streaming faster than the drain reads, a wrong
// device on the port) must not keep the host's thread inside the driver.
TEST_F(DeviceTest, LineThatKeepsTalkingFailsTheDrainAtItsBound) {
    using Clock = std::chrono::steady_clock;
    const PortHandle port = Open();
    pair.StartFlood();
    ASSERT_TRUE(zortest::WaitForWaiting(port, zor::kDrainChunk));

    zortest::TapSerial tap;
    auto start = Clock::now();
    EXPECT_EQ(zor::PortFlushInput(tap, port), zor::PortResult::kLineTalking);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(tap.Reads(), Reads(zor::kDrainMaxBlocks, "512->512"));
    zor::PortTimeouts t;
    ASSERT_TRUE(zor::NativeSerial().GetTimeouts(port, &t));
    EXPECT_EQ(t.readTotalConstant, 1000u);

    InstanceArea area{};
    area.port = port;
    area.settings.line = {9600, 8, 0, 0};
    RequestBlock request{&area, ZOR_FN_WARM_START, {}, nullptr};
    zortest::ClearLogs();
    EXPECT_EQ(zor::WarmStart(&request), zor::HostResult::kCommFail);
    EXPECT_EQ(zortest::LogFormats().back(), "ZORLW:Fail to flush comm port.");

    // A transaction sends nothing into the stream and takes nothing from it as a reply:
    // five failed attempts, each within the drain's bound, T and the pause.
    zor::PortSetReadTimeout(port, 10);
    ValueArea value{};
    IoBlock io{};
    io.address = "151";
    io.tagKind = ZOR_KIND_READ_ONLY;
    io.dataType = ZOR_TYPE_FLOAT;
    io.value = &value;
    request.function = ZOR_FN_SINGLE_READ;
    request.params = &io;
    start = Clock::now();
    EXPECT_EQ(zor::SingleRead(&request), zor::HostResult::kCommFail);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    pair.StopFlood();
    EXPECT_EQ(pair.PeerReceive(1, 300), "");
    // Under Wine the COM pair outlives the test: leave its line empty for the next one.
    for (int quiet = 0; quiet < 10 && Clock::now() - start < std::chrono::seconds(30);) {
        uint32_t waiting = 0;
        const bool empty = zor::PortFlushInput(port) == zor::PortResult::kOk &&
                           zor::NativeSerial().ClearError(port, &waiting) && waiting == 0;
        quiet = empty ? quiet + 1 : 0;
        zor::NativeSerial().Sleep(20);
    }
}

// A read of 151 on an instance whose port is open, as a host makes it.
struct ReadOf151 {
    explicit ReadOf151(InstanceArea* area) : request{area, ZOR_FN_SINGLE_READ, {}, &io} {
        io.address = "151";
        io.tagKind = ZOR_KIND_READ_ONLY;
        io.dataType = ZOR_TYPE_FLOAT;
        io.value = &value;
    }
    ValueArea value{};
    IoBlock io{};
    RequestBlock request;
};

size_t Logged(const char* format) {
    size_t n = 0;
    for (const std::string& f : zortest::LogFormats()) {
        n += f == format;
    }
    return n;
}

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

constexpr const char* kWriteTimedOut =
    "ZORLW: Write timed out after %u of %u bytes of the frame, the rest discarded.";

// A far end that keeps the line open but takes no more bytes (a stopped bridge, a hung
// virtual COM peer): every write is bounded, one that timed out discards what it could not
// send and ends its attempt, and closing the port does not wait for the line either.
TEST_F(DeviceTest, StalledWriteEndsTheCallWithinItsBound) {
    using Clock = std::chrono::steady_clock;
    InstanceArea area{};
    InitBlock init = zortest::InitBlockFor(pair.Name(), 10);
    RequestBlock lifecycle{&area, ZOR_FN_INIT, {}, &init};
    ASSERT_EQ(zor::Init(&lifecycle), zor::HostResult::kOk);
    if (!pair.StopTaking(area.port)) {
        zor::ClosePort(&lifecycle);
        GTEST_SKIP() << pair.Why();
    }
    const double bound = static_cast<double>(zor::CallBoundMs(init.line, 100));
    ReadOf151 read(&area);
    std::atomic<bool> done{false};
    zor::HostResult result = zor::HostResult::kOk;
    const auto start = Clock::now();
    std::thread call([&] {
        result = zor::SingleRead(&read.request);
        done = true;
    });
    while (!done && MsSince(start) < 2 * bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double took = MsSince(start);
    const bool inTime = done;
    if (!inTime) {
        pair.ResumeTaking();  // lets a write without a bound go on
    }
    call.join();
    ASSERT_TRUE(inTime) << "SingleRead had not returned after " << took << " ms, twice its bound";
    std::printf("stalled write: SingleRead returned %d after %.1f ms (bound %.1f ms)\n",
                zor::ToHostCode(result), took, bound);
    EXPECT_EQ(result, zor::HostResult::kCommFail);
    EXPECT_LE(took, bound);
    EXPECT_GE(Logged(kWriteTimedOut), 1u);
#if !defined(_WIN32)
    // What could not go out was discarded: the far end gets what its own terminal had
    // taken in already (a pseudo-terminal's line discipline holds 4096 bytes), then the
    // later attempts' requests, whole.
    const std::string got = pair.ResumeTaking();
    const size_t stuck = got.find_first_not_of('f');
    ASSERT_NE(stuck, std::string::npos) << "no request reached the far end";
    EXPECT_LE(stuck, 4096u);
    const std::string requests = got.substr(stuck);
    const std::string request(
        "\x02"
        "151\x97\x03",
        6);
    EXPECT_EQ(requests.size() % request.size(), 0u);
    for (size_t at = 0; at + request.size() <= requests.size(); at += request.size()) {
        EXPECT_EQ(requests.substr(at, request.size()), request);
    }
#endif
    // Stuck again: the close does not wait for the line.
    ASSERT_TRUE(pair.StopTaking(area.port)) << pair.Why();
    const auto closing = Clock::now();
    EXPECT_EQ(zor::ClosePort(&lifecycle), zor::HostResult::kOk);
    EXPECT_LT(MsSince(closing), 1000);
    pair.ResumeTaking();  // Wine: the pair outlives the test; leave it empty
}

// A reply whose bytes come one at a time, each just within T: the whole reply is bounded
// too (2 T and the longest reply's line time after its first byte), and a reply past that
// is cut short and retried.
TEST_F(DeviceTest, TricklingReplyIsCutShortWithinItsBound) {
    InstanceArea area{};
    InitBlock init = zortest::InitBlockFor(pair.Name(), 20);
    RequestBlock lifecycle{&area, ZOR_FN_INIT, {}, &init};
    ASSERT_EQ(zor::Init(&lifecycle), zor::HostResult::kOk);
    // STX, then 29 bytes 150 ms apart: the longest reply, never ended.
    zortest::TricklingFarEnd far(pair, "\x02" + std::string(29, '7'), 150);
    ReadOf151 read(&area);
    const auto start = std::chrono::steady_clock::now();
    const zor::HostResult result = zor::SingleRead(&read.request);
    const double took = MsSince(start);
    const double bound = static_cast<double>(zor::CallBoundMs(init.line, 200));
    std::printf("trickling reply: SingleRead returned %d after %.1f ms (bound %.1f ms)\n",
                zor::ToHostCode(result), took, bound);
    EXPECT_EQ(result, zor::HostResult::kRefused);
    EXPECT_LE(took, bound);
    EXPECT_EQ(far.Requests(), 5);
    // Each attempt cut short, with the three messages of a reply that stops; or, when the
    // far end sent one more byte of the old reply before it saw the next request, begun
    // with that byte.
    const size_t cut = Logged("ZORLW: Failed to read a character from PLC");
    EXPECT_GE(cut, 1u);
    EXPECT_EQ(Logged("ZORLW: Could not find end of message!"), cut);
    EXPECT_EQ(Logged("ZORLW: The read message is %s"), cut);
    EXPECT_EQ(cut + Logged("ZORLW: Failed - first character isn't STX."), 5u);
    zor::ClosePort(&lifecycle);
}

// A controller that types its reply: 7 bytes 150 ms apart within a 600 ms timeout.
TEST_F(DeviceTest, SlowlyTypedReplyIsStillRead) {
    InstanceArea area{};
    InitBlock init = zortest::InitBlockFor(pair.Name(), 60);
    RequestBlock lifecycle{&area, ZOR_FN_INIT, {}, &init};
    ASSERT_EQ(zor::Init(&lifecycle), zor::HostResult::kOk);
    zortest::TricklingFarEnd far(pair,
                                 std::string("\x02"
                                             "12.5\xC6\x03",
                                             7),
                                 150);
    ReadOf151 read(&area);
    EXPECT_EQ(zor::SingleRead(&read.request), zor::HostResult::kOk);
    EXPECT_EQ(read.value.asFloat, 12.5f);
    EXPECT_EQ(far.Requests(), 1);
    zor::ClosePort(&lifecycle);
}

// A host that calls ReopenPort alone after every lost connection, as many do: each call
// lets go of the port it replaces, so nothing piles up.
TEST_F(DeviceTest, ReopenPortAloneKeepsHandlesFlat) {
    InstanceArea area{};
    InitBlock init = zortest::InitBlockFor(pair.Name(), 100);
    RequestBlock request{&area, ZOR_FN_INIT, {}, &init};
    ASSERT_EQ(zor::Init(&request), zor::HostResult::kOk);
    request.function = ZOR_FN_REOPEN_PORT;
    request.params = nullptr;
    const size_t handles = zortest::OpenHandleCount();
    if (handles == 0) {
        GTEST_SKIP() << "this system does not report the process's handle count";
    }
    for (int cycle = 0; cycle < 1000; ++cycle) {
        ASSERT_EQ(zor::ReopenPort(&request), zor::HostResult::kOk) << "cycle " << cycle;
    }
    std::printf("after 1000 ReopenPort calls: %zu handles (before: %zu)\n",
                zortest::OpenHandleCount(), handles);
    EXPECT_EQ(zortest::OpenHandleCount(), handles);
    uint32_t written = 0;
    ASSERT_EQ(zor::PortWrite(area.port, "ping", 4, &written), zor::PortResult::kOk);
    EXPECT_EQ(pair.PeerReceive(4, 5000), "ping");
    EXPECT_EQ(zor::ClosePort(&request), zor::HostResult::kOk);
}

TEST_F(DeviceTest, ClosedHandleIsRefused) {
    const PortHandle port = Open();
    Closed(port);
    char byte = 0;
    uint32_t n = 0;
    EXPECT_EQ(zor::PortClose(port), zor::PortResult::kIoFailed);
    EXPECT_EQ(zor::PortWrite(port, "x", 1, &n), zor::PortResult::kIoFailed);
    EXPECT_EQ(zor::PortReadExact(port, &byte, 1, &n), zor::PortResult::kIoFailed);
    EXPECT_EQ(zor::PortFlushInput(port), zor::PortResult::kIoFailed);
    EXPECT_EQ(zor::PortClose(zor::kNoPort), zor::PortResult::kIoFailed);
}

TEST_F(DeviceTest, NulOpensWithoutConfiguration) {
    PortHandle nul = zor::kNoPort;
    PortHandle again = zor::kNoPort;
    ASSERT_EQ(zor::PortOpen("NUL", {12345, 9, 1, 7}, 0xFFFF, &nul), zor::PortResult::kOk);
    ASSERT_EQ(zor::PortOpen("NUL", {9600, 8, 0, 0}, 8, &again), zor::PortResult::kOk);
    EXPECT_NE(nul, again);
    zor::PortTimeouts t;
    EXPECT_FALSE(zor::NativeSerial().GetTimeouts(nul, &t));
    uint32_t n = 0;
    EXPECT_EQ(zor::PortWrite(nul, "abc", 3, &n), zor::PortResult::kOk);
    char byte;
    EXPECT_EQ(zor::PortReadExact(nul, &byte, 1, &n), zor::PortResult::kIoFailed);
    EXPECT_EQ(zor::PortFlushInput(nul), zor::PortResult::kOk);
    EXPECT_EQ(zor::PortClose(nul), zor::PortResult::kOk);
    EXPECT_EQ(zor::PortClose(again), zor::PortResult::kOk);
}

TEST_F(DeviceTest, MissingDeviceIsOne) {
#if defined(_WIN32)
    const char* missing = "\\\\.\\COM255";
#else
    const char* missing = "ttyNoSuch9";
#endif
    PortHandle port = zor::kNoPort;
    EXPECT_EQ(zor::PortOpen(missing, {9600, 8, 0, 0}, 8, &port), zor::PortResult::kOpenFailed);
    EXPECT_EQ(port, zor::kInvalidPort);
}

// The slots end to end on the device, as a host drives a connection.
TEST_F(DeviceTest, LifecycleSlotsOnTheDevice) {
    InstanceArea area{};
    InitBlock init = zortest::InitBlockFor(pair.Name(), 20);
    RequestBlock request{&area, ZOR_FN_INIT, {}, &init};
    ASSERT_EQ(zor::Init(&request), zor::HostResult::kOk);
    ASSERT_NE(area.port, 0u);
    EXPECT_EQ(area.state, 0u);
    EXPECT_EQ(area.timeout, 100);
    zor::PortTimeouts t;
    ASSERT_TRUE(zor::NativeSerial().GetTimeouts(area.port, &t));
    EXPECT_EQ(t.readTotalConstant, 200u);

    std::string why;
    if (zortest::ExclusiveOpensEnforced(&why)) {
        const PortHandle first = area.port;
        EXPECT_EQ(zor::Init(&request), zor::HostResult::kCommFail);
        EXPECT_EQ(area.port, first);
        // ReopenPort lets go of its own port first, so exclusive use does not refuse it.
        EXPECT_EQ(zor::ReopenPort(&request), zor::HostResult::kOk);
        EXPECT_NE(area.port, 0u);
    } else {
        std::printf("exclusive-use cases skipped: %s\n", why.c_str());
    }

    pair.PeerSend(std::string(700, 'w'));
    ASSERT_TRUE(zortest::WaitForWaiting(area.port, 700));
    zortest::ClearLogs();
    EXPECT_EQ(zor::WarmStart(&request), zor::HostResult::kOk);
    EXPECT_EQ(zortest::LogFormats(), std::vector<std::string>{"ZORLW: Warm Start."});
    uint32_t waiting = 99;
    ASSERT_TRUE(zor::NativeSerial().ClearError(area.port, &waiting));
    EXPECT_EQ(waiting, 0u);

    EXPECT_EQ(zor::Close(&request), zor::HostResult::kOk);
    EXPECT_EQ(area.port, 0u);
    EXPECT_EQ(area.state, 1u);
    EXPECT_EQ(zor::ReopenPort(&request), zor::HostResult::kOk);
    ASSERT_NE(area.port, 0u);
    ASSERT_TRUE(zor::NativeSerial().GetTimeouts(area.port, &t));
    EXPECT_EQ(t.readTotalConstant, 1000u);

    ReconfigureBlock reconfigure{};
    std::strncpy(reconfigure.portName, pair.Name().c_str(), sizeof reconfigure.portName - 1);
    reconfigure.line = {19200, 8, 0, 0};
    request.params = &reconfigure;
    EXPECT_EQ(zor::Reconfigure(&request), zor::HostResult::kOk);
    ASSERT_NE(area.port, 0u);
    zor::LineState line;
    ASSERT_TRUE(zor::NativeSerial().GetLineState(area.port, &line));
    EXPECT_EQ(line.baudRate, 19200u);
    uint32_t written = 0;
    EXPECT_EQ(zor::PortWrite(area.port, "ping", 4, &written), zor::PortResult::kOk);
    EXPECT_EQ(pair.PeerReceive(4, 5000), "ping");

    EXPECT_EQ(zor::ClosePort(&request), zor::HostResult::kOk);
    EXPECT_EQ(area.port, 0u);
    EXPECT_EQ(zor::ClosePort(&request), zor::HostResult::kOk);
}

}  // namespace
