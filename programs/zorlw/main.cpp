// zorlw: a host command line for the driver. It loads the driver and the host library
// like a real host and drives the driver only through ZorMain. This file wires the
// command line to the commands.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "entry/zorlwdv.h"
#include "programs/zorlw/cabinet_commands.h"
#include "programs/zorlw/cli.h"
#include "programs/zorlw/commands.h"
#include "programs/zorlw/exit_codes.h"
#include "programs/zorlw/line_commands.h"
#include "programs/zorlw/line_options.h"
#include "programs/zorlw/report_command.h"
#include "programs/zorlw/scan_command.h"
#include "programs/zorlw/session.h"
#include "programs/zorlw/simulator_hook.h"
#include "programs/zorlw/version.h"
#include "tags/address.h"
#include "tags/operation_text.h"

// Parses the whole command line first, then runs the branch of the command that was given. The
// simulator, report, gateway, tap, trace, ports and loopback branches return before a Session
// exists, so main loads no driver for them; the branches after LoadDriver rely on its success. The
// variables bound to options are filled during app.parse, so they must stay alive until then.
int main(int argc, char** argv) {
    using namespace zorlw;
    CLI::App app{
        "zorlw: talk to a T.R.K loss-in-weight feeder controller through the ZORLWDV "
        "driver"};
    // Exactly one command is required: none at all is a parse error, and the chain of parsed()
    // tests below can count on a single match.
    app.require_subcommand(1);
    app.footer(ExitHelp());
    // --driver, --log-file and --log-level also work after the command's name.
    app.fallthrough();
    GlobalOptions g;
    app.add_option("--driver", g.driver,
                   "driver library to load (default: the one beside zorlw, else the one of the "
                   "release or installed tree zorlw belongs to)");
    app.add_option("--log-file", g.logFile,
                   "host library log file (default: HOLNET_LOG_FILE, else standard error)");
    app.add_option("--log-level", g.logLevel,
                   "host library log level: event (32) or trace (8) (default: HOLNET_LOG_LEVEL, "
                   "else event)")
        ->check(CLI::IsMember({"event", "trace", "32", "8"}));
    AddLocalTimeFlag(app);
    // After --driver, so that its value is in place when the flag's callback runs.
    app.set_version_flag(
        "--version", [&g] { return VersionReport(g.driver); },
        "show zorlw's version and that of the driver as loaded, then exit");

    // Gives a command the port, line and timeout options, all stored in the one g.port; commands
    // can share these fields because a single command runs. Only poll passes false: with no port
    // given, CmdPoll turns to the built-in simulator.
    auto addPort = [&g](CLI::App* c, bool required) {
        auto* o =
            c->add_option("--port", g.port.port,
                          "serial port: ttyUSB0, pts/3, COM1, or a path (/dev/..., ./..., ../...) "
                          "of at most 11 characters, the driver's port name field");
        if (required) {
            o->required();
        }
        AddLineOptions(c, &g.port.line);
        c->add_option(
             "--timeout", g.port.timeoutMs,
             "read timeout per byte in ms (default " + std::to_string(kDefaultTimeoutMs) + ")")
            ->check(CLI::Range(kMinTimeoutMs, kMaxTimeoutMs));
    };

    auto* info = app.add_subcommand("info", "show the driver's name, banner and default line");
    std::string parseTag, parseType;
    auto* parse = app.add_subcommand("parse", "check a tag address and its data type");
    parse->add_option("TAG", parseTag, "tag address, e.g. 151")->required();
    {
        std::string ops =
            "Operations (address = feeder digit " + zor::FeederRange() + ", then the code):\n";
        for (const zor::Operation& op : zor::kOperations) {
            // The dialog's own texts, with their doubled spaces made single.
            std::string text;
            for (const char* c = op.dialogText; *c != '\0'; ++c) {
                // Drops a space that follows a space already kept, so two spaces between words
                // become one. The empty test must come before back(), which is undefined on an
                // empty string; it also means that one leading space is kept.
                if (*c != ' ' || text.empty() || text.back() != ' ') {
                    text += *c;
                }
            }
            ops += "  " + text + "  [" + zor::DataTypeName(op.dataType) + "]\n";
        }
        parse->footer(ops);
    }
    parse
        ->add_option("--type", parseType,
                     "float or u16 (default: the operation's, as listed below)")
        ->check(CLI::IsMember({"float", "u16", "unsigned16"}));
    std::vector<std::string> readTags;
    auto* read = app.add_subcommand("read", "read tags once");
    read->add_option("TAG", readTags, "tag addresses")->required();
    addPort(read, true);
    std::string writeTag, writeValue;
    auto* write = app.add_subcommand("write", "write a setting (codes 01-06)");
    write->add_option("TAG", writeTag, "tag address, e.g. 101")->required();
    write->add_option("VALUE", writeValue, "value")->required();
    addPort(write, true);
    int resetFeeder = 0;
    // The result is dereferenced at once, whichever command is given, so the operation table must
    // keep an entry named reset_total.
    const zor::Operation& resetTotal = *zor::FindOperationByName("reset_total", false);
    auto* reset = app.add_subcommand(
        "reset", "reset a feeder's total amount (code " + std::string(resetTotal.code) + ")");
    // The number becomes the leading digit of the address handed to CmdWrite, so it is limited
    // here to the feeders that exist.
    reset->add_option("FEEDER", resetFeeder, "feeder " + zor::FeederRange())
        ->required()
        ->check(CLI::Range(1, zor::kFeederCount));
    addPort(reset, true);
    PollOptions pollOptions;
    auto* poll = app.add_subcommand(
        "poll",
        "read tags until Ctrl-C (default: the 60 readable tags), as a live table on a "
        "terminal; without --port, from the built-in simulator");
    poll->add_option("TAG", pollOptions.tags,
                     "tag addresses (codes " + zor::CodeRanges(zor::IsRead) + ")");
    // Counted from the start of a sweep: at 1000 ms, a sweep that took 300 ms is followed by a
    // wait of about 700 ms, and one that took longer than 1000 ms by none.
    poll->add_option("--interval", pollOptions.intervalMs,
                     "least time between the starts of two sweeps, ms (default 0)")
        ->check(CLI::NonNegativeNumber);
    poll->add_option("--sweeps", pollOptions.sweeps, "stop after N sweeps (default: never)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // An empty result accepts the text as typed. Digits alone with at least one other
                // than 0 pass, so "12" and "10" are accepted, while "0", "00", "-3" and an empty
                // text are refused. CmdPoll takes a count of 0 or less as no limit, so a zero let
                // through would poll until interrupted.
                return text.find_first_not_of("0123456789") == std::string::npos &&
                               text.find_first_not_of('0') != std::string::npos
                           ? ""
                           : text +
                                 " sweeps polls nothing: give 1 or more, or leave --sweeps "
                                 "out to poll until Ctrl-C";
            },
            "N>0"));
    poll->add_flag("--json", pollOptions.json,
                   "one JSON object per reading instead of a table: the line first, the "
                   "summary last (`zorlw report` makes the HTML report of it)");
    poll->add_option("--csv", pollOptions.csv,
                     "also write one CSV row per reading to this file (- for standard output)");
    poll->add_option("--report", pollOptions.report,
                     "write the line-health report (one HTML file) here when the poll ends");
    poll->add_option("--sim-device", pollOptions.simDevice,
                     "run the built-in simulator on this serial device, the other end of a "
                     "null-modem cable or virtual COM pair whose first end is --port");
    addPort(poll, false);
    ReportOptions reportOptions;
    auto* report = AddReportCommand(app, &reportOptions);
    ScanOptions scanOptions;
    auto* scan = AddScanCommand(app, &scanOptions);
    auto* pick = app.add_subcommand("pick", "compose a tag address in the tag format dialog");
    auto* sim = app.add_subcommand(
        "sim", "run the simulated feeder controller; `zorlw sim --help` lists its options");
    // Everything after `sim`, --help included, belongs to the simulator's own command line.
    sim->set_help_flag();
    // A subcommand inherits fallthrough from the app; left on, an option such as --log-file after
    // the name would be taken by zorlw and not reach the simulator.
    sim->fallthrough(false);
    sim->allow_extras();
    // Parsing stops at the first argument that is not recognized, and the rest is kept in order
    // for remaining(): `zorlw sim --help` leaves just --help.
    sim->prefix_command();
    // tap and trace parse their own command lines, like sim.
    auto* tap = app.add_subcommand("tap",
                                   "forward and decode the line between a host and a "
                                   "controller; `zorlw tap --help` lists its options");
    auto* trace = app.add_subcommand(
        "trace", "read a host log's trace back as the driver's calls and attempts");
    auto* gateway = app.add_subcommand(
        "gateway",
        "own the controller's line and serve it over Modbus TCP (Linux); `zorlw gateway "
        "--help` lists its options");
    auto* ports = app.add_subcommand(
        "ports", "list the serial ports and the name to give --port; `zorlw ports --help`");
    auto* loopback = app.add_subcommand(
        "loopback", "check a cable or adapter with a loopback plug; `zorlw loopback --help`");
    // A global option meant for zorlw must come before these names: `zorlw --driver X gateway`
    // fills g.driver, while `zorlw gateway --driver X` hands both words to the gateway's own
    // parser.
    for (auto* c : {tap, trace, gateway, ports, loopback}) {
        c->set_help_flag();
        c->fallthrough(false);
        c->allow_extras();
        c->prefix_command();
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Requests for help or the version arrive as exceptions too; exit prints their text and
        // returns 0. Other parse failures carry CLI11's own codes, which are folded into
        // kExitUsage so that callers see zorlw's codes.
        int rc = app.exit(e);
        return rc == 0 ? 0 : kExitUsage;
    }

    if (sim->parsed()) {
        // The simulator's own codes: 0 stopped, 1 could not start, 2 bad usage.
        const int rc = RunSimulatorCommand(sim->remaining());
        // The codes are translated because the simulator's numbering is its own; anything other
        // than 0 or 2 counts as a failure to start.
        return rc == 0 ? kExitOk : rc == 2 ? kExitUsage : kExitSetup;
    }
    if (report->parsed()) {
        return RunReport(reportOptions);
    }
    if (gateway->parsed()) {
        return RunGatewayCommand(g, gateway->remaining());
    }
    if (tap->parsed() || trace->parsed()) {
        return tap->parsed() ? RunTapCommand(tap->remaining())
                             : RunTraceCommand(trace->remaining());
    }
    if (ports->parsed()) {
        return RunPortsCommand(ports->remaining());
    }
    if (loopback->parsed()) {
        return RunLoopbackCommand(loopback->remaining());
    }
    if (poll->parsed()) {
        // Before anything is opened or written: the log opens as the driver loads.
        if (const std::string clash = PollOutputClash(g, pollOptions); !clash.empty()) {
            Fail(clash);
            return kExitUsage;
        }
    }
    Session session(g);
    if (const int rc = session.LoadDriver(); rc != kExitOk) {
        return rc;
    }
    if (info->parsed()) {
        return CmdInfo(session);
    }
    if (parse->parsed()) {
        return CmdParse(session, parseTag, parseType);
    }
    if (read->parsed()) {
        return CmdRead(session, readTags);
    }
    if (write->parsed()) {
        return CmdWrite(session, writeTag, writeValue);
    }
    if (reset->parsed()) {
        // A reset is a write with an empty value: feeder 2 gives the address "2" followed by the
        // code of reset_total.
        return CmdWrite(session, std::to_string(resetFeeder) + resetTotal.code, "");
    }
    if (poll->parsed()) {
        return CmdPoll(session, pollOptions);
    }
    if (scan->parsed()) {
        return CmdScan(session, scanOptions);
    }
    if (pick->parsed()) {
        return CmdPick(session);
    }
    // Reached only if a registered command has no branch above, so a new command needs its own
    // branch before this line.
    return kExitUsage;
}
