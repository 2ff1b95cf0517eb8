// The POSIX platform: names, the termios it applies (read back through the master of a
// pseudo-terminal), exclusive use across processes, and handles that are never
// descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "entry/slots.h"
#include "serial/port.h"
#include "serial/port_posix.h"
#include "tests/serial/device_pair.h"
#include "tests/support/recording_host.h"

namespace {

using zor::LineState;
using zor::PortHandle;

TEST(DevicePathTest, NamesMapToDevices) {
    struct Case {
        const char* name;
        const char* path;
    };
    // COM in capitals followed by a number from 1 up maps to ttyS with one less, so COM10 is
    // ttyS9. Names that begin with "/" or "./" are used as they are. Everything else gets "/dev/"
    // in front, including ".x", "COM0" and the empty name, while "NUL" in capitals becomes the
    // null device.
    const Case cases[] = {
        {"COM1", "/dev/ttyS0"},  {"COM10", "/dev/ttyS9"},
        {"COM0", "/dev/COM0"},   {"COM", "/dev/COM"},
        {"COM1a", "/dev/COM1a"}, {"com1", "/dev/com1"},
        {"pts/3", "/dev/pts/3"}, {"ttyUSB0", "/dev/ttyUSB0"},
        {"/tmp/x", "/tmp/x"},    {"./ttyV0", "./ttyV0"},
        {".x", "/dev/.x"},       {"NUL", "/dev/null"},
        {"nul", "/dev/nul"},     {"", "/dev/"},
    };
    for (const Case& c : cases) {
        char path[64];
        ASSERT_TRUE(zor::posix::DevicePath(c.name, path, sizeof path)) << c.name;
        EXPECT_STREQ(path, c.path) << c.name;
    }
    // "/dev/ttyUSB0" needs 13 bytes with its terminator. The function refuses the short buffer,
    // since a path cut off could name a different device.
    char small[8];
    EXPECT_FALSE(zor::posix::DevicePath("ttyUSB0", small, sizeof small));
}

// A state that the conversion accepts, from which the tests below depart. The error character may
// be set as long as its replacement is not enabled, and binary has to be true.
LineState Base() {
    LineState s;
    s.baudRate = 9600;
    s.byteSize = 8;
    s.binary = true;
    s.parityCheck = true;
    s.errorChar = static_cast<char>(0xFC);
    return s;
}

TEST(TermiosTest, FramingAndSpeedMapToTermios) {
    struct Case {
        uint32_t baud;
        uint8_t size;
        uint8_t parity;
        uint8_t stop;
        speed_t speed;
        tcflag_t framing;
    };
    // Parity codes 1 to 4 are odd, even, mark and space. Mark and space need CMSPAR, with PARODD
    // telling them apart: set for mark, clear for space. Stop code 2 sets CSTOPB.
    const Case cases[] = {
        {9600, 8, 0, 0, B9600, CS8},
        {2400, 7, 2, 0, B2400, CS7 | PARENB},
        {19200, 7, 1, 2, B19200, CS7 | PARENB | PARODD | CSTOPB},
        {1200, 6, 3, 0, B1200, CS6 | PARENB | PARODD | CMSPAR},
        {300, 5, 4, 2, B300, CS5 | PARENB | CMSPAR | CSTOPB},
        {57600, 8, 0, 0, B57600, CS8},
        {115200, 8, 0, 0, B115200, CS8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        LineState s = Base();
        s.baudRate = c.baud;
        s.byteSize = c.size;
        s.parity = c.parity;
        s.stopBits = c.stop;
        termios tio{};
        // The structure starts with the flags of an interactive terminal, plus hardware flow
        // control and odd parity, so the checks show that the conversion clears them and does not
        // rely on a zeroed structure.
        tio.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        tio.c_iflag = ICRNL | IXON | ISTRIP | INPCK;
        tio.c_oflag = OPOST;
        tio.c_cflag = CRTSCTS | PARODD;
        ASSERT_TRUE(zor::posix::TermiosFromLineState(s, &tio));
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.framing);
        // CREAD turns the receiver on and CLOCAL makes the line ignore carrier detect. Without
        // CLOCAL a device with no carrier signal could block or report a hangup.
        EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL | CRTSCTS), tcflag_t(CREAD | CLOCAL));
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        // Bytes with a parity error pass as received: no replacement, no stripping.
        EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | INPCK | PARMRK | IGNPAR), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        // With both at 0 the kernel's read returns at once with what is there. Waiting for the
        // read timeout is therefore not left to the terminal.
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        // And back.
        LineState back;
        // Converting back has to give the original codes, which checks both directions against
        // each other: mark parity, for example, must not come back as odd.
        zor::posix::LineStateFromTermios(tio, -1, &back);
        EXPECT_EQ(back.baudRate, c.baud);
        EXPECT_EQ(back.byteSize, c.size);
        EXPECT_EQ(back.parity, c.parity);
        EXPECT_EQ(back.stopBits, c.stop);
    }
}

