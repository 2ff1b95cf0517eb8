// `zorlw ports` and `zorlw loopback`: at the cabinet, which port is the adapter, and
// whether the cable and adapter carry bytes at all. Both run apart from the driver (the
// loopback through its serial layer) and parse their own command lines.
#ifndef ZORLW_CABINET_COMMANDS_H
#define ZORLW_CABINET_COMMANDS_H

#include <string>
#include <vector>

namespace zorlw {

// Each returns an exit code of its command's (exit_codes.h).
int RunPortsCommand(const std::vector<std::string>& args);
int RunLoopbackCommand(const std::vector<std::string>& args);

}  // namespace zorlw

#endif
