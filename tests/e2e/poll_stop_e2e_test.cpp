// `zorlw poll` stops within one call bound of Ctrl-C, however slowly the line answers: a
// controller that trickles its reply byte by byte, each byte just within the read timeout,
// holds no call past its bound. The far end is a pseudo-terminal the test plays.
#include <gtest/gtest.h>

#include <signal.h>

#include <sys/wait.h>
#include <chrono>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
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

// Ctrl-C while a call waits on a silent line says at once that the poll stops after the
// call, and how long that can take: the driver's bound at the line and timeout in force.
TEST(PollStop, CtrlCOnASilentLineSaysAtOnceHowLongTheStopCanTake) {
    zorsim::FarEnd far;
    ASSERT_TRUE(far.Ready()) << far.Why();
    far.StartTrickle(90);
    const std::string err = "poll-stop-note.err";
    const int pid = zore2e::StartProgram(
        "zorlw", {"poll", "151", "--port", far.Name(), "--baud", "9600", "--timeout", "300"},
        "poll-stop-note.out", err);
    ASSERT_GT(pid, 0);
    const auto asked = Clock::now() + std::chrono::seconds(10);
    while (far.Requests() == 0 && Clock::now() < asked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGINT);
    // A trickled reply holds the call for seconds: the note comes while it still runs.
    const double bound = static_cast<double>(zor::CallBoundMs(zordriverhost::Line8N1(9600), 300));
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "zorlw: stopping after the current call, which can take up to %.1f s (the "
                  "driver's bound on one call: 5 attempts at a read timeout of 300 ms)\n",
                  bound / 1000);
    std::string text;
    bool running = true;
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (text.find(expected) == std::string::npos && running && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(err);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        running = waitpid(pid, nullptr, WNOHANG) == 0;
    }
    EXPECT_TRUE(running) << "the note came only as the poll ended";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(zore2e::WaitForProgram(pid, std::chrono::seconds(60)), -1);
    far.StopTrickle();
}

}  // namespace