TEST(TermiosTest, WhatTermiosCannotExpressIsRefused) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(LineState&);
    };
    // Each row changes one member of an accepted state, so the refusal can have no other cause.
    // Refusing matters because a setting silently dropped would leave the port running differently
    // from what was asked.
    const Case cases[] = {
        {"rate 12345", [](LineState& s) { s.baudRate = 12345; }},
        {"rate 0", [](LineState& s) { s.baudRate = 0; }},
        {"4 data bits", [](LineState& s) { s.byteSize = 4; }},
        {"9 data bits", [](LineState& s) { s.byteSize = 9; }},
        {"parity code 5", [](LineState& s) { s.parity = 5; }},
        {"1.5 stop bits", [](LineState& s) { s.stopBits = 1; }},
        {"stop bits code 3", [](LineState& s) { s.stopBits = 3; }},
        {"DTR handshake", [](LineState& s) { s.dtrControl = zor::kDtrHandshake; }},
        {"RTS toggle", [](LineState& s) { s.rtsControl = zor::kRtsToggle; }},
        {"DSR flow", [](LineState& s) { s.outxDsrFlow = true; }},
        {"not binary", [](LineState& s) { s.binary = false; }},
        {"replace with 0xFC", [](LineState& s) { s.errorCharEnabled = true; }},
    };
    for (const Case& c : cases) {
        LineState s = Base();
        c.change(s);
        termios tio{};
        EXPECT_FALSE(zor::posix::TermiosFromLineState(s, &tio)) << c.what;
    }
}

TEST(TermiosTest, FlowControlMaps) {
    LineState s = Base();
    // The RTS handshake corresponds to CRTSCTS, which covers both directions in hardware. For the
    // software kind, outX is IXON, obeying a received XOFF, and inX is IXOFF, sending one.
    s.rtsControl = zor::kRtsHandshake;
    s.outX = true;
    s.inX = true;
    termios tio{};
    ASSERT_TRUE(zor::posix::TermiosFromLineState(s, &tio));
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(tio.c_iflag & IXON, 0u);
    EXPECT_NE(tio.c_iflag & IXOFF, 0u);
    LineState back;
    // termios holds nothing about the DTR level, so it is passed separately as modem line bits.
    // TIOCM_DTR set there comes back as kDtrEnable.
    zor::posix::LineStateFromTermios(tio, TIOCM_DTR, &back);
    EXPECT_EQ(back.rtsControl, zor::kRtsHandshake);
    EXPECT_EQ(back.dtrControl, zor::kDtrEnable);
    EXPECT_TRUE(back.outX);
    EXPECT_TRUE(back.inX);
}

class PtyTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can take a working
    // pair for granted.
    void SetUp() override { ASSERT_TRUE(pair.Ready()) << pair.Why(); }
    // The slave's termios as the kernel holds it, read through the master.
    termios Slave() {
        termios tio{};
        EXPECT_EQ(tcgetattr(pair.MasterFd(), &tio), 0);
        return tio;
    }
    // The test framework builds a new fixture for each test, so each one gets its own
    // pseudo-terminal and no settings carry over.
    zortest::DevicePair pair;
};

TEST_F(PtyTest, OpensByDevNameByPathAndByRelativePath) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Builds a path from the working directory up to the root and down to the device. From
    // "/home/u" the two slashes give "./../..", and the absolute device path is appended. The
    // leading "./" keeps the name from getting "/dev/" in front.
    std::string relative = ".";
    for (const char* p = cwd; *p != '\0'; ++p) {
        // A slash with nothing after it is not counted. That happens when the working directory is
        // the root itself, where no step up is needed.
        if (*p == '/' && p[1] != '\0') {
            relative += "/..";
        }
    }
    relative += pair.Path();
    for (const std::string& name : {pair.Name(), pair.Path(), relative}) {
        SCOPED_TRACE(name);
        PortHandle port = zor::kNoPort;
        ASSERT_EQ(zor::PortOpen(name.c_str(), {4800, 8, 0, 0}, 8, &port), zor::PortResult::kOk);
        const termios tio = Slave();
        EXPECT_EQ(cfgetospeed(&tio), B4800);
        EXPECT_EQ(zor::PortClose(port), zor::PortResult::kOk);
    }
}

