// The simulator over real pseudo-terminals: readiness, exchanges and their log, faults
// on the wire, pacing, vanishing and coming back.
#include <gtest/gtest.h>

#include "sim/simulator.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <climits>
#include <thread>

#include "tests/sim/line_client.h"

namespace {

using namespace std::chrono_literals;
using zorsim::Bytes;
using zorsim::Exchange;
using zorsim::Fault;
using zorsimtest::LineClient;

// Runs real simulators and talks to them as a driver would, through LineClient on a
// pseudo-terminal, then compares the bytes received with the simulator's own log, counters and
// settings. The fixture starts one simulator and opens its port; Ask sends a request and waits for
// its log entry. An entry is logged before its reply has been fully written, so tests that look at
// the written count or finish time of a completed reply first wait for replies. The timeouts of
// several seconds only bound a failure, as the waits end as soon as their condition holds.
std::string LinkTarget(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, so the length has to come from its result; a failure or
    // an empty target gives an empty string.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself. A link left behind after its terminal has gone would still
    // count as existing, where stat would follow it and report nothing.
    return lstat(path.c_str(), &st) == 0;
}

class SimulatorTest : public ::testing::Test {
  protected:
    // Starts a simulator with these options and opens its port as the driver would.
    void Begin(zorsim::Options o = {}) {
        sim_ = std::make_unique<zorsim::Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        // With a link, the port name is relative to the current directory, so the test must not
        // change directory between Start and this open.
        client_ = std::make_unique<LineClient>(sim_->PortName());
        ASSERT_TRUE(client_->ok()) << sim_->PortName();
    }

    // Sends bytes and waits until the simulator has logged that many entries for them;
    // returns the last.
    Exchange Ask(const Bytes& request, uint64_t entries = 1) {
        // The count is taken before sending. Taken afterwards, it might already include the new
        // entry, and the wait would be for one too many.
        uint64_t n = sim_->ExchangeCount();
        EXPECT_TRUE(client_->Send(request));
        EXPECT_TRUE(sim_->WaitForExchanges(n + entries, 5s));
        // The entry can be there while its reply is still on the wire. The caller must read that
        // reply, or its bytes will come ahead of the next one.
        std::vector<Exchange> log = sim_->Exchanges();
        return log.empty() ? Exchange{} : log.back();
    }

