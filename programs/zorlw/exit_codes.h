// zorlw's exit codes: each code's number, name and meaning, and what each command with a
// help of its own means by the codes it exits with. Every help text's list of exit codes
// is made from these tables, and the README's table is held to them by a test.
#ifndef ZORLW_EXIT_CODES_H
#define ZORLW_EXIT_CODES_H

#include <span>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zorlw {

// From 64 on, the numbers of sysexits.h, so that scripts read them as they read other
// programs'. A command that reads several tags exits with the worst of their results.
enum Exit : int {
    kExitOk = 0,
    kExitRefused = 1,        // the driver returned 1: bad tag or type, or the controller said no
    kExitComm = 2,           // the driver returned 2, or the port could not be opened
    kExitNoAddress = 3,      // pick: the dialog delivered no address (the driver's 53)
    kExitUsage = 64,         // EX_USAGE
    kExitBadInput = 65,      // EX_DATAERR
    kExitNoInput = 66,       // EX_NOINPUT
    kExitUnavailable = 69,   // EX_UNAVAILABLE
    kExitSetup = 70,         // EX_SOFTWARE: the driver, host library or simulator
    kExitCannotWrite = 73,   // EX_CANTCREAT
    kExitOutputCut = 74,     // EX_IOERR
    kExitNoPermission = 77,  // EX_NOPERM
    kExitConfig = 78,        // EX_CONFIG
};

// The texts are written for the README (Markdown: `--port` in backquotes); the help texts
// show them without the backquotes.
struct ExitCode {
    Exit code;
    const char* name;     // snake_case, the same in every release
    const char* summary;  // a few words
    const char* detail;   // what the summary covers for the commands on a tag; "" for none
};

// What one command means by one code. The commands on a tag (read, write, poll, ...)
// exit with the codes' general meanings, and a note adds what a code means for one of
// them; a command with a help of its own (report, tap, trace) exits with its notes' codes
// only.
struct ExitUse {
    const char* command;  // "poll", "report", "tap", "trace"
    Exit code;
    const char* note;
};

std::span<const ExitCode> ExitCodes();
std::span<const ExitUse> ExitUses();

// "Exit codes:" and a line per code: every code with its meaning and the commands' notes
// (command == nullptr, for `zorlw --help`), or the codes one command exits with.
std::string ExitHelp(const char* command = nullptr);

// Parses the arguments of a command that reads its own command line (tap, trace,
// gateway), as main hands them on. false when the command should not run: *exitCode is
// then kExitOk after --help and kExitUsage after an error, which CLI11 has reported.
bool ParseOwnCommandLine(CLI::App& app, const std::vector<std::string>& args, int* exitCode);

// The code's meaning as a row of the README's table shows it, in Markdown: its summary,
// its detail, then each command's note.
std::string ExitMeaning(const ExitCode& code);

}  // namespace zorlw

#endif