// A pseudo-terminal has no serial settings: it refuses low latency, and the port opens
// and carries bytes all the same.
TEST_F(PtyTest, RefusesLowLatencyAndStillWorks) {
    PortHandle port = zor::kNoPort;
    ASSERT_EQ(zor::PortOpen(pair.Name().c_str(), {9600, 8, 0, 0}, 8, &port), zor::PortResult::kOk);
    // Asks the platform directly, because PortOpen ignores the refusal and its result cannot show
    // it.
    EXPECT_FALSE(zor::NativeSerial().SetLowLatency(port));
    EXPECT_EQ(zor::PortWrite(port, "\x02", 1, nullptr), zor::PortResult::kOk);
    char c = 0;
    EXPECT_EQ(read(pair.MasterFd(), &c, 1), 1);
    EXPECT_EQ(c, '\x02');
    EXPECT_EQ(zor::PortClose(port), zor::PortResult::kOk);
    EXPECT_FALSE(zor::NativeSerial().SetLowLatency(port));  // closed: no descriptor to ask
}

TEST_F(PtyTest, AppliedLineReadsBackWithTcgetattr) {
    struct Case {
        LineParams line;
        speed_t speed;
        bool twoStopBits;
    };
    const Case cases[] = {
        {{9600, 8, 0, 0}, B9600, false},
        {{19200, 8, 2, 0}, B19200, true},
        {{2400, 7, 0, 3}, B2400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.baudRate);
        PortHandle port = zor::kNoPort;
        ASSERT_EQ(zor::PortOpen(pair.Name().c_str(), c.line, 8, &port), zor::PortResult::kOk);
        const termios tio = Slave();
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        // Stop bits and speed are compared, but not data bits or parity: the 2400 row asks for 7
        // bits and mark parity, which a pseudo-terminal does not keep.
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL | CRTSCTS), tcflag_t(CREAD | CLOCAL));
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | INPCK), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        EXPECT_EQ(zor::PortClose(port), zor::PortResult::kOk);
    }
}

// A pseudo-terminal keeps 8 bits without parity whatever is asked, so a parity asked of
// one already at 8N1 and at the same speed changes nothing, which the C library calls
// invalid; the port opens all the same, as at any other framing.
TEST_F(PtyTest, AFramingThatChangesNothingStillOpens) {
    // The first three lines differ from 9600 8N1 only in what a pseudo-terminal drops, so nothing
    // at all changes. The fourth also asks for two stop bits, which it does keep, so part of that
    // request takes effect.
    for (const LineParams line : {LineParams{9600, 8, 0, 2}, LineParams{9600, 8, 0, 1},
                                  LineParams{9600, 7, 0, 2}, LineParams{9600, 8, 2, 2}}) {
        SCOPED_TRACE(testing::Message() << line.dataBits << " bits, parity " << line.parity
                                        << ", stop bits " << line.stopBits);
        PortHandle port = zor::kNoPort;
        // This open and close put the terminal at 9600 8N1 first. The settings outlast the close
        // because the master side stays open.
        ASSERT_EQ(zor::PortOpen(pair.Name().c_str(), {9600, 8, 0, 0}, 8, &port),
                  zor::PortResult::kOk);
        ASSERT_EQ(zor::PortClose(port), zor::PortResult::kOk);
        EXPECT_EQ(zor::PortOpen(pair.Name().c_str(), line, 8, &port), zor::PortResult::kOk);
        EXPECT_EQ(zor::PortClose(port), zor::PortResult::kOk);
    }
}

TEST_F(PtyTest, UnexpressibleLineIsFiveAndLeavesThePortFree) {
    struct Case {
        LineParams line;
        uint16_t flags;
    };
    // In order: an unknown rate, 9 data bits, 1.5 stop bits, parity code 5, then the flags for DTR
    // handshake and RTS toggle on an otherwise valid line.
    const Case cases[] = {
        {{12345, 8, 0, 0}, 8}, {{9600, 9, 0, 0}, 8},      {{9600, 8, 1, 0}, 8},
        {{9600, 8, 0, 5}, 8},  {{9600, 8, 0, 0}, 0x8000}, {{9600, 8, 0, 0}, 0x2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.line.baudRate << " " << c.line.dataBits << " " << c.line.stopBits << " "
                     << c.line.parity << " flags " << c.flags);
        PortHandle port = zor::kNoPort;
        EXPECT_EQ(zor::PortOpen(pair.Name().c_str(), c.line, c.flags, &port),
                  zor::PortResult::kStateNotApplied);
        // After the failed open the output holds no live handle, so a caller that closes it anyway
        // gets an error and disturbs nothing.
        EXPECT_EQ(zor::PortClose(port), zor::PortResult::kIoFailed);  // closed already
        // The device is held exclusively while open, so a valid open right after the refusal
        // proves that the failed one let go of it.
        ASSERT_EQ(zor::PortOpen(pair.Name().c_str(), {9600, 8, 0, 0}, 8, &port),
                  zor::PortResult::kOk);
        EXPECT_EQ(zor::PortClose(port), zor::PortResult::kOk);
    }
}

