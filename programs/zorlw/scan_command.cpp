/*
 * Puts the scan on the command line and runs it on the real port. AddScanCommand describes the
 * options; CmdScan checks port, tag and plan before the port is opened, then gives RunScan a probe
 * that closes the port, opens it at the next line and makes one measured read. The probe works
 * through the caller's Session, whose port name and timeout CmdScan overwrites, and the port is
 * closed when the walk ends.
 */
#include "programs/zorlw/scan_command.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "programs/zorlw/port_diagnosis.h"
#include "programs/zorlw/tag_checks.h"
#include "tags/address.h"

namespace zorlw {

CLI::App* AddScanCommand(CLI::App& app, ScanOptions* o) {
    std::string framings;
    for (const Framing& f : ScanFramings()) {
        framings += (framings.empty() ? "" : ", ") + std::string(f.name);
    }
    std::string rates;
    for (uint32_t r : DriverRates()) {
        rates += (rates.empty() ? "" : " ") + std::to_string(r);
    }
    auto* c = app.add_subcommand(
        "scan",
        "find the line settings the controller answers at: one read of a tag at each baud "
        "rate and framing, fastest rate first; never writes");
    c->add_option("--port", o->port, "serial port, as for read")->required();
    // The help shows the value *o holds at this moment, so the defaults have to be in place before
    // the command is added.
    c->add_option("--tag", o->tag, "the tag read at each setting (default " + o->tag + ")");
    c->add_option("--timeout", o->timeoutMs,
                  "read timeout per byte in ms (default " + std::to_string(o->timeoutMs) + ")")
        ->check(CLI::Range(10, 600000));
    c->add_option(
        "--baud", o->bauds,
        "only these rates (repeatable; default every rate the driver can ask for: " + rates + ")");
    c->add_option("--framing", o->framings,
                  "only these framings (repeatable; default, in order: " + framings + ")");
    c->add_flag("--all", o->all, "try every setting, not only up to the first that answers");
    c->add_flag("--json", o->json, "one JSON object per setting: the scan first, the summary last");
    c->footer(
        "At each setting: ClosePort, Init at that line, one read of the tag. A setting answers "
        "with a value or the controller's \"!\". The longest the scan can take (the driver's "
        "bound on a read, at each setting, summed) is printed before it starts. On a "
        "pseudo-terminal only the speed and the stop bits reach the other side: 7E1 and 8N1 "
        "look alike there.\n\n" +
        ExitHelp("scan"));
    return c;
}

int CmdScan(Session& s, const ScanOptions& o) {
    std::string error;
    // The driver's name for the port serves here as a test alone: an empty one means the port
    // cannot be used, and error says why.
    if (DriverPortName(o.port, &error).empty()) {
        Fail(error);
        return kExitUsage;
    }
    if (!CheckTags({o.tag}) || !CheckReadable({o.tag})) {
        return kExitUsage;
    }
    std::vector<LineParams> plan;
    if (!PlanScan(o, &plan, &error)) {
        Fail(error);
        return kExitUsage;
    }
    // Set before the probe runs, because OpenLine is passed the line alone, without port or
    // timeout.
    s.options().port.port = o.port;
    s.options().port.timeoutMs = o.timeoutMs;
    // Dereferenced with no null test, so the tag checks above have to come first.
    const zor::Operation& op = *zor::OperationOfTag(o.tag);
    // Carried from one probe to the next, so that the port is closed only if the last probe opened
    // it: not before the first setting, nor after one that failed to open.
    bool open = false;
    const Prober probe = [&](const LineParams& line) {
        Probe p;
        // ClosePort, then Init at the next setting: the driver's own way to change a line.
        if (open) {
            s.ClosePortOnly();
        }
        p.opened = s.OpenLine(line, &p.why) == kExitOk;
        open = p.opened;
        if (!p.opened) {
            return p;
        }
        ValueArea value{};
        const zorhealth::MeasuredCall m = s.MeasuredRead(o.tag, op.dataType, &value);
        p.result = m.result;
        p.failure = m.outcome.failure;
        p.attempts = m.outcome.attempts;
        p.ms = m.ms;
        if (m.result == ZOR_OK) {
            p.value = ValueText(op, value);
        }
        return p;
    };
    // The bound is worked out from the timeout in force, which need not be the number the user
    // asked for.
    const int rc =
        RunScan(o, plan, static_cast<uint32_t>(TimeoutInForceMs(o.timeoutMs)), probe, stdout);
    // The last probe may leave the port open, so it is closed here whatever the scan found.
    s.ClosePort();
    return rc;
}

}  // namespace zorlw
