/*
 * Keeps the exit codes and the commands' notes on them in two constant tables, and builds the help
 * texts and the README's rows from these. ExitMeaning joins a code's summary, detail and notes
 * into one sentence; ExitHelp lists either these for the whole program or just one command's
 * notes. Checks at compile time hold the tables to their order and to each other, so a misplaced
 * row stops the build. ParseOwnCommandLine uses the codes without the tables, turning the outcome
 * of a CLI11 parse into one of them.
 */
#include "programs/zorlw/exit_codes.h"

#include <CLI/CLI.hpp>

#include <cstring>

namespace zorlw {
namespace {

// Rows go by rising number, one per code. A row without a detail holds "" and not a null pointer,
// because ExitMeaning reads the first character of detail unasked.
constexpr ExitCode kCodes[] = {
    {kExitOk, "ok", "done", ""},
    {kExitRefused, "refused", "refused",
     "the driver returned 1 (bad tag or data type; a value no write frame can carry, refused "
     "by the driver before sending; or the controller rejected the request or sent a malformed "
     "reply: the message says which)"},
    {kExitComm, "comm_failure", "communication failure",
     "the driver returned 2, or the port could not be opened (the message says why: missing, "
     "no permission, in use by another program (on Linux, which one), not a serial line)"},
    {kExitNoAddress, "no_address", "pick delivered no address",
     "none chosen, or no terminal for its form (the message says which)"},
    {kExitUsage, "usage", "bad command line",
     "a tag the command cannot take (for example a read of 07), a value that cannot be "
     "written, an empty `--port` or one longer than the driver's 11 characters, `--stop-bits "
     "1.5` on POSIX, an output that is the same file as an input or another output"},
    {kExitBadInput, "bad_input", "the input has a bad line", ""},
    {kExitNoInput, "no_input", "the input cannot be read", ""},
    {kExitUnavailable, "unavailable", "not in this build", ""},
    {kExitSetup, "setup_failed",
     "the driver, the host library or the simulator could not be loaded or started", ""},
    {kExitCannotWrite, "cannot_write", "an output file cannot be written",
     "`--csv`, `--report`, `--log-file`"},
    {kExitOutputCut, "output_cut", "an output stopped part way", ""},
    {kExitNoPermission, "no_permission", "not let in", ""},
    {kExitConfig, "bad_config", "the configuration file is bad",
     "the message names the file, the line and the reason"},
};

// By code, then by command.
constexpr ExitUse kUses[] = {
    {"loopback", kExitOk, "every byte came back unchanged"},
    {"poll", kExitOk, "stopped by Ctrl-C or after `--sweeps`, and every reading succeeded"},
    {"gateway", kExitOk, "stopped by SIGINT or SIGTERM"},
    {"ports", kExitOk, "listed (none found is said on standard error)"},
    {"report", kExitOk, "written"},
    {"scan", kExitOk, "a setting answered"},
    {"tap", kExitOk, "stopped by Ctrl-C, SIGTERM or `--count`"},
    {"trace", kExitOk, "decoded (lines that are not the driver's are skipped and counted)"},
    {"loopback", kExitRefused,
     "some bytes were lost or changed (the output says in which patterns)"},
    {"poll", kExitRefused, "some readings did not succeed"},
    {"loopback", kExitComm,
     "nothing came back (no plug, or a broken cable or adapter), or the port could not be "
     "opened"},
    {"poll", kExitComm, "no reading succeeded"},
    {"scan", kExitComm,
     "no setting answered, or the port could not be opened (the message says which)"},
    {"tap", kExitComm, "a port could not be opened, or a side went away"},
    {"gateway", kExitUsage,
     "bad command line: also a `--port` or line the driver cannot open as given (a port "
     "that is missing or lost is opened again, not an error)"},
    {"loopback", kExitUsage,
     "bad command line, or a `--port` longer than the driver's 11 characters"},
    {"report", kExitUsage, "bad command line, or `-o` names the log it reads"},
    {"scan", kExitUsage,
     "bad command line: a `--baud` the driver cannot ask for, an unknown `--framing`, a tag "
     "that is not read"},
    {"tap", kExitUsage,
     "bad command line: also `--stop-bits 1.5` on POSIX, the same port on both sides, "
     "`--quiet` without `--pcap`"},
    {"trace", kExitUsage, "bad command line (`--follow` with standard input)"},
    {"report", kExitBadInput,
     "the log has a malformed or truncated line (the report shows the readings before it)"},
    {"trace", kExitBadInput,
     "the input is no host library log (binary, a poll's JSON log, another host's line "
     "format, empty): the message says what it holds"},
    {"gateway", kExitNoInput,
     "`--mqtt-ca`, `--mqtt-cert`, `--mqtt-key` or `--mqtt-password-file` cannot be read"},
    {"report", kExitNoInput, "the log cannot be opened"},
    {"trace", kExitNoInput, "the log is a directory or cannot be read"},
    {"gateway", kExitUnavailable,
     "a server cannot listen (the message names the address), or the Win32 build, which has "
     "no gateway"},
    {"report", kExitUnavailable, "not in the Win32 build, which has no reader of the log"},
    {"gateway", kExitSetup, "the driver or the host library could not be loaded"},
    {"gateway", kExitCannotWrite, "`--json-log` or `--log-file` cannot be written"},
    {"report", kExitCannotWrite, "the report (`-o`) cannot be written"},
    {"tap", kExitCannotWrite, "the capture (`--pcap`) cannot be written"},
    {"tap", kExitOutputCut,
     "the capture stopped part way (a full disk): it ends on a whole packet"},
    {"gateway", kExitNoPermission,
     "the MQTT broker refused the user, the password or the certificate at the start (the "
     "message gives its reason)"},
    {"gateway", kExitConfig,
     "`--config`: the file cannot be read, is no TOML, or holds an unknown key or a value "
     "its option would refuse"},
};

// Compares each row with the one before it. Equal codes pass, since several commands have a note
// on the same code, as loopback and poll do on kExitOk. The order of commands within one code is
// not checked.
constexpr bool UsesAreInOrder() {
    for (size_t i = 1; i < std::size(kUses); ++i) {
        if (kUses[i].code < kUses[i - 1].code) {
            return false;
        }
    }
    return true;
}
static_assert(UsesAreInOrder(), "the README lists each code's notes in the table's order");

// Stricter than the check on kUses: with <= a repeated number fails as well as a falling one, so
// two rows for 64 would not build.
constexpr bool CodesAreInOrder() {
    for (size_t i = 1; i < std::size(kCodes); ++i) {
        if (kCodes[i].code <= kCodes[i - 1].code) {
            return false;
        }
    }
    return true;
}
static_assert(CodesAreInOrder(), "one row per code, by number");

// Looks up the code of each note in kCodes and fails on the first one that has no row.
constexpr bool UsesHaveRows() {
    for (const ExitUse& use : kUses) {
        bool found = false;
        for (const ExitCode& code : kCodes) {
            found = found || code.code == use.code;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}
// Without this, a note on a code that has no row would drop out of the program's full help, which
// goes by kCodes, yet still show in its command's own help.
static_assert(UsesHaveRows(), "a command exits only with a code of the table");

// Help texts are plain text: the README's backquotes go.
std::string Plain(const std::string& markdown) {
    std::string s;
    for (char c : markdown) {
        if (c != '`') {
            s += c;
        }
    }
    return s;
}

std::string HelpLine(int code, const std::string& meaning) {
    std::string number = std::to_string(code);
    // Right-aligns the number in three columns: 2 gets two spaces in front and 64 gets one. Codes
    // must stay within three digits, since the subtraction is unsigned and a fourth digit would
    // wrap it to a huge count, on which insert throws.
    number.insert(0, 3 - number.size(), ' ');
    return "  " + number + "  " + Plain(meaning) + "\n";
}

}  // namespace

std::span<const ExitCode> ExitCodes() {
    // The span points into a constexpr array at namespace scope, so it stays valid for the whole
    // run and callers need no copy.
    return kCodes;
}

std::span<const ExitUse> ExitUses() {
    return kUses;
}

// For kExitOk, whose detail is empty, the text starts "done; loopback: every byte came back
// unchanged; poll: " and goes on through the other notes in table order. The backquotes stay in;
// HelpLine takes them out for the help texts.
std::string ExitMeaning(const ExitCode& code) {
    std::string s = code.summary;
    if (code.detail[0] != '\0') {
        s += std::string(": ") + code.detail;
    }
    for (const ExitUse& use : kUses) {
        if (use.code == code.code) {
            s += std::string("; ") + use.command + ": " + use.note;
        }
    }
    return s;
}

std::string ExitHelp(const char* command) {
    std::string s = "Exit codes:\n";
    // Has to come before the loop below, where strcmp must not be given a null pointer.
    if (command == nullptr) {
        for (const ExitCode& code : kCodes) {
            s += HelpLine(code.code, ExitMeaning(code));
        }
        return s;
    }
    // A command gets one line per note, in order of code, and without the general meaning. A name
    // that has no notes gets the heading alone.
    for (const ExitUse& use : kUses) {
        if (std::strcmp(use.command, command) == 0) {
            s += HelpLine(use.code, use.note);
        }
    }
    return s;
}

bool ParseOwnCommandLine(CLI::App& app, const std::vector<std::string>& args, int* exitCode) {
    // main hands on what follows the command's name last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // CLI11 reports --help by an exception just as it does an error. app.exit prints the text and
    // returns 0 for help, and any other number is folded into kExitUsage, so CLI11's own error
    // numbers do not become exit codes.
    try {
        // CLI11 takes a vector of arguments from its back, so the first argument has to stand
        // last: "--count 5" is handed over as "5", "--count". The call also changes the vector,
        // which args, being const, would not allow.
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        *exitCode = app.exit(e) == 0 ? kExitOk : kExitUsage;
        return false;
    }
    // *exitCode is left as it was on success, so callers should go by the return value.
    return true;
}

}  // namespace zorlw