TEST_F(PtyTest, ModemLinesAndHandshakeOpenOnADeviceWithoutModemLines) {
    // These flags enable DTR, enable RTS and ask for the RTS handshake. A pseudo-terminal has no
    // modem lines to drive, and that must not make the open fail.
    for (uint16_t flags : {uint16_t{0x0101}, uint16_t{0x0202}, uint16_t{0x1000}}) {
        PortHandle port = zor::kNoPort;
        ASSERT_EQ(zor::PortOpen(pair.Name().c_str(), {9600, 8, 0, 0}, flags, &port),
                  zor::PortResult::kOk)
            << flags;
        // Merely raising RTS must not turn on hardware flow control, so CRTSCTS is expected for
        // 0x1000 alone.
        EXPECT_EQ((Slave().c_cflag & CRTSCTS) != 0, flags == 0x1000);
        EXPECT_EQ(zor::PortClose(port), zor::PortResult::kOk);
    }
}

TEST_F(PtyTest, AnotherProcessCannotOpenThePortInUse) {
    PortHandle port = zor::kNoPort;
    ASSERT_EQ(zor::PortOpen(pair.Name().c_str(), {9600, 8, 0, 0}, 8, &port), zor::PortResult::kOk);
    // Opens the same name in a forked process and passes the result back as its exit status. An
    // abnormal end gives -1, which equals neither expected result.
    auto openInChild = [&]() {
        const pid_t child = fork();
        if (child == 0) {
            PortHandle mine = zor::kNoPort;
            // _exit skips the exit handlers and output buffers copied from the parent, which would
            // otherwise run or be printed twice. The port the child may have opened is released
            // when the process ends.
            _exit(static_cast<int>(zor::PortOpen(pair.Name().c_str(), {9600, 8, 0, 0}, 8, &mine)));
        }
        int status = 0;
        waitpid(child, &status, 0);
        return static_cast<zor::PortResult>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    };
    EXPECT_EQ(openInChild(), zor::PortResult::kOpenFailed);
    ASSERT_EQ(zor::PortClose(port), zor::PortResult::kOk);
    EXPECT_EQ(openInChild(), zor::PortResult::kOk);
}

TEST_F(PtyTest, HandlesAreNeverDescriptors) {
    PortHandle port = zor::kNoPort;
    ASSERT_EQ(zor::PortOpen(pair.Name().c_str(), {9600, 8, 0, 0}, 8, &port), zor::PortResult::kOk);
    const int fd = pair.MasterFd();
    // Nothing that is not a live handle of the layer reaches a descriptor.
    const PortHandle forged[] = {0,
                                 static_cast<PortHandle>(fd),
                                 0,
                                 1,
                                 2,
                                 port + 1,
                                 port ^ 0x100,
                                 port & 0xFF,
                                 zor::kInvalidPort};
    for (PortHandle h : forged) {
        uint32_t n = 0;
        char byte;
        EXPECT_EQ(zor::PortWrite(h, "x", 1, &n), zor::PortResult::kIoFailed) << h;
        EXPECT_EQ(zor::PortReadExact(h, &byte, 1, &n), zor::PortResult::kIoFailed) << h;
        EXPECT_EQ(zor::PortClose(h), zor::PortResult::kIoFailed) << h;
    }
    // The closes in the loop were the dangerous calls. Had a number been taken for a descriptor,
    // the master or standard output would be closed by now.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_NE(fcntl(1, F_GETFD), -1);
    // A closed handle stays dead even when its slot is reused.
    ASSERT_EQ(zor::PortClose(port), zor::PortResult::kOk);
    PortHandle next = zor::kNoPort;
    ASSERT_EQ(zor::PortOpen(pair.Name().c_str(), {9600, 8, 0, 0}, 8, &next), zor::PortResult::kOk);
    EXPECT_NE(next, port);
    // The new port is open at this point, so a stale handle accepted here would close somebody
    // else's port.
    EXPECT_EQ(zor::PortClose(port), zor::PortResult::kIoFailed);
    EXPECT_EQ(zor::PortClose(next), zor::PortResult::kOk);
}

