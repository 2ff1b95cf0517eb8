// The tap's start over real pseudo-terminals: what waited in a port before the tap began
// is taken before Start returns, so that what a host sends once it is told the tap
// forwards is never mistaken for part of that stray run.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "linetap/tap.h"

namespace {

using namespace std::chrono_literals;

// A pseudo-terminal whose slave the tap opens and whose master the test writes to.
struct Far {
    Far() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return;
        }
        path = ptsname(master);
        // Held open so that the line does not hang up around the tap's open.
        slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Far() {
        for (int fd : {slave, master}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void Send(const std::string& bytes) const {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int master = -1, slave = -1;
    std::string path;
};

std::string Frame(const std::string& text) {
    unsigned sum = 0;
    for (unsigned char c : text) {
        sum += c;
    }
    return "\x02" + text + static_cast<char>(sum & 0xFF) + "\x03";
}

TEST(TapStart, WhatWaitedIsTakenBeforeStartReturns) {
    Far host, device;
    if (host.slave < 0 || device.slave < 0) {
        GTEST_SKIP() << "no pseudo-terminals here";
    }
    const std::string waiting = Frame("152") + "xyz";
    host.Send(waiting);
    std::this_thread::sleep_for(50ms);  // through the pseudo-terminal to the slave's queue
    linetap::Tap tap;
    linetap::TapSettings settings;
    settings.hostPort = host.path;
    settings.devicePort = device.path;
    linetap::Side side{};
    int32_t result = 0;
    ASSERT_TRUE(tap.Open(settings, &side, &result)) << result;
    tap.Start();
    // At once, as a host does that acts on the tap's word that it forwards.
    host.Send(Frame("153"));
    std::this_thread::sleep_for(300ms);  // the stray run ends after 100 ms of quiet
    tap.Stop();
    std::vector<linetap::Record> records;
    tap.Take(&records);
    std::vector<std::string> stray;
    for (const linetap::Record& r : records) {
        if (r.type == linetap::Record::kAnomaly &&
            r.anomaly.kind == linetap::AnomalyKind::kBytesBeforeStx) {
            stray.emplace_back(r.anomaly.bytes.begin(), r.anomaly.bytes.end());
        }
    }
    ASSERT_EQ(stray.size(), 1u);
    EXPECT_EQ(stray[0], waiting);
}

}  // namespace
#endif
