#ifndef ZORLW_PORT_DIAGNOSIS_H
#define ZORLW_PORT_DIAGNOSIS_H

#include <string>

namespace zorlw {

// The name to hand to the driver for a port the user typed: on Windows COM10 and above
// become "\\.\COM10".
std::string HostPortName(const std::string& userName);

// Why the driver could not open a port: a sentence naming the problem and the fix.
std::string DiagnosePort(const std::string& name);

}  // namespace zorlw

#endif