// The platform keeps the timeouts the driver sets, the two totals, and refuses the Win32
// modes it does not carry out instead of ignoring them.
TEST_F(PtyTest, OnlyTheTotalTimeoutsAreTaken) {
    PortHandle port = zor::kNoPort;
    ASSERT_EQ(zor::PortOpen(pair.Name().c_str(), {9600, 8, 0, 0}, 8, &port), zor::PortResult::kOk);
    const zor::SerialPlatform& native = zor::NativeSerial();
    // Each of the first three rows sets one field the platform does not support: the read interval
    // and the two per-byte multipliers. The last is the Win32 form for a read that returns at
    // once.
    const zor::PortTimeouts refused[] = {{10, 0, 1000, 0, 1016},
                                         {0, 1, 1000, 0, 1016},
                                         {0, 0, 1000, 1, 1016},
                                         {0xFFFFFFFFu, 0, 0, 0, 0}};
    for (const zor::PortTimeouts& t : refused) {
        EXPECT_FALSE(native.SetTimeouts(port, t));
    }
    // A refused request must change nothing, so the values are still those PortOpen set: 1000 ms
    // for reads and 1016 ms for writes.
    zor::PortTimeouts now;
    ASSERT_TRUE(native.GetTimeouts(port, &now));
    EXPECT_EQ(now.readInterval, 0u);
    EXPECT_EQ(now.readTotalMultiplier, 0u);
    EXPECT_EQ(now.readTotalConstant, 1000u);
    EXPECT_EQ(now.writeTotalMultiplier, 0u);
    EXPECT_EQ(now.writeTotalConstant, 1016u);
    EXPECT_TRUE(native.SetTimeouts(port, {0, 0, 20, 0, 0}));
    char byte;
    uint32_t n = 0;
    EXPECT_EQ(zor::PortReadExact(port, &byte, 1, &n), zor::PortResult::kIoFailed);  // 20 ms
    EXPECT_EQ(zor::PortClose(port), zor::PortResult::kOk);
}

TEST_F(PtyTest, FarEndHangupFailsTheRead) {
    PortHandle port = zor::kNoPort;
    ASSERT_EQ(zor::PortOpen(pair.Name().c_str(), {9600, 8, 0, 0}, 8, &port), zor::PortResult::kOk);
    // The unit is 10 ms, so 6000 is 60 seconds. The 30-second limit below leaves plenty of room
    // for a slow machine and still tells a hangup from a timeout.
    zor::PortSetReadTimeout(port, 6000);
    pair.HangUp();
    char byte;
    uint32_t n = 0;
    // Fails on the hangup, not after the minute of the read timeout.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zor::PortReadExact(port, &byte, 1, &n), zor::PortResult::kIoFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The handle outlives its device and has to be closed as usual, or its table slot would stay
    // taken.
    EXPECT_EQ(zor::PortClose(port), zor::PortResult::kOk);
}

// A device that vanishes and comes back under the same name, as a USB adapter pulled and
// put back, or the simulator's link: a new pseudo-terminal each time, behind one link.
class ReturningDevice {
  public:
    // The process number keeps parallel runs apart, and the remainder limits the name to ten
    // characters. "./" makes the name a path used as it is.
    ReturningDevice() : link_("./zr" + std::to_string(getpid() % 1000000)) { Return(); }
    ~ReturningDevice() {
        Vanish();
        unlink(link_.c_str());
    }
    // Closing the master hangs up the other side, as pulling the plug would. Setting -1 makes a
    // second call harmless, which the destructor relies on after a test has already called this.
    void Vanish() {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }
    // Call Vanish first, since the descriptor stored here is overwritten without being closed. The
    // ASSERTs leave this function on failure, not the test that called it.
    void Return() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char path[64];
        ASSERT_TRUE(master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 &&
                    ptsname_r(master_, path, sizeof path) == 0);
        // symlink does not replace an existing name, so the new link is made beside the old one
        // and renamed over it. The rename happens in one step, so the name never points to nothing
        // in between.
        const std::string next = link_ + ".n";
        unlink(next.c_str());
        ASSERT_EQ(symlink(path, next.c_str()), 0);
        ASSERT_EQ(rename(next.c_str(), link_.c_str()), 0);
    }
    const std::string& Name() const { return link_; }
    int MasterFd() const { return master_; }

  private:
    std::string link_;
    int master_ = -1;
};

