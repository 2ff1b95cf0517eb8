// zorlw loopback: with a loopback plug (TX to RX) on the adapter or at the cable's far
// end, whether every byte comes back, and how long a round trip takes.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>

#include "entry/slots.h"
#include "media/json_writer.h"
#include "programs/zorlw/cabinet_commands.h"
#include "programs/zorlw/exit_codes.h"
#include "programs/zorlw/ftdi_latency.h"
#include "programs/zorlw/line_options.h"
#include "programs/zorlw/loopback_check.h"
#include "programs/zorlw/port_diagnosis.h"
#include "programs/zorlw/serial_ports.h"

#if !defined(_WIN32)
#include <climits>
#include <cstdlib>

#include "serial/port_names.h"
#endif

namespace zorlw {

namespace {

// What the parse fills in for one run. The help texts state the values of samples and waitMs as
// the defaults, so both change together.
struct LoopbackCommand {
    std::string port;
    LineOptions line;
    int samples = 50;
    int waitMs = 100;
    bool json = false;
};

// The kernel's name of the device behind a port ("ttyUSB0" for ./feeder1), by which its
// latency timer is known; on Windows the COM port itself.
std::string TtyName(const std::string& port) {
#if defined(_WIN32)
    return port;
#else
    char path[256], real[PATH_MAX];
    // realpath follows symbolic links from the path to the device itself. When either step fails,
    // the port's name as given is the answer.
    if (!zor::posix::DevicePath(port.c_str(), path, sizeof path) ||
        realpath(path, real) == nullptr) {
        return port;
    }
    const std::string device = real;
    return device.substr(device.find_last_of('/') + 1);
#endif
}

std::string LineText(const LineParams& line) {
    // Indexed by the parity code, in the order of the names --parity takes; codes from 5 up print
    // "?". At 9600 baud with 8 data bits, parity 0 and stop bits 0 the text is "9600 baud 8N1".
    const char parity[] = {'N', 'O', 'E', 'M', 'S'};
    return std::to_string(line.baudRate) + " baud " + std::to_string(line.dataBits) +
           (line.parity < 5 ? parity[line.parity] : '?') + StopBitsName(line.stopBits);
}

std::string Fixed(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

std::string Verdict(const LoopbackResult& r, const std::string& port) {
    const PatternResult t = r.Total();
    // Comes first: the run stopped after its probes, whose bytes all count as lost, so the last
    // message would blame spoiled bytes where there was no echo at all.
    if (r.nothingBack) {
        return "nothing came back from " + port +
               ": put a loopback plug (TX to RX, pins 2 and 3 of a DB9) on the adapter or at "
               "the cable's far end; if one is on, the adapter or the cable does not carry "
               "bytes, or --port is not the adapter (`zorlw ports` lists them)";
    }
    if (t.difference.lost == 0 && t.difference.changed == 0 && t.difference.extra == 0) {
        // The total covers the round trips too, as they are patterns of the result. With 8 data
        // bits and 50 samples it is four patterns of 256, 196 bytes of frames, 50 single bytes and
        // 50 requests of 6 bytes: 1570.
        return "all " + std::to_string(t.sent) + " bytes came back unchanged";
    }
    return std::to_string(t.difference.lost) + " of " + std::to_string(t.sent) + " bytes lost, " +
           std::to_string(t.difference.changed) + " changed, " +
           std::to_string(t.difference.extra) +
           " extra: the cable, the plug or the adapter spoils bytes (check the wiring and its "
           "shield, try a lower --baud, try another adapter)";
}

void TripsJson(zorhealth::JsonWriter& w, const char* key, const RoundTrips& trips) {
    w.Key(key).Object().Key("samples").Int(trips.ms.size());
    // Percentile gives 0 for an empty list, which would read as an instant echo; null says that no
    // trip was timed.
    if (trips.ms.empty()) {
        w.Key("p50").Null().Key("p99").Null();
    } else {
        // By nearest rank, p50 of 50 samples is the 25th fastest and p99, rank 49.5 rounded up,
        // the slowest.
        w.Key("p50").Fixed(trips.Percentile(50), 3).Key("p99").Fixed(trips.Percentile(99), 3);
    }
    w.End();
}

std::string Json(const LoopbackCommand& c, const LineParams& line, const LoopbackResult& r,
                 std::optional<unsigned> latency, const std::string& advice) {
    zorhealth::JsonWriter w;
    // Each Object and Array opened here needs its End at the right place. Every key is written in
    // every run, with null for a latency or advice there is none of, so a reader can count on
    // them.
    w.Object().Key("port").String(c.port).Key("line").Object();
    w.Key("baud").Int(line.baudRate).Key("data_bits").Int(line.dataBits);
    w.Key("parity")
        .String(ParityName(line.parity))
        .Key("stop_bits")
        .String(StopBitsName(line.stopBits));
    w.End().Key("patterns").Array();
    for (const PatternResult& p : r.patterns) {
        w.Object().Key("name").String(p.name).Key("sent").Int(p.sent);
        w.Key("received").Int(p.received).Key("lost").Int(p.difference.lost);
        w.Key("changed").Int(p.difference.changed).Key("extra").Int(p.difference.extra).End();
    }
    const PatternResult t = r.Total();
    w.End().Key("sent").Int(t.sent).Key("received").Int(t.received);
    w.Key("lost").Int(t.difference.lost).Key("changed").Int(t.difference.changed);
    w.Key("extra").Int(t.difference.extra);
    w.Key("round_trip_ms").Object();
    TripsJson(w, "byte", r.byte);
    TripsJson(w, "frame", r.frame);
    w.End().Key("latency_timer_ms");
    if (latency) {
        w.Int(*latency);
    } else {
        w.Null();
    }
    w.Key("advice");
    if (advice.empty()) {
        w.Null();
    } else {
        w.String(advice);
    }
    // nothing_back is decided first, as its lost probes would otherwise make it "spoiled". The
    // differences are added up because equal sent and received counts prove nothing: one byte lost
    // and one extra balance out.
    w.Key("result").String(r.nothingBack ? "nothing_back"
                           : t.difference.lost + t.difference.changed + t.difference.extra == 0
                               ? "ok"
                               : "spoiled");
    w.End();
    return w.Text() + "\n";
}

std::string Text(const LoopbackResult& r, const std::string& verdict, const std::string& advice) {
    std::string s;
    for (const PatternResult& p : r.patterns) {
        std::string name = p.name;
        // Pads the name to 32 columns, or by one space when it is longer, so that it does not run
        // into the count.
        name.resize(std::max<size_t>(name.size() + 1, 32), ' ');
        s += name + std::to_string(p.sent) + " sent, " + std::to_string(p.received) + " back";
        if (p.difference.lost + p.difference.changed + p.difference.extra > 0) {
            s += ": " + std::to_string(p.difference.lost) + " lost, " +
                 std::to_string(p.difference.changed) + " changed, " +
                 std::to_string(p.difference.extra) + " extra";
        }
        s += "\n";
    }
    auto trips = [&s](const std::string& what, const RoundTrips& t) {
        // A run that stopped at its probes has timed nothing, so neither line appears, nor the
        // frame length, which is still 0 then.
        if (!t.ms.empty()) {
            s += "round trip of " + what + ": p50 " + Fixed(t.Percentile(50)) + " ms, p99 " +
                 Fixed(t.Percentile(99)) + " ms (" + std::to_string(t.ms.size()) + " samples)\n";
        }
    };
    trips("1 byte", r.byte);
    trips("a " + std::to_string(r.frameLength) + "-byte frame", r.frame);
    s += verdict + "\n";
    if (!advice.empty()) {
        s += "advice: " + advice + "\n";
    }
    return s;
}

// Errors and progress go to stderr and the report alone to stdout, so --json output can be piped.
// kExitUsage ends the run before the port is touched; kExitComm means that the port did not open
// or nothing came back, kExitRefused that the echo differed.
int Run(const LoopbackCommand& c) {
    std::string error;
    const std::string name = DriverPortName(c.port, &error);
    if (name.empty()) {
        std::fprintf(stderr, "zorlw: loopback: %s\n", error.c_str());
        return kExitUsage;
    }
    LoopbackSettings s;
    s.port = name;
    if (!LineFromOptions(c.line, zor::kDefaultLine, &s.line, &error)) {
        std::fprintf(stderr, "zorlw: loopback: %s\n", error.c_str());
        return kExitUsage;
    }
    s.samples = c.samples;
    s.waitMs = static_cast<uint32_t>(c.waitMs);
    // RunLoopback calls this once the port is open. It refers to s and name, which live until Run
    // returns, and works out the bound from s, so the line, samples and waitMs must be set before
    // the run.
    s.opened = [&s, &name] {
        std::fprintf(stderr,
                     "zorlw: loopback: %s at %s: patterns and round trips, at most %.1f s\n",
                     name.c_str(), LineText(s.line).c_str(),
                     static_cast<double>(LoopbackBoundMs(s)) / 1000.0);
        std::fflush(stderr);
    };
    LoopbackResult r;
    zor::PortResult opened = zor::PortResult::kOk;
    // False means only that the port did not open; a run without any echo returns true and is told
    // apart by nothingBack below.
    if (!RunLoopback(zor::NativeSerial(), s, &r, &opened)) {
        std::fprintf(stderr, "zorlw: loopback: %s\n", DiagnosePort(name).c_str());
        return kExitComm;
    }
    // Read once the port has been open: the Linux driver may have lowered it then. From
    // the sysfs that `zorlw ports` reads.
    const std::optional<unsigned> latency =
        FtdiLatencyMs(TtyName(name), RootsFromEnvironment().sys);
    // A timer exactly at the limit gets no advice, nor does a port without a reading. The empty
    // string is how Text and Json know that there is none.
    const std::string advice =
        latency && *latency > kLatencyWarnMs ? FtdiLatencyAdvice(TtyName(name), *latency) : "";
    const std::string verdict = Verdict(r, c.port);
    const std::string out = c.json ? Json(c, s.line, r, latency, advice) : Text(r, verdict, advice);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    const PatternResult t = r.Total();
    if (r.nothingBack) {
        // The text report already holds the verdict; the JSON one has only its result word, so the
        // explanation goes to stderr.
        if (c.json) {
            std::fprintf(stderr, "zorlw: loopback: %s\n", verdict.c_str());
        }
        return kExitComm;
    }
    return t.difference.lost + t.difference.changed + t.difference.extra == 0 ? kExitOk
                                                                              : kExitRefused;
}

}  // namespace

int RunLoopbackCommand(const std::vector<std::string>& args) {
    CLI::App app{
        "zorlw loopback: with a loopback plug (TX wired to RX) on the adapter or at the "
        "cable's far end, send every byte value, long runs and the protocol's frames through "
        "the driver's serial layer, and report bytes lost or changed and the round-trip time "
        "of one byte and of a frame"};
    app.name("zorlw loopback");
    LoopbackCommand c;
    app.add_option("--port", c.port,
                   "the port with the plug: ttyUSB0, COM3, or a path of at most 11 characters")
        ->required();
    AddLineOptions(&app, &c.line);
    // RunLoopback makes at least kProbes round trips, so --samples 1 still sends 3 of each kind.
    app.add_option("--samples", c.samples,
                   "round trips timed of one byte and of a frame each (default 50)")
        ->check(CLI::Range(1, 10000));
    // The range keeps waitMs positive, so Run's cast to unsigned does not change it.
    app.add_option("--timeout", c.waitMs,
                   "ms each read waits for the echo beyond the line time of what was sent "
                   "(default 100)")
        ->check(CLI::Range(10, 60000));
    app.add_flag("--json", c.json, "one JSON object: every pattern, the totals, the round trips");
    app.footer(ExitHelp("loopback"));
    if (int rc = 0; !ParseOwnCommandLine(app, args, &rc)) {
        return rc;
    }
    return Run(c);
}

}  // namespace zorlw
