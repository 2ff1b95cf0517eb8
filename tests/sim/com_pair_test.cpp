// The simulator on a serial device given by name: natively the slave side of a
// pseudo-terminal that the test holds the master of; in the Win32 build one end of a
// virtual null-modem pair of COM ports that scripts/with-com-pair makes and names in
// ZOR_TEST_COM_A (the simulator's end) and ZOR_TEST_COM_B (the test's).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/simulator.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;
using zorsim::Bytes;

// The test's end of the line.
class OtherEnd {
  public:
#ifdef _WIN32
    explicit OtherEnd(const std::string& com) {
        std::string path = "\\\\.\\" + com;
        h_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
        if (h_ == INVALID_HANDLE_VALUE) {
            return;
        }
        // The current state is read first and then changed in part, so fields not named here keep
        // the values the driver gave. SetCommState takes the structure as a whole.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        GetCommState(h_, &dcb);
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        SetCommState(h_, &dcb);
        // This combination makes ReadFile return at once with whatever has arrived, or wait up to
        // 50 ms for a first byte. The short wait lets ReceiveFrame look at its deadline again on a
        // silent line.
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = 50;
        SetCommTimeouts(h_, &t);
    }
    ~OtherEnd() {
        if (h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
    }
    bool ok() const {
        return h_ != INVALID_HANDLE_VALUE;
    }
    bool Send(const Bytes& b) {
        DWORD n = 0;
        return WriteFile(h_, b.data(), static_cast<DWORD>(b.size()), &n, nullptr) && n == b.size();
    }
    // Gathers bytes until the first ETX or the deadline, and returns what came, so a timeout shows
    // as an empty or unfinished frame. Reading one byte at a time leaves anything after the ETX
    // for the next call.
    Bytes ReceiveFrame(std::chrono::milliseconds timeout) {
        Bytes got;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline &&
               (got.empty() || got.back() != '\x03')) {
            char c;
            DWORD n = 0;
            if (ReadFile(h_, &c, 1, &n, nullptr) && n == 1) {
                got.push_back(c);
            }
        }
        return got;
    }

  private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
#else
    OtherEnd() {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        // Leaving early keeps device_ empty, which is how ok() reports the failure. A descriptor
        // that was opened is still closed by the destructor.
        if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
            return;
        }
        char name[128];
        if (ptsname_r(fd_, name, sizeof name) == 0) {
            device_ = name;
        }
    }
    ~OtherEnd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const {
        return !device_.empty();
    }
    const std::string& device() const {
        return device_;
    }
    // A short write counts as a failure, as does the -1 of an error, so true means the whole
    // request was handed over.
    bool Send(const Bytes& b) {
        return write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    }
    Bytes ReceiveFrame(std::chrono::milliseconds timeout) {
        Bytes got;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline &&
               (got.empty() || got.back() != '\x03')) {
            // The wait is cut into slices of 20 ms so that the deadline is kept. The read runs
            // only after POLLIN, since on a quiet line it would block past the deadline.
            pollfd p{fd_, POLLIN, 0};
            char c;
            if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN) && read(fd_, &c, 1) == 1) {
                got.push_back(c);
            }
        }
        return got;
    }

  private:
    int fd_ = -1;
    std::string device_;
#endif
};

// One simulator serves three exchanges on the same device: a plain read, a reply spoilt by a
// queued fault, and a read after the device went away and returned.
TEST(SimSerialDevice, AnswersOnADeviceAndComesBackAfterVanishing) {
    zorsim::Options o;
    o.baud = 9600;
#ifdef _WIN32
    const char* simEnd = std::getenv("ZOR_TEST_COM_A");
    const char* testEnd = std::getenv("ZOR_TEST_COM_B");
    if (simEnd == nullptr || testEnd == nullptr) {
        GTEST_SKIP() << "no virtual COM pair here: the test test_sim_com runs this case "
                        "through scripts/with-com-pair";
    }
    o.device = simEnd;
    OtherEnd other(testEnd);
#else
    // Declared before the simulator and so destroyed after it: the test's end stays open for as
    // long as the simulator lives.
    OtherEnd other;
    ASSERT_TRUE(other.ok());
    o.device = other.device();
#endif
    ASSERT_TRUE(other.ok());
    zorsim::Simulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    EXPECT_EQ(sim.PortName(), o.device);
    EXPECT_EQ(sim.LinkPath(), "");

    ASSERT_TRUE(other.Send(zorsim::ReadRequest("181")));
    EXPECT_EQ(other.ReceiveFrame(5s), zorsim::Frame("100"));

    // The fault is queued before the request that it is to spoil. The wait asks for 2 exchanges
    // because the read of 181 was the first.
    sim.QueueFaults({zorsim::Fault::kWrongFirstByte});
    ASSERT_TRUE(other.Send(zorsim::ReadRequest("281")));
    ASSERT_TRUE(sim.WaitForExchanges(2, 5s));
    Bytes sent = sim.Exchanges().back().sent;
    // The expected bytes come from the simulator's own record, as the test does not fix the value
    // of the wrong byte. From the second byte on, the reply must still be the normal frame for
    // 200.
    EXPECT_EQ(other.ReceiveFrame(5s), sent);
    EXPECT_EQ(sent.substr(1), zorsim::Frame("200").substr(1));

    sim.Vanish();
    // Each change is waited for before the next step. Without the wait for presence, the request
    // for 381 could go out while nobody is listening.
    ASSERT_TRUE(sim.WaitPresent(false, 5s));
    sim.Return();
    ASSERT_TRUE(sim.WaitPresent(true, 5s));
    ASSERT_TRUE(other.Send(zorsim::ReadRequest("381")));
    EXPECT_EQ(other.ReceiveFrame(5s), zorsim::Frame("300"));
}

}  // namespace
