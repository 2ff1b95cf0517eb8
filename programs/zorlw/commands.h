// zorlw's commands: each checks its arguments, talks to the driver through the session
// and returns the program's exit code.
#ifndef ZORLW_COMMANDS_H
#define ZORLW_COMMANDS_H

#include <string>
#include <vector>

#include "programs/zorlw/cli.h"
#include "programs/zorlw/session.h"

namespace zorlw {

int CmdInfo(Session& s);
// Without a type (empty), the one the operations table gives the tag.
int CmdParse(Session& s, const std::string& tag, std::string type);
int CmdRead(Session& s, const std::vector<std::string>& tags);
// A write of a setting, or with an empty text the reset command of tag F07.
int CmdWrite(Session& s, const std::string& tag, const std::string& text);
// An output of the poll that is the same file as its log, its driver or another of its
// outputs, two outputs on standard output, or --sim-device the same device as --port, in
// a sentence; empty when there is none. Checked before the driver loads.
std::string PollOutputClash(const GlobalOptions& g, const PollOptions& o);
int CmdPoll(Session& s, PollOptions o);
int CmdPick(Session& s);

}  // namespace zorlw

#endif
