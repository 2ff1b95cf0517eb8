// What the POSIX platform shows beyond SerialPlatform, for its tests: which devices it
// never opens as ports, its table of open ports (serial/port_table.h), the termios mapping
// (serial/termios_line.h) and its port names (serial/port_names.h).
#ifndef ZOR_SERIAL_PORT_POSIX_H
#define ZOR_SERIAL_PORT_POSIX_H

#include "serial/port.h"
#include "serial/port_names.h"
#include "serial/port_table.h"
#include "serial/termios_line.h"

#endif
