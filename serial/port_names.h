// The POSIX mapping of port names to device paths: the driver opens what it gives, and
// zorlw names the same path when it explains a failed open. A library of its own, so
// that zorlw links this and not the whole serial backend.
#ifndef ZOR_SERIAL_PORT_NAMES_H
#define ZOR_SERIAL_PORT_NAMES_H

#include <cstddef>

namespace zor::posix {

// The device path for a port name: "/..." and "./..." are paths, "NUL" is /dev/null,
// "COMn" is /dev/ttyS(n-1), anything else /dev/NAME. False when it does not fit `size`.
bool DevicePath(const char* name, char* path, size_t size);

}  // namespace zor::posix

#endif
