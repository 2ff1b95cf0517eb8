// `zorlw poll` stops within one call bound of Ctrl-C, however slowly the line answers: a
// controller that trickles its reply byte by byte, each byte just within the read timeout,
// holds no call past its bound. The far end is a pseudo-terminal of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "hostside/session.h"
#include "tests/e2e/run_program.h"
#include "transactions/transactions.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `ms` for a request from the driver's side and reads it whole (its bytes come
// together); true when one came.
bool Asked(int master, int ms) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) {
        return false;
    }
    char buffer[64];
    while (poll(&p, 1, 5) == 1 && read(master, buffer, sizeof buffer) > 0) {
    }
    return true;
}

TEST(PollStop, CtrlCEndsThePollWithinOneCallBound) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[64];
    ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
                ptsname_r(master, path, sizeof path) == 0);
    const std::string link = "./zq" + std::to_string(getpid() % 1000000);
    unlink(link.c_str());
    ASSERT_EQ(symlink(path, link.c_str()), 0);

    // To every request: STX, then 29 bytes 90 ms apart at T = 100 ms, never an ETX.
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::thread far([&] {
        const auto end = Clock::now() + std::chrono::seconds(60);
        bool asked = false;
        while (!stop && Clock::now() < end) {
            if (!asked && !Asked(master, 20)) {
                continue;
            }
            asked = false;
            ++requests;
            for (int i = 0; i < 30 && !stop && !asked; ++i) {
                asked = i > 0 && Asked(master, 90);
                const char byte = i == 0 ? '\x02' : '7';
                if (!asked && write(master, &byte, 1) != 1) {
                    return;
                }
            }
        }
    });

    const int pid = zore2e::StartProgram(
        "zorlw", {"poll", "151", "--port", link, "--baud", "9600", "--timeout", "100"},
        "poll-stop.out", "poll-stop.err");
    ASSERT_GT(pid, 0);
    // Interrupted while the first call is under way.
    const auto asked = Clock::now() + std::chrono::seconds(10);
    while (requests == 0 && Clock::now() < asked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto interrupted = Clock::now();
    kill(pid, SIGINT);
    const int exitCode = zore2e::WaitForProgram(pid, std::chrono::seconds(60));
    const double took =
        std::chrono::duration<double, std::milli>(Clock::now() - interrupted).count();
    stop = true;
    far.join();
    close(master);
    unlink(link.c_str());

    const double bound = static_cast<double>(zor::CallBoundMs(zorhost::Line8N1(9600), 100));
    std::printf("zorlw poll ended %.1f ms after SIGINT (one call's bound: %.1f ms)\n", took, bound);
    EXPECT_GT(requests.load(), 0);
    EXPECT_NE(exitCode, -1);
    EXPECT_LE(took, bound);
}

}  // namespace
