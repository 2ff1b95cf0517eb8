// The POSIX platform's table of the ports it has open. A handle indexes it, so that a
// stale or forged handle never reaches a descriptor of the host process.
#ifndef ZOR_SERIAL_PORT_TABLE_H
#define ZOR_SERIAL_PORT_TABLE_H

#include <cstddef>

#include "serial/port.h"

namespace zor::posix {

// What the platform keeps of an open port.
struct OpenPort {
    PortHandle handle = kNoPort;  // kNoPort: the entry is free
    int fd = -1;
    bool terminal = false;
    PortTimeouts timeouts;
};

// Records an opened descriptor, with no timeouts: its new handle, or kInvalidPort when
// all kPortTableSize entries are taken.
PortHandle AddPort(int fd, bool terminal);
// A copy of a live handle's entry; false for a handle that is not open.
bool FindPort(PortHandle port, OpenPort* out);
// A live handle of a terminal gets `timeouts`; false for any other.
bool SetPortTimeouts(PortHandle port, const PortTimeouts& timeouts);
// Frees a live handle's entry, its last state in *out; false for a handle that is not open.
bool RemovePort(PortHandle port, OpenPort* out);

// How many ports the table holds now.
size_t OpenPortCount();

}  // namespace zor::posix

#endif
