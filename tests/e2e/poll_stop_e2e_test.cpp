// `zorlw poll` stops within one call bound of Ctrl-C, however slowly the line answers: a
// controller that trickles its reply byte by byte, each byte just within the read timeout,
// holds no call past its bound. The far end is a pseudo-terminal the test plays.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "driverhost/session.h"
#include "sim/far_end.h"
#include "tests/e2e/run_program.h"
#include "transactions/transactions.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(PollStop, CtrlCEndsThePollWithinOneCallBound) {
    // To every request: STX, then 29 bytes 90 ms apart at T = 100 ms, never an ETX.
    zorsim::FarEnd far;
    ASSERT_TRUE(far.Ready()) << far.Why();
    far.StartTrickle(90);

    const int pid = zore2e::StartProgram(
        "zorlw", {"poll", "151", "--port", far.Name(), "--baud", "9600", "--timeout", "100"},
        "poll-stop.out", "poll-stop.err");
    ASSERT_GT(pid, 0);
    // Interrupted while the first call is under way.
    const auto asked = Clock::now() + std::chrono::seconds(10);
    while (far.Requests() == 0 && Clock::now() < asked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto interrupted = Clock::now();
    kill(pid, SIGINT);
    const int exitCode = zore2e::WaitForProgram(pid, std::chrono::seconds(60));
    const double took =
        std::chrono::duration<double, std::milli>(Clock::now() - interrupted).count();
    far.StopTrickle();

    const double bound = static_cast<double>(zor::CallBoundMs(zordriverhost::Line8N1(9600), 100));
    std::printf("zorlw poll ended %.1f ms after SIGINT (one call's bound: %.1f ms)\n", took, bound);
    EXPECT_GT(far.Requests(), 0);
    EXPECT_NE(exitCode, -1);
    EXPECT_LE(took, bound);
}

}  // namespace
