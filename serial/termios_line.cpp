// The mapping between termios records and the serial layer's LineState.
#include "serial/termios_line.h"

#include <sys/ioctl.h>

namespace zor::posix {
namespace {

// Only an exact rate matches; nothing is rounded to a neighbour, and *code is left alone on
// failure.
bool SpeedCode(uint32_t rate, speed_t* code) {
    for (const Speed& s : kSpeeds) {
        if (s.rate == rate) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

uint32_t SpeedRate(speed_t code) {
    for (const Speed& s : kSpeeds) {
        if (s.code == code) {
            return s.rate;
        }
    }
    // A code that the table lacks reads as rate 0.
    return 0;
}

}  // namespace

// The numbers follow the Win32 DCB: parity 0 to 4 is none, odd, even, mark, space, and stopBits 0
// is one, 2 is two. A negative modemBits means the modem lines could not be read; DTR and RTS then
// count as off.
void LineStateFromTermios(const termios& tio, int modemBits, LineState* state) {
    *state = LineState{};
    state->baudRate = SpeedRate(cfgetospeed(&tio));
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            state->byteSize = 5;
            break;
        case CS6:
            state->byteSize = 6;
            break;
        case CS7:
            state->byteSize = 7;
            break;
        default:
            state->byteSize = 8;
            break;
    }
    // PARODD and CMSPAR mean something only under PARENB. With CMSPAR the parity bit is constant:
    // PARENB | CMSPAR | PARODD reads as 3 (mark), and without PARODD as 4 (space).
    if ((tio.c_cflag & PARENB) == 0) {
        state->parity = 0;
    } else if (CMSPAR != 0 && (tio.c_cflag & CMSPAR) != 0) {
        state->parity = (tio.c_cflag & PARODD) ? 3 : 4;
    } else {
        state->parity = (tio.c_cflag & PARODD) ? 1 : 2;
    }
    state->stopBits = (tio.c_cflag & CSTOPB) ? 2 : 0;
    state->binary = true;
    state->parityCheck = (tio.c_iflag & INPCK) != 0;
    state->outxCtsFlow = (tio.c_cflag & CRTSCTS) != 0;
    state->outX = (tio.c_iflag & IXON) != 0;
    state->inX = (tio.c_iflag & IXOFF) != 0;
    // The sign test matters: -1 has every bit set and would otherwise read as both lines on.
    const bool dtr = modemBits >= 0 && (modemBits & TIOCM_DTR) != 0;
    const bool rts = modemBits >= 0 && (modemBits & TIOCM_RTS) != 0;
    state->dtrControl = dtr ? kDtrEnable : kDtrDisable;
    // Under CRTSCTS the driver moves RTS itself, so its momentary level says nothing about the
    // setting.
    if (state->outxCtsFlow) {
        state->rtsControl = kRtsHandshake;
    } else {
        state->rtsControl = rts ? kRtsEnable : kRtsDisable;
    }
}

// Edits a record the caller got from tcgetattr, so flags not named here keep their values. Each
// unsupported setting is refused before the first write to *tio.
bool TermiosFromLineState(const LineState& state, termios* tio) {
    if (!state.binary || state.outxDsrFlow || state.dsrSensitivity || state.discardNull ||
        state.abortOnError || state.dtrControl > kDtrEnable || state.rtsControl > kRtsHandshake) {
        return false;
    }
    // termios replaces a byte with a parity error by 0 only, and only with INPCK; without
    // replacement the byte is passed on as received, as the Win32 device does.
    const bool replace = state.errorCharEnabled && state.parityCheck;
    if (replace && state.errorChar != 0) {
        return false;
    }
    speed_t speed;
    if (!SpeedCode(state.baudRate, &speed)) {
        return false;
    }
    tcflag_t size;
    switch (state.byteSize) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            return false;
    }
    tcflag_t parity;
    switch (state.parity) {
        case 0:
            parity = 0;
            break;
        case 1:
            parity = PARENB | PARODD;
            break;
        case 2:
            parity = PARENB;
            break;
        case 3:
            parity = PARENB | PARODD | CMSPAR;
            break;
        case 4:
            parity = PARENB | CMSPAR;
            break;
        default:
            return false;
    }
    // With CMSPAR at 0, mark would silently become odd parity and space even.
    if (state.parity >= 3 && CMSPAR == 0) {
        return false;
    }
    if (!TermiosSendsStopBits(state.stopBits)) {
        return false;
    }
    const tcflag_t stop = state.stopBits == 2 ? CSTOPB : 0;
    // These would alter or swallow received bytes: ICRNL turns 0x0D into 0x0A, and ISTRIP cuts the
    // eighth bit.
    tio->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                           ICRNL | IXON | IXOFF | IXANY | INPCK | IGNPAR);
    if (replace) {
        tio->c_iflag |= INPCK;
    }
    if (state.outX) {
        tio->c_iflag |= IXON;
    }
    if (state.inX) {
        tio->c_iflag |= IXOFF;
    }
    tio->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // ICANON would hold input back until a line end, and ECHO would send received bytes back to
    // the device.
    tio->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Or-ing cannot clear a bit, so without this a port left at CRTSCTS would keep its handshake.
    tio->c_cflag &= ~static_cast<tcflag_t>(kFramingBits | CRTSCTS);
    // CREAD turns the receiver on; CLOCAL ignores carrier detect, so a cable without that line
    // still works.
    tio->c_cflag |= CREAD | CLOCAL | size | parity | stop;
    // One flag covers both directions: asking for either reads back as CTS flow and RTS handshake
    // together.
    if (state.outxCtsFlow || state.rtsControl == kRtsHandshake) {
        tio->c_cflag |= CRTSCTS;
    }
    // Reads never block in the kernel: the timeouts are kept with poll.
    tio->c_cc[VMIN] = 0;
    // With both at 0 a read that finds nothing returns at once, and PosixSerial::Read then waits
    // in poll.
    tio->c_cc[VTIME] = 0;
    return cfsetispeed(tio, speed) == 0 && cfsetospeed(tio, speed) == 0;
}

}  // namespace zor::posix