    std::unique_ptr<zorsim::Simulator> sim_;
    // Declared after sim_, so it is destroyed first and the client closes its end before the
    // simulator goes.
    std::unique_ptr<LineClient> client_;
};

TEST_F(SimulatorTest, AnswersAsSoonAsStartReturns) {
    Begin();
    // No wait between Start and the first request: Start returned ready.
    ASSERT_TRUE(client_->Send(zorsim::ReadRequest("181")));
    EXPECT_EQ(client_->ReceiveFrame(5s), zorsim::Frame("100"));
}

TEST_F(SimulatorTest, TheLinkNamesThePseudoTerminalAndGoesAtStop) {
    Begin();
    std::string name = sim_->PortName();
    EXPECT_EQ(name.rfind("./zs", 0), 0u) << name;
    // The driver's name field holds at most 11 characters, the leading ./ included.
    EXPECT_LE(name.size(), 11u);
    EXPECT_EQ(sim_->DevicePath().rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ(LinkTarget(sim_->LinkPath()), sim_->DevicePath());
    std::string link = sim_->LinkPath();
    sim_->Stop();
    EXPECT_FALSE(Exists(link));
    EXPECT_TRUE(client_->SeesHangUp(5s));
}

TEST(SimulatorNames, TwoSimulatorsHaveTheirOwnLinks) {
    zorsim::Simulator a, b;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    // Both live in one process, so a link name built from the process id alone would fail here.
    EXPECT_NE(a.PortName(), b.PortName());
    EXPECT_NE(a.DevicePath(), b.DevicePath());
}

TEST(SimulatorNames, WithoutALinkThePortIsThePseudoTerminal) {
    zorsim::Options o;
    o.link = false;
    zorsim::Simulator sim(o);
    ASSERT_TRUE(sim.Start());
    // Without a link the name is given relative to /dev, as in pts/3 for /dev/pts/3. LineClient
    // opens paths as they stand, so it gets the full path below.
    EXPECT_EQ("/dev/" + sim.PortName(), sim.DevicePath());
    EXPECT_EQ(sim.PortName().rfind("pts/", 0), 0u);
    EXPECT_EQ(sim.LinkPath(), "");
    LineClient client(sim.DevicePath());
    ASSERT_TRUE(client.Send(zorsim::ReadRequest("286")));
    EXPECT_EQ(client.ReceiveFrame(5s), zorsim::Frame("2"));
}

// A device is named as the driver's port is: a bare name is under /dev.
TEST(SimulatorNames, ADeviceNameWithoutAPathIsUnderDev) {
    // The test holds the master side itself, so that the slave can stand in for a serial device.
    // The slave can be opened only after unlockpt, and the master must stay open until both rounds
    // are over.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    // Cutting the 5 characters of /dev/ turns /dev/pts/4 into pts/4; both forms must lead to the
    // same device.
    for (const std::string& name : {slave.substr(5), slave}) {
        zorsim::Options o;
        o.device = name;
        zorsim::Simulator sim(o);
        std::string error;
        EXPECT_TRUE(sim.Start(&error)) << name << ": " << error;
        EXPECT_EQ(sim.DevicePath(), slave);
    }
    close(master);
}

TEST(SimulatorNames, AGivenLinkNameIsUsedAndAFileInTheWayIsRefused) {
    std::string name = "zsgiven" + std::to_string(getpid() % 1000);
    zorsim::Options o;
    o.linkName = name;
    {
        zorsim::Simulator sim(o);
        ASSERT_TRUE(sim.Start());
        EXPECT_EQ(sim.PortName(), "./" + name);
        EXPECT_EQ(LinkTarget(name), sim.DevicePath());
    }
    // Stop was not called: the destructor at the end of the block has to remove the link.
    EXPECT_FALSE(Exists(name));
    // A regular file now holds the name, and Start must fail rather than replace it. The test
    // removes the file itself at the end.
    FILE* f = std::fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    zorsim::Simulator sim(o);
    std::string error;
    EXPECT_FALSE(sim.Start(&error));
    EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
    unlink(name.c_str());
}

TEST_F(SimulatorTest, TheLogHoldsWhatWasAskedAndWhatWasSent) {
    Begin();
    Exchange read = Ask(zorsim::ReadRequest("152"));
    Bytes got = client_->ReceiveFrame(5s);
    EXPECT_EQ(read.request, zorsim::ReadRequest("152"));
    EXPECT_EQ(read.kind, zorsim::RequestKind::kRead);
    EXPECT_EQ(read.tag, "152");
    EXPECT_EQ(read.fault, Fault::kNone);
    // sent is what went out on the wire and reply is the correct answer; without a fault they are
    // the same.
    EXPECT_EQ(read.sent, got);
    EXPECT_EQ(read.reply, got);
    EXPECT_EQ(got, zorsim::Frame(read.valueText));
    EXPECT_NEAR(std::stod(read.valueText), sim_->Measure(1).hopperLevel, 0.1);

    Exchange write = Ask(zorsim::WriteRequest("101", "12.500000"));
    EXPECT_EQ(client_->ReceiveFrame(5s), zorsim::AckReply());
    EXPECT_EQ(write.kind, zorsim::RequestKind::kWrite);
    EXPECT_TRUE(write.applied);
    EXPECT_EQ(write.valueText, "12.500000");
    EXPECT_EQ(sim_->Settings(1).feedRateSetpoint, 12.5);

    Exchange bad = Ask(zorsim::ReadRequest("551"));
    EXPECT_EQ(client_->ReceiveFrame(5s), zorsim::BangReply());
    EXPECT_EQ(bad.kind, zorsim::RequestKind::kBad);
    EXPECT_FALSE(bad.problem.empty());
    // A refused request takes the next sequence number like any other.
    EXPECT_EQ(bad.sequence, write.sequence + 1);

    zorsim::Counters n = sim_->GetCounters();
    // The refused request counts among the requests too. Slot 0 of faults counts the exchanges
    // that had no fault, here all three.
    EXPECT_EQ(n.requests, 3u);
    EXPECT_EQ(n.refused, 1u);
    EXPECT_EQ(n.faults[0], 3u);
    // written and finished are settled only when the reply has gone out, which the log entry alone
    // does not show.
    ASSERT_TRUE(sim_->WaitForReplies(3, 5s));
    EXPECT_EQ(sim_->Exchanges().back().written, zorsim::BangReply().size());
    EXPECT_GE(sim_->Exchanges().back().finished, sim_->Exchanges().back().received);
}

TEST_F(SimulatorTest, EveryFaultShowsOnTheWireAsLogged) {
    zorsim::Options o;
    // Short delays keep the loop quick, yet are long enough for the lower bounds on the time taken
    // below.
    o.faultSettings.lateDelay = 150ms;
    o.faultSettings.pieceGap = 30ms;
    o.vanishFor = 100ms;
    Begin(o);
    const Bytes good = zorsim::Frame("100");  // 181 reads the setpoint: the same every time
    for (size_t i = 0; i < zorsim::kFaultKinds; ++i) {
        Fault fault = static_cast<Fault>(i);
        SCOPED_TRACE(zorsim::FaultName(fault));
        // The fault must be queued before the request is sent, as it applies to the next request
        // handled.
        sim_->QueueFaults({fault});
        auto start = std::chrono::steady_clock::now();
        Exchange x = Ask(zorsim::ReadRequest("181"));
        EXPECT_EQ(x.fault, fault);
        // The length comes from the log because some faults leave no ETX to stop at. For silence
        // it is 0, and Receive returns at once without waiting.
        Bytes got = client_->Receive(x.sent.size(), 5s);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got, x.sent) << zorsim::Hex(got);
        if (fault == Fault::kVanish) {
            EXPECT_TRUE(x.sent.empty());
            EXPECT_TRUE(client_->SeesHangUp(5s));
            ASSERT_TRUE(sim_->WaitPresent(true, 5s));
            // The old client is tied to a terminal that no longer exists, so the port has to be
            // opened again by name before the next fault.
            client_ = std::make_unique<LineClient>(sim_->PortName());
            ASSERT_TRUE(client_->ok());
            continue;
        }
        // The next correct reply comes right after what the fault sent, nothing between.
        ASSERT_TRUE(client_->Send(zorsim::ReadRequest("181")));
        EXPECT_EQ(client_->ReceiveFrame(5s), good);
        switch (fault) {
            case Fault::kNone:
            case Fault::kPieces:
            case Fault::kLate:
                EXPECT_EQ(x.sent, good);
                break;
            case Fault::kSilence:
                EXPECT_TRUE(x.sent.empty());
                EXPECT_TRUE(x.reply.empty());
                EXPECT_EQ(x.valueText, "");
                break;
            case Fault::kBang:
                EXPECT_EQ(x.sent, zorsim::BangReply());
                break;
            // The remaining faults spoil the bytes on the wire, while the log keeps the correct
            // reply beside them.
            default:
                EXPECT_NE(x.sent, good);
                EXPECT_EQ(x.reply, good);
                break;
        }
        if (fault == Fault::kLate) {
            // Only a lower bound is checked, since a busy machine can make any exchange longer.
            EXPECT_GE(took, 150ms);
        }
        if (fault == Fault::kPieces) {
            EXPECT_GE(took, 30ms);
        }
    }
    zorsim::Counters n = sim_->GetCounters();
    EXPECT_EQ(n.vanishes, 1u);
    // Slot 0 is left out because the plain requests count there as well: one for kNone and one
    // after each of the 11 kinds that keep the port, 12 in all.
    for (size_t i = 1; i < zorsim::kFaultKinds; ++i) {
        EXPECT_EQ(n.faults[i], 1u) << zorsim::FaultName(static_cast<Fault>(i));
    }
}

TEST_F(SimulatorTest, AWriteLostOnTheWayInIsNotApplied) {
    zorsim::Options o;
    o.faultSettings.lateDelay = 50ms;
    Begin(o);
    struct Case {
        Fault fault;
        bool applied;
    };
    // Silence and bang lose the request on its way in. The other three harm or delay only the
    // reply, so the write has taken effect although the driver may see no good answer.
    const Case cases[] = {{Fault::kSilence, false},
                          {Fault::kBang, false},
                          {Fault::kBadChecksum, true},
                          {Fault::kTruncated, true},
                          {Fault::kLate, true}};
    double value = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(zorsim::FaultName(k.fault));
        double before = sim_->Settings(2).lowRefillLevel;
        // A new value each round makes an applied write show up against the one before it.
        value += 1;
        char text[16];
        // A write carries 9 characters: 2 is printed as 02.000000, padded with a leading zero.
        std::snprintf(text, sizeof text, "%09f", value);
        sim_->QueueFaults({k.fault});
        Exchange x = Ask(zorsim::WriteRequest("203", std::string(text, 9)));
        EXPECT_EQ(x.applied, k.applied);
        // Exact comparison works because the values are small whole numbers, which a double holds
        // without rounding.
        EXPECT_EQ(sim_->Settings(2).lowRefillLevel, k.applied ? value : before);
        client_->Receive(x.sent.size(), 5s);
    }
}

