// What the POSIX platform shows beyond SerialPlatform, for its tests: which devices it
// never opens as ports, its table of open ports (serial/port_table.h), the termios mapping
// (serial/termios_line.h) and its port names (serial/port_names.h).
#ifndef ZOR_SERIAL_PORT_POSIX_H
#define ZOR_SERIAL_PORT_POSIX_H

#include "serial/port.h"
#include "serial/port_names.h"
#include "serial/port_table.h"
#include "serial/termios_line.h"

namespace zor::posix {

// Whether a character device of this major and minor number is a terminal of the system
// (/dev/tty, /dev/console, /dev/ptmx, a virtual console), which is never opened as a port.
bool IsSystemTerminalDevice(unsigned majorNumber, unsigned minorNumber);

}  // namespace zor::posix

#endif
