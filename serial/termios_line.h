// The POSIX platform's mapping between termios and LineState, apart so that tests can
// check what a pseudo-terminal cannot show (it forces 8 bits, no parity).
#ifndef ZOR_SERIAL_TERMIOS_LINE_H
#define ZOR_SERIAL_TERMIOS_LINE_H

#include <termios.h>

#include <cstdint>

#include "serial/port.h"

#ifndef CMSPAR
#define CMSPAR 0  // no mark or space parity on this system
#endif

namespace zor::posix {

// The rates termios sets, with their codes: a port is set to one of these or not at all.
struct Speed {
    uint32_t rate;
    speed_t code;
};
inline constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},       {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
};

// Whether termios can send a stop-bit code of the line block (0 one, 1 one and a half, 2
// two): it offers one or two.
inline constexpr bool TermiosSendsStopBits(uint16_t code) {
    return code == 0 || code == 2;
}

// The control bits that make a line's framing: what a device must keep of a new state.
inline constexpr tcflag_t kFramingBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// The line state a termios record describes; DTR and RTS from the modem bits when the
// device has modem lines (`modemBits` < 0: it has none, both read as disabled).
void LineStateFromTermios(const termios& tio, int modemBits, LineState* state);
// Puts `state` into `tio` (raw mode, framing, speed, flow control). False when termios
// cannot express it: a rate that is not a standard one, 1.5 stop bits, unknown codes,
// or a mode without a termios equivalent (DSR flow, DTR handshake, RTS toggle, ...).
bool TermiosFromLineState(const LineState& state, termios* tio);

}  // namespace zor::posix

#endif