TEST(SimulatorFaults, ChanceFaultsRepeatWithTheSeed) {
    auto run = [](uint64_t seed) {
        zorsim::Options o;
        o.seed = seed;
        o.link = false;
        // The model stands still on this clock, so the values in the replies cannot differ between
        // runs and only the seed decides the outcome.
        o.clock = std::make_shared<zorsim::ManualClock>();
        // Late, pieces and vanish are left out: the first two do not change the bytes compared
        // here, and the last would take the port away from the client.
        for (Fault f : {Fault::kSilence, Fault::kNoise, Fault::kWrongFirstByte, Fault::kTruncated,
                        Fault::kNoEtx, Fault::kBadChecksum, Fault::kBang, Fault::kCorruptByte}) {
            // Eight faults at 0.08 add up to 0.64, which leaves 0.36 for a correct reply; about 38
            // of the 60 exchanges should be faulty.
            o.faultProbability[zorsim::FaultIndex(f)] = 0.08;
        }
        zorsim::Simulator sim(o);
        EXPECT_TRUE(sim.Start());
        LineClient client(sim.DevicePath());
        std::vector<std::string> seen;
        for (int i = 0; i < 60; ++i) {
            uint64_t n = sim.ExchangeCount();
            client.Send(zorsim::ReadRequest(i % 2 ? "151" : "253"));
            // Waiting for each entry before the next request keeps exchange i tied to request i in
            // the list.
            EXPECT_TRUE(sim.WaitForExchanges(n + 1, 5s));
            Exchange x = sim.Exchanges().back();
            client.Receive(x.sent.size(), 5s);
            seen.push_back(std::string(zorsim::FaultName(x.fault)) + " " + zorsim::Hex(x.sent));
        }
        return seen;
    };
    std::vector<std::string> first = run(11);
    EXPECT_EQ(first, run(11));
    EXPECT_NE(first, run(12));
    size_t faulty = 0;
    for (const std::string& s : first) {
        faulty += s.rfind("none", 0) != 0;
    }
    EXPECT_GT(faulty, 10u);  // about 64 % of 60
    EXPECT_LT(faulty, 55u);
}

