// The Win32 platform's device-control block: the members the layer sets go in, every
// other member comes back exactly as the device reported it.
#include <gtest/gtest.h>

#include <cstring>

#include "serial/port_win32.h"

namespace {

// The members that the second test overwrites hold other values here, so one that fails to change
// shows up. Zeroing first gives the flags not named below a known state.
DCB Reported() {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 38400;
    dcb.fTXContinueOnXoff = 1;
    // This field is 17 bits wide: 0x1ABCD stays under its limit of 0x1FFFF and is held whole.
    dcb.fDummy2 = 0x1ABCD;
    dcb.wReserved = 0x1234;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 7;
    dcb.Parity = 1;
    dcb.StopBits = 2;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = '?';
    dcb.EofChar = 0x1A;
    dcb.EvtChar = 0x0D;
    dcb.wReserved1 = 0x5678;
    dcb.fOutX = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    return dcb;
}

TEST(DcbTest, ReadsTheTouchedMembers) {
    zor::LineState s;
    zor::win32::LineStateFromDcb(Reported(), &s);
    EXPECT_EQ(s.baudRate, 38400u);
    EXPECT_EQ(s.byteSize, 7);
    EXPECT_EQ(s.parity, 1);
    EXPECT_EQ(s.stopBits, 2);
    EXPECT_TRUE(s.outX);
    EXPECT_EQ(s.dtrControl, zor::kDtrHandshake);
    EXPECT_EQ(s.rtsControl, zor::kRtsToggle);
    EXPECT_EQ(s.errorChar, '?');
}

TEST(DcbTest, UntouchedMembersComeBackAsRead) {
    const DCB reported = Reported();
    zor::LineState s;
    zor::win32::LineStateFromDcb(reported, &s);
    s.baudRate = 9600;
    s.byteSize = 8;
    s.parity = 0;
    s.stopBits = 0;
    s.binary = true;
    s.parityCheck = true;
    s.outX = false;
    s.dtrControl = zor::kDtrDisable;
    s.rtsControl = zor::kRtsDisable;
    s.errorChar = static_cast<char>(0xFC);
    // Only s is passed in, so the members it was not asked to change, such as XonLim, have to
    // travel with it from the earlier read.
    const DCB applied = zor::win32::DcbFromLineState(s);
    EXPECT_EQ(applied.DCBlength, 28u);
    EXPECT_EQ(applied.BaudRate, 9600u);
    EXPECT_EQ(applied.ByteSize, 8);
    EXPECT_EQ(applied.Parity, 0);
    EXPECT_EQ(applied.StopBits, 0);
    EXPECT_EQ(applied.fBinary, 1u);
    EXPECT_EQ(applied.fParity, 1u);
    EXPECT_EQ(applied.fOutX, 0u);
    EXPECT_EQ(applied.fDtrControl, 0u);
    EXPECT_EQ(applied.fRtsControl, 0u);
    // Plain char may be signed, in which case 0xFC would read as -4; the cast compares the byte
    // itself.
    EXPECT_EQ(static_cast<unsigned char>(applied.ErrorChar), 0xFC);
    EXPECT_EQ(applied.fTXContinueOnXoff, 1u);
    EXPECT_EQ(applied.fDummy2, 0x1ABCDu);
    EXPECT_EQ(applied.wReserved, 0x1234);
    EXPECT_EQ(applied.XonLim, 2048);
    EXPECT_EQ(applied.XoffLim, 512);
    EXPECT_EQ(applied.XonChar, 0x11);
    EXPECT_EQ(applied.XoffChar, 0x13);
    EXPECT_EQ(applied.EofChar, 0x1A);
    EXPECT_EQ(applied.EvtChar, 0x0D);
    EXPECT_EQ(applied.wReserved1, 0x5678);
    // Unchanged state: the very block that was read.
    zor::LineState same;
    zor::win32::LineStateFromDcb(reported, &same);
    const DCB roundTrip = zor::win32::DcbFromLineState(same);
    // The 28 bytes of a DCB hold no padding, so comparing bytes covers the whole block, including
    // flags the checks above do not name, such as fOutxCtsFlow.
    EXPECT_EQ(std::memcmp(&roundTrip, &reported, sizeof reported), 0);
}

}  // namespace
