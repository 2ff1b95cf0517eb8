// The POSIX platform's mapping between termios and LineState, apart so that tests can
// check what a pseudo-terminal cannot show (it forces 8 bits, no parity).
#ifndef ZOR_SERIAL_TERMIOS_LINE_H
#define ZOR_SERIAL_TERMIOS_LINE_H

#include <termios.h>

#include "serial/port.h"

#ifndef CMSPAR
#define CMSPAR 0  // no mark or space parity on this system
#endif

namespace zor::posix {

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