TEST(SimulatorClock, TheModelMovesWithAnInjectedClock) {
    auto clock = std::make_shared<zorsim::ManualClock>();
    zorsim::Options o;
    o.clock = clock;
    o.link = false;
    zorsim::Simulator sim(o);
    ASSERT_TRUE(sim.Start());
    LineClient client(sim.DevicePath());
    auto total = [&] {
        client.Send(zorsim::ReadRequest("353"));
        Bytes reply = client.ReceiveFrame(5s);
        // Drops the STX in front and the checksum and ETX behind: a 7-byte reply leaves its middle
        // 4 characters.
        return std::stod(reply.substr(1, reply.size() - 3));
    };
    double t0 = total();
    EXPECT_EQ(total(), t0);  // real time passes, the model's does not
    clock->Advance(std::chrono::seconds(36));
    // The total grows by 300 an hour, so 36 seconds add 300 * 36 / 3600 = 3.
    EXPECT_NEAR(total() - t0, 300.0 * 36 / 3600, 0.01);
}

TEST_F(SimulatorTest, AnIncompleteRequestIsDroppedAndBytesBetweenRequestsIgnored) {
    zorsim::Options o;
    o.requestGap = 30ms;
    Begin(o);
    // Half a request, then nothing: dropped after the gap, with no reply.
    ASSERT_TRUE(client_->Send(Bytes("\x02\x31\x35", 3)));
    ASSERT_TRUE(sim_->WaitForExchanges(1, 5s));
    Exchange dropped = sim_->Exchanges().back();
    EXPECT_TRUE(dropped.dropped);
    EXPECT_EQ(dropped.request, Bytes("\x02\x31\x35", 3));
    // Half a request cut short by a whole one: the whole one is answered.
    Exchange x = Ask(Bytes("\x02\x31", 2) + zorsim::ReadRequest("182"), 2);
    // Ask waited for two entries, because the half request is logged as dropped ahead of the whole
    // one. The second STX is what ends the first request.
    EXPECT_EQ(client_->ReceiveFrame(5s), zorsim::Frame("80"));
    EXPECT_EQ(x.tag, "182");
    // Bytes outside a frame are no request at all.
    x = Ask(Bytes("\xFF\x41\x03", 3) + zorsim::ReadRequest("183"));
    EXPECT_EQ(client_->ReceiveFrame(5s), zorsim::Frame("20"));
    EXPECT_EQ(x.tag, "183");
    zorsim::Counters n = sim_->GetCounters();
    // The two halves count as dropped and not as requests. FF, 41 and 03 came outside a frame, so
    // they are ignored bytes and get no log entry.
    EXPECT_EQ(n.dropped, 2u);
    EXPECT_EQ(n.ignoredBytes, 3u);
    EXPECT_EQ(n.requests, 2u);
}

