#ifndef ZORLW_PORT_DIAGNOSIS_H
#define ZORLW_PORT_DIAGNOSIS_H

#include <cstddef>
#include <string>

namespace zorlw {

// The name to hand to the driver for a port the user typed: on Windows COM10 and above
// become "\\.\COM10".
std::string HostPortName(const std::string& userName);

// The driver's port name field holds this many characters.
constexpr size_t kPortNameLimit = 11;

// The name to hand the driver for what the user typed: HostPortName, and on POSIX
// "/dev/NAME" as "NAME" when the driver maps NAME back to that device ("/dev/ttyUSB0" is
// "ttyUSB0"). Empty, with *error naming the limit and the way out, when the name is empty
// or does not fit the driver's field.
std::string DriverPortName(const std::string& userName, std::string* error);

// Why the driver could not open a port: a sentence naming the problem and the fix.
std::string DiagnosePort(const std::string& name);

}  // namespace zorlw

#endif
