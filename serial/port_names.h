// The POSIX mapping of port names to device paths, and the devices that are never ports:
// the driver opens what it gives and refuses those, and zorlw names the same path and the
// same refusal when it explains a failed open. A library of its own, so
// that zorlw links this and not the whole serial backend.
#ifndef ZOR_SERIAL_PORT_NAMES_H
#define ZOR_SERIAL_PORT_NAMES_H

#include <cstddef>

namespace zor::posix {

// The device path for a port name: "/...", "./..." and "../..." are paths, "NUL" is
// /dev/null, "COMn" is /dev/ttyS(n-1), anything else /dev/NAME ("pts/3" is /dev/pts/3).
// False when it does not fit `size`.
bool DevicePath(const char* name, char* path, size_t size);

// Whether a character device of this major and minor number is a terminal of the system
// (/dev/tty, /dev/console, /dev/ptmx, a virtual console), which is never opened as a port.
bool IsSystemTerminalDevice(unsigned majorNumber, unsigned minorNumber);

}  // namespace zor::posix

#endif