TEST_F(SimulatorTest, AFrameWhoseChecksumIsEtxIsTakenWhole) {
    Begin();
    // No value the driver renders gives a checksum of 03, but a damaged one can: the
    // frame still ends at its own ETX, not at the checksum.
    Bytes request = zorsim::WriteRequest("101", "00000000\xF1");
    // Byte 0 is STX, 1 to 3 the tag, 4 to 12 the value, 13 the checksum and 14 the ETX. The tag
    // and value bytes here add up to 0x303, whose low byte is 03.
    ASSERT_EQ(request[13], '\x03');
    Exchange x = Ask(request);
    EXPECT_EQ(client_->ReceiveFrame(5s), zorsim::BangReply());
    EXPECT_EQ(x.request, request);
    // The refusal must name the value. A frame cut at byte 13 would have failed before its value
    // was looked at.
    EXPECT_EQ(x.problem, "value is not a decimal number");
    EXPECT_EQ(sim_->GetCounters().dropped, 0u);
}

TEST(SimulatorPacing, AReplyTakesAtLeastItsLineTime) {
    struct Case {
        int baud;
        std::chrono::microseconds turnaround;
    };
    // At 2400 baud a byte of 10 bits takes about 4.17 ms, so 19 bytes need about 79 ms. At 9600
    // they need about 20 ms, and the turnaround adds 20 ms more.
    for (Case k : {Case{2400, 0us}, Case{9600, 20000us}}) {
        SCOPED_TRACE(k.baud);
        zorsim::Options o;
        o.baud = k.baud;
        o.turnaround = k.turnaround;
        o.link = false;
        zorsim::Simulator sim(o);
        ASSERT_TRUE(sim.Start());
        LineClient client(sim.DevicePath());
        Bytes request = zorsim::WriteRequest("101", "12.500000");
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.Send(request));
        EXPECT_EQ(client.ReceiveFrame(5s), zorsim::AckReply());
        auto took = std::chrono::steady_clock::now() - start;
        // The request's 15 bytes and the reply's 4 at 10 bits each, and the turnaround.
        auto line = zorsim::ByteTime(k.baud) * 19 + k.turnaround;
        EXPECT_GE(took, line);
        EXPECT_LT(took, line + 2s);  // only that the wait ends
    }
}

