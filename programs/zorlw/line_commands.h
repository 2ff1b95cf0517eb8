// `zorlw tap` and `zorlw trace`: what is on the line, seen live between host and
// controller, or read back from a host's log. Both run apart from the driver; each
// parses its own command line (`zorlw tap --help`).
#ifndef ZORLW_LINE_COMMANDS_H
#define ZORLW_LINE_COMMANDS_H

#include <string>
#include <vector>

namespace zorlw {

// Exit codes: 0 stopped (Ctrl-C, SIGTERM, --count), 2 a port could not be opened or a
// side went away, 64 bad command line.
int RunTapCommand(const std::vector<std::string>& args);
// Exit codes: 0 decoded, 64 bad command line or the log cannot be read.
int RunTraceCommand(const std::vector<std::string>& args);

}  // namespace zorlw

#endif