TEST(ReopenPortTest, VanishAndReturnCyclesKeepDescriptorsAndTableFlat) {
    ReturningDevice device;
    InstanceArea area{};
    InitBlock init = zortest::InitBlockFor(device.Name(), 100);
    RequestBlock request{&area, ZOR_FN_INIT, {}, &init};
    ASSERT_EQ(zor::Init(&request), zor::HostResult::kOk);
    // The same request is used again without parameters, so the reopen has to find the port's name
    // and line in what Init left in the area.
    request.function = ZOR_FN_REOPEN_PORT;
    request.params = nullptr;
    // Both counts are taken with one port open. Any reopen that fails to release the previous
    // handle or descriptor would raise them by one per cycle.
    const size_t descriptors = zortest::OpenHandleCount();
    const size_t ports = zor::posix::OpenPortCount();
    for (int cycle = 0; cycle < 1000; ++cycle) {
        // The old device is gone before the reopen, so the handle in the area belongs to a dead
        // terminal and closing it still has to free its slot.
        device.Vanish();
        device.Return();
        ASSERT_EQ(zor::ReopenPort(&request), zor::HostResult::kOk) << "cycle " << cycle;
        ASSERT_NE(area.port, 0u);
        EXPECT_EQ(area.state, 1u);
    }
    std::printf("after 1000 cycles: %zu descriptors (before: %zu), %zu ports open (before: %zu)\n",
                zortest::OpenHandleCount(), descriptors, zor::posix::OpenPortCount(), ports);
    EXPECT_EQ(zortest::OpenHandleCount(), descriptors);
    EXPECT_EQ(zor::posix::OpenPortCount(), ports);
    // The handle kept is the device that is there now.
    uint32_t written = 0;
    ASSERT_EQ(zor::PortWrite(area.port, "ping", 4, &written), zor::PortResult::kOk);
    char got[4] = {};
    ASSERT_EQ(read(device.MasterFd(), got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "ping");

    // An open that fails leaves the area without a port, and nothing open.
    device.Vanish();
    unlink(device.Name().c_str());
    EXPECT_EQ(zor::ReopenPort(&request), zor::HostResult::kCommFail);
    EXPECT_EQ(area.port, 0u);
    // One less than before: the old port was closed although the new open failed, and the failure
    // itself left no entry behind.
    EXPECT_EQ(zor::posix::OpenPortCount(), ports - 1);
}

TEST(PortTableTest, HoldsEveryPortOfAHostAndSaysWhenFull) {
    // Enough descriptors for a full table, where the system allows it.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The 64 extra descriptors are for what the process already has open besides the ports.
    const rlim_t needed = zor::kPortTableSize + 64;
    // A process may raise its soft limit up to the hard one. If the hard limit is too low nothing
    // is changed, and the checks for a full table are skipped further down.
    if (limit.rlim_cur < needed && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed)) {
        rlimit raised = limit;
        raised.rlim_cur = needed;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    zortest::ResetHost();
    std::vector<PortHandle> handles;
    // The null device can be opened any number of times, so it fills the table without real
    // hardware. The loop ends at the first refusal, from the table or from the descriptor limit.
    for (;;) {
        PortHandle h = zor::kNoPort;
        if (zor::PortOpen("NUL", {9600, 8, 0, 0}, 8, &h) != zor::PortResult::kOk) {
            EXPECT_EQ(h, zor::kInvalidPort);
            break;
        }
        ASSERT_NE(h, zor::kNoPort);
        handles.push_back(h);
        ASSERT_LE(handles.size(), zor::kPortTableSize);
    }
    // The limit is read again because the increase may have been left out or refused. The table
    // can be expected to be full only if the limit really allows it.
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    if (now.rlim_cur >= needed) {
        EXPECT_EQ(handles.size(), zor::kPortTableSize);
        // The layer itself says nothing; the platform's last error tells, and Init logs it.
        EXPECT_EQ(zor::NativeSerial().LastError(), zor::kErrorPortTableFull);
        EXPECT_TRUE(zortest::Logs().empty());
        InstanceArea area{};
        InitBlock block{"NUL", 1, 100, {9600, 8, 0, 0}};
        RequestBlock request{&area, ZOR_FN_INIT, {}, &block};
        EXPECT_EQ(zor::Init(&request), zor::HostResult::kCommFail);
        // Init writes two entries: a trace with the specific reason and the table size, then the
        // general failure message used for a port that does not open.
        ASSERT_EQ(zortest::Logs().size(), 2u);
        EXPECT_EQ(zortest::Logs()[0].level, ZOR_LOG_TRACE);
        EXPECT_EQ(zortest::Logs()[0].format,
                  "ZORLW: %s not opened: all %u ports of the port table are in use.");
        EXPECT_EQ(zortest::Logs()[0].args, (std::vector<std::string>{"NUL", "1024"}));
        EXPECT_EQ(zortest::Logs()[1].format, "ZORLW:Fail to open COMM port %s");
    }
    // The opens that were refused must not have taken a slot, so the count equals the handles
    // collected.
    EXPECT_EQ(zor::posix::OpenPortCount(), handles.size());
    for (PortHandle h : handles) {
        EXPECT_EQ(zor::PortClose(h), zor::PortResult::kOk);
    }
    PortHandle h = zor::kNoPort;
    // Once all are closed, the table has to accept a port again.
    EXPECT_EQ(zor::PortOpen("NUL", {9600, 8, 0, 0}, 8, &h), zor::PortResult::kOk);
    EXPECT_EQ(zor::PortClose(h), zor::PortResult::kOk);
    // The limit belongs to the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Terminals of the system are not serial lines, under their own names or any other.
TEST(PortNamesTest, TerminalsOfTheSystemAreRefused) {
    const std::string link = "./zt" + std::to_string(getpid() % 1000000);
    unlink(link.c_str());
    // The link has a harmless name but leads to the terminal, so a check of the name alone would
    // let it through.
    ASSERT_EQ(symlink("/dev/tty", link.c_str()), 0);
    for (const std::string& name : {std::string("tty"), std::string("console"), std::string("ptmx"),
                                    std::string("/dev/ptmx"), link}) {
        SCOPED_TRACE(name);
        PortHandle h = zor::kNoPort;
        EXPECT_EQ(zor::PortOpen(name.c_str(), {9600, 8, 0, 0}, 8, &h),
                  zor::PortResult::kOpenFailed);
    }
    unlink(link.c_str());
}

// Runs `body` in a child process that leads a session of its own, with a fresh
// pseudo-terminal as its controlling terminal at 38400 baud (`ctty`: the child's
// descriptor of it, `cttyName`: its name as a host would give it). Returns what body wrote
// into its result, or {-1, -1} when the child could not be set up.
struct ChildResult {
    int first = -1;
    int second = -1;
};
// The fork is needed because setsid fails in a process that leads its group, which a new child
// never does. It also spares the test process the loss of its own terminal. Body runs in the
// child, so a failed EXPECT there would not reach the parent; results have to travel in the
// returned numbers.
ChildResult InSessionWithATerminal(
    const std::function<ChildResult(int ctty, const std::string& cttyName)>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        ChildResult r;
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        char name[64];
        if (setsid() >= 0 && master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
            ptsname_r(master, name, sizeof name) == 0) {
            const int ctty = open(name, O_RDWR);
            termios tio{};
            if (ctty >= 0 && ioctl(ctty, TIOCSCTTY, 0) == 0 && tcgetattr(ctty, &tio) == 0) {
                // 38400 serves as a mark. The tests open ports at 2400, so a different speed
                // afterwards shows that the terminal was touched.
                cfsetspeed(&tio, B38400);
                tcsetattr(ctty, TCSANOW, &tio);
                r = body(ctty, std::string(name).substr(std::strlen("/dev/")));
            }
        }
        // This is written even when the setup failed, so the parent reads {-1, -1} instead of
        // waiting. Two ints are small enough for a pipe to deliver in one piece.
        ssize_t n = write(pipeFds[1], &r, sizeof r);
        _exit(n == sizeof r ? 0 : 1);
    }
    // The parent gives up its writing end, otherwise a child that dies early would leave the read
    // below waiting forever.
    close(pipeFds[1]);
    ChildResult r;
    if (child < 0 || read(pipeFds[0], &r, sizeof r) != sizeof r) {
        r = {};
    }
    close(pipeFds[0]);
    int status = 0;
    // After a failed fork child is -1, and waitpid with -1 would wait for any other child of the
    // process.
    if (child > 0) {
        waitpid(child, &status, 0);
    }
    return r;
}

// Also sets the speed back after finding it changed, so that in a loop each interference is
// counted once and not again on every later call. A terminal that cannot be read counts as
// changed.
bool StillAt38400(int ctty) {
    termios tio{};
    if (tcgetattr(ctty, &tio) != 0) {
        return false;
    }
    if (cfgetospeed(&tio) == B38400) {
        return true;
    }
    cfsetspeed(&tio, B38400);
    tcsetattr(ctty, TCSANOW, &tio);
    return false;
}

// 4:64 and up are the ttyS serial ports, below them the virtual consoles.
TEST(SystemTerminalTest, DeviceNumbersOfTheSystemsTerminals) {
    struct Case {
        unsigned majorNumber, minorNumber;
        bool terminal;
    };
    // 5:0 to 5:2 are /dev/tty, the console and the pseudo-terminal multiplexer. The ranges are
    // tested at their edges: 4:63 is the last virtual console and 4:64 the first serial port. 136
    // is a pseudo-terminal, 188 and 166 are USB serial devices, and all three must stay usable.
    const Case cases[] = {{5, 0, true},    {5, 1, true},    {5, 2, true},    {4, 0, true},
                          {4, 63, true},   {4, 64, false},  {4, 255, false}, {5, 3, false},
                          {136, 0, false}, {188, 0, false}, {166, 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(zor::posix::IsSystemTerminalDevice(c.majorNumber, c.minorNumber), c.terminal)
            << c.majorNumber << ":" << c.minorNumber;
    }
}

// The process's own controlling terminal is a terminal of the system, under any name.
TEST(SystemTerminalTest, TheControllingTerminalIsRefusedUnderItsOwnName) {
    const ChildResult r = InSessionWithATerminal([](int ctty, const std::string& name) {
        ChildResult out;
        PortHandle h = zor::kNoPort;
        out.first = static_cast<int>(zor::PortOpen(name.c_str(), {2400, 8, 0, 0}, 8, &h));
        if (out.first == 0) {
            zor::PortClose(h);
        }
        // The refusal alone is not enough: the open has to be turned down before any settings
        // reach the terminal.
        out.second = StillAt38400(ctty) ? 1 : 0;
        return out;
    });
    ASSERT_NE(r.first, -1) << "no session with a controlling terminal";
    EXPECT_EQ(r.first, static_cast<int>(zor::PortResult::kOpenFailed));
    EXPECT_EQ(r.second, 1) << "the controlling terminal was reconfigured";
}

// The prober's race: a link that changes between a pseudo-terminal and /dev/tty while
// ports are opened through it. What was opened is checked, not the name, so no open
// reaches the terminal, and the pseudo-terminal still opens.
TEST(SystemTerminalTest, ALinkSwappedWithDevTtyNeverOpensTheTerminal) {
    zortest::DevicePair target;
    ASSERT_TRUE(target.Ready()) << target.Why();
    const std::string link = "./zk" + std::to_string(getpid() % 1000000);
    const ChildResult r = InSessionWithATerminal([&](int ctty, const std::string&) {
        std::atomic<bool> stop{false};
        // Points the link at the pseudo-terminal on even rounds and at /dev/tty on odd ones,
        // swapping by rename so that an open finds one or the other. The round limit ends the
        // thread even if stop were never set.
        std::thread swapper([&] {
            const std::string next = link + ".n";
            for (int i = 0; !stop && i < 10000000; ++i) {
                unlink(next.c_str());
                if (symlink(i % 2 == 0 ? target.Path().c_str() : "/dev/tty", next.c_str()) != 0 ||
                    rename(next.c_str(), link.c_str()) != 0) {
                    break;
                }
            }
        });
        // Counting starts from zero here, which keeps the -1 of a failed setup recognizable to the
        // parent.
        ChildResult out{0, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; ++i) {
            PortHandle h = zor::kNoPort;
            // Failed opens are expected and not counted: the link may not exist yet, or may lead
            // to /dev/tty at that moment.
            if (zor::PortOpen(link.c_str(), {2400, 8, 0, 0}, 8, &h) == zor::PortResult::kOk) {
                ++out.first;
                out.second += StillAt38400(ctty) ? 0 : 1;
                zor::PortClose(h);
            }
        }
        stop = true;
        // The thread has to be finished before the link is removed, or it could create the link
        // again.
        swapper.join();
        unlink(link.c_str());
        return out;
    });
    std::printf("opens through the swapped link: %d, of them the controlling terminal: %d\n",
                r.first, r.second);
    ASSERT_NE(r.first, -1) << "no session with a controlling terminal";
    // If no open had succeeded, the zero below would prove nothing.
    EXPECT_GT(r.first, 0);
    EXPECT_EQ(r.second, 0);
}

TEST(PortTableTest, InstancesOnManyThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Eight threads open and close 200 times each, so slots pass quickly between them. The
        // second close must fail even if another thread has taken over the slot in the meantime.
        // An atomic counter collects the failures, and the check is made once after all threads
        // have ended.
        threads.emplace_back([&failures]() {
            for (int i = 0; i < 200; ++i) {
                PortHandle h = zor::kNoPort;
                uint32_t n = 0;
                if (zor::PortOpen("NUL", {9600, 8, 0, 0}, 8, &h) != zor::PortResult::kOk ||
                    zor::PortWrite(h, "abc", 3, &n) != zor::PortResult::kOk ||
                    zor::PortClose(h) != zor::PortResult::kOk ||
                    zor::PortClose(h) != zor::PortResult::kIoFailed) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
