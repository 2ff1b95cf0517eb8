// `zorlw tap` and `zorlw trace`: what is on the line, seen live between host and
// controller, or read back from a host's log. Both run apart from the driver; each
// parses its own command line (`zorlw tap --help`), as `zorlw gateway` does.
#ifndef ZORLW_LINE_COMMANDS_H
#define ZORLW_LINE_COMMANDS_H

#include <string>
#include <vector>

#include "programs/zorlw/cli.h"

namespace zorlw {

// Each returns an exit code of its command's (exit_codes.h).
int RunTapCommand(const std::vector<std::string>& args);
int RunTraceCommand(const std::vector<std::string>& args);
// `zorlw gateway`, with the options given before its name (--driver, --log-file,
// --log-level) as its defaults.
int RunGatewayCommand(const GlobalOptions& global, const std::vector<std::string>& args);

}  // namespace zorlw

#endif
