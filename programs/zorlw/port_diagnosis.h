#ifndef ZORLW_PORT_DIAGNOSIS_H
#define ZORLW_PORT_DIAGNOSIS_H

#include <cstddef>
#include <string>

#include "entry/zorlwdv.h"

namespace zorlw {

// The name to hand to the driver for a port the user typed: on Windows COM10 and above
// become "\\.\COM10".
std::string HostPortName(const std::string& userName);

// The driver's port name field holds this many characters, before its terminator.
constexpr size_t kPortNameLimit = sizeof(PortSettings{}.name) - 1;
static_assert(kPortNameLimit == 11, "the help texts and the README say 11");

// The name to hand the driver for what the user typed: HostPortName, and on POSIX
// "/dev/NAME" as "NAME" when the driver maps NAME back to that device ("/dev/ttyUSB0" is
// "ttyUSB0"). Empty, with *error naming the limit and the way out, when the name is empty
// or does not fit the driver's field.
std::string DriverPortName(const std::string& userName, std::string* error);

// Whether two names the user typed for ports name one device, as the driver maps them
// (on POSIX "ttyS0", "/dev/ttyS0" and a link to it; on Windows "COM3", "com3" and
// "\\.\COM3").
bool SamePort(const std::string& a, const std::string& b);

// Who holds the device at `path` open, as "process 1234 (zorsim)": on Linux the process
// with the exclusive lock the driver takes, else one with the device open (another user's
// processes hide theirs); empty when none can be seen, and always elsewhere.
std::string PortHolder(const std::string& path);

// Why the driver could not open a port: a sentence naming the problem and the fix.
std::string DiagnosePort(const std::string& name);

}  // namespace zorlw

#endif