// Jitter spreads the answer times over turnaround +/- jitter, from the seed: the same
// seed draws the same times, and no reply comes before its drawn turnaround.
TEST(SimulatorPacing, JitterSpreadsTurnaroundsWithinItsBounds) {
    auto draw = [](uint64_t seed) {
        zorsim::Options o;
        o.turnaround = 20000us;
        // 20000 plus or minus 15000 gives the limits of 5000 and 35000 checked below.
        o.turnaroundJitter = 15000us;
        o.seed = seed;
        o.link = false;
        zorsim::Simulator sim(o);
        EXPECT_TRUE(sim.Start());
        LineClient client(sim.DevicePath());
        std::vector<std::chrono::microseconds> drawn;
        for (int i = 0; i < 12; ++i) {
            auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(client.Send(zorsim::ReadRequest("151")));
            EXPECT_FALSE(client.ReceiveFrame(5s).empty());
            auto took = std::chrono::steady_clock::now() - start;
            // The simulator is new for each draw, so its reply count starts at 0 and reaches i + 1
            // here.
            EXPECT_TRUE(sim.WaitForReplies(static_cast<uint64_t>(i + 1), 5s));
            const std::chrono::microseconds t = sim.Exchanges().back().turnaround;
            EXPECT_GE(t, 5000us);
            EXPECT_LE(t, 35000us);
            // The measured time also covers sending and reading, so it can only be longer than the
            // drawn turnaround.
            EXPECT_GE(took, t);
            drawn.push_back(t);
        }
        return drawn;
    };
    const auto first = draw(7);
    EXPECT_EQ(draw(7), first);
    // If every time equalled the first, the count would equal the size, and the jitter would have
    // had no effect.
    EXPECT_NE(std::count(first.begin(), first.end(), first.front()),
              static_cast<std::ptrdiff_t>(first.size()));
}

TEST_F(SimulatorTest, VanishesAndComesBackUnderTheSameName) {
    Begin();
    std::string name = sim_->PortName();
    std::string link = sim_->LinkPath();
    // Without a time the port stays away until Return is called.
    sim_->Vanish();
    ASSERT_TRUE(sim_->WaitPresent(false, 5s));
    EXPECT_TRUE(client_->SeesHangUp(5s));
    EXPECT_FALSE(Exists(link));
    EXPECT_FALSE(LineClient(name).ok());  // nothing to open while away

    // A new pseudo-terminal (the number may differ), under the same name.
    sim_->Return();
    ASSERT_TRUE(sim_->WaitPresent(true, 5s));
    EXPECT_EQ(sim_->PortName(), name);
    EXPECT_EQ(LinkTarget(link), sim_->DevicePath());
    // client_ still holds the old terminal, so a second client opens the name again to reach the
    // new one.
    LineClient again(name);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.Send(zorsim::ReadRequest("184")));
    EXPECT_EQ(again.ReceiveFrame(5s), zorsim::Frame("95"));
    EXPECT_EQ(sim_->GetCounters().vanishes, 1u);
}

TEST_F(SimulatorTest, AVanishForATimeEndsByItself) {
    Begin();
    // Given a time, the port comes back without a call to Return. The client must still open it
    // anew.
    sim_->Vanish(50ms);
    ASSERT_TRUE(sim_->WaitPresent(false, 5s));
    ASSERT_TRUE(sim_->WaitPresent(true, 5s));
    LineClient again(sim_->PortName());
    ASSERT_TRUE(again.Send(zorsim::ReadRequest("185")));
    EXPECT_EQ(again.ReceiveFrame(5s), zorsim::Frame("5"));
}

TEST(SimulatorStop, StopEndsALateReplyAtOnce) {
    zorsim::Options o;
    o.link = false;
    o.faultSettings.lateDelay = 60s;
    zorsim::Simulator sim(o);
    ASSERT_TRUE(sim.Start());
    sim.QueueFaults({Fault::kLate});
    LineClient client(sim.DevicePath());
    client.Send(zorsim::ReadRequest("151"));
    // The exchange is logged before its late reply is due, so this returns while the 60 s delay is
    // still running.
    ASSERT_TRUE(sim.WaitForExchanges(1, 5s));
    auto start = std::chrono::steady_clock::now();
    sim.Stop();
    // Half the delay is a wide margin for a slow machine, yet shows that Stop did not wait the
    // delay out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The waiting reply must be given up, not sent early.
    EXPECT_EQ(sim.Exchanges().back().written, 0u);
}

}  // namespace

#else

// Leaves one test that reports itself as skipped, so a Windows run shows that these tests did not
// take place.
TEST(SimulatorPty, SkippedOnWindows) {
    GTEST_SKIP() << "pseudo-terminals are POSIX only; the Win32 line is tested over a COM pair";
}

#endif
