// The POSIX platform's mapping between termios and LineState, apart so that tests can
// check what a pseudo-terminal cannot show (it forces 8 bits, no parity), and its port
// names (serial/port_names.h).
#ifndef ZOR_SERIAL_PORT_POSIX_H
#define ZOR_SERIAL_PORT_POSIX_H

#include <termios.h>

#include <cstddef>

#include "serial/port.h"
#include "serial/port_names.h"

namespace zor::posix {

// The line state a termios record describes; DTR and RTS from the modem bits when the
// device has modem lines (`modemBits` < 0: it has none, both read as disabled).
void LineStateFromTermios(const termios& tio, int modemBits, LineState* state);
// Puts `state` into `tio` (raw mode, framing, speed, flow control). False when termios
// cannot express it: a rate that is not a standard one, 1.5 stop bits, unknown codes,
// or a mode without a termios equivalent (DSR flow, DTR handshake, RTS toggle, ...).
bool TermiosFromLineState(const LineState& state, termios* tio);

// Whether a character device of this major and minor number is a terminal of the system
// (/dev/tty, /dev/console, /dev/ptmx, a virtual console), which is never opened as a port.
bool IsSystemTerminalDevice(unsigned majorNumber, unsigned minorNumber);

// How many ports this layer holds open now.
size_t OpenPortCount();

}  // namespace zor::posix

#endif
