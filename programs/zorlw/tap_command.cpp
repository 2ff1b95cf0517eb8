// zorlw tap: a transparent man-in-the-middle between a host's port and a controller's,
// printing one line per exchange and per anomaly, and writing a capture.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "entry/slots.h"
#include "linetap/pcap.h"
#include "linetap/report.h"
#include "linetap/tap.h"
#include "media/json_writer.h"
#include "media/text_media.h"
#include "programs/zorlw/exit_codes.h"
#include "programs/zorlw/line_commands.h"
#include "programs/zorlw/line_options.h"
#include "programs/zorlw/output_pump.h"
#include "programs/zorlw/port_diagnosis.h"

#if !defined(_WIN32)
#include <climits>
#include <cstdlib>

#include "serial/port_names.h"
#endif

namespace zorlw {
namespace {

// Set by the signal handler and polled by Run's loop. A store to a lock-free atomic is all the
// handler does, as little else is allowed in a signal handler.
std::atomic<bool> gStop{false};

void OnStopSignal(int) {
    gStop.store(true);
}

// Goes on searching after the inserted text, so a `to` that holds `from` is not replaced again:
// "a" to "aa" in "ba" gives "baa" and ends. `from` must not be empty, since an empty string is
// found at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Whether two port names lead to the same device: the same name, or (POSIX) the same
// device behind links and paths.
bool SamePort(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    return CLI::detail::to_lower(a) == CLI::detail::to_lower(b);
#else
    if (a == b) {
        return true;
    }
    char pa[256], pb[256];
    // A name with no device path cannot be compared, so it counts as different and the open that
    // follows deals with it.
    if (!zor::posix::DevicePath(a.c_str(), pa, sizeof pa) ||
        !zor::posix::DevicePath(b.c_str(), pb, sizeof pb)) {
        return false;
    }
    char ra[PATH_MAX], rb[PATH_MAX];
    // realpath follows links, so a link to /dev/ttyUSB0 and the device itself compare equal. It
    // fails where the path does not exist; then the unresolved paths are compared.
    if (realpath(pa, ra) == nullptr || realpath(pb, rb) == nullptr) {
        return std::string(pa) == pb;
    }
    return std::string(ra) == rb;
#endif
}

// The parsed command line. A zero hostTimeoutMs or count means the option was not given, since the
// parser refuses zero for both; count then sets no limit.
struct TapCommand {
    std::string hostSide, deviceSide;
    LineOptions line;  // over the driver's GetInfo defaults
    int hostTimeoutMs = 0;
    bool json = false;
    std::string pcap;
    bool quiet = false;
    int count = 0;
};

// What the serial layer's result says went wrong with the open, in words.
const char* OpenStep(int32_t result) {
    switch (static_cast<zor::PortResult>(result)) {
        case zor::PortResult::kOpenFailed:
            return "it did not open";
        case zor::PortResult::kStateUnreadable:
            return "its line settings could not be read";
        case zor::PortResult::kStateNotApplied:
            return "its line settings could not be applied";
        default:
            return "the serial layer failed";
    }
}

// Why a side's port did not open, in the tap's words.
std::string OpenProblem(linetap::Side side, const std::string& name, int32_t result) {
    const std::string option = side == linetap::Side::kHost ? "--host-side" : "--device-side";
    // DiagnosePort words its answer for the driver and a --port option, so both phrases are put in
    // the tap's terms: for the device side, "--port" becomes "--device-side".
    std::string why = DiagnosePort(name);
    why = Replace(why, "--port", option);
    why = Replace(why, "the driver could not configure it", "the tap could not configure it");
    return std::string("cannot open the ") + linetap::SideName(side) + " (" + option + " " + name +
           ": " + OpenStep(result) + "): " + why;
}

// Lines waiting for standard output: beyond this they are dropped and counted.
constexpr size_t kOutputQueue = 4u << 20;
// How long the end waits for standard output to take the last lines and the summary.
constexpr auto kOutputDrain = std::chrono::milliseconds(400);

// The summary's own lines on what the tap could not keep: dropped records and lost bytes.
std::string LossText(uint64_t dropped, uint64_t toHost, uint64_t toDevice) {
    // Empty when nothing was lost. One side's loss brings both numbers: 0 and 5 give "lost: 0
    // bytes to the host side, 5 bytes to the device side".
    std::string s;
    if (dropped > 0) {
        s += "dropped: " + std::to_string(dropped) +
             " records the output could not keep up with (the line was forwarded all the "
             "same)\n";
    }
    if (toHost > 0 || toDevice > 0) {
        s += "lost: " + std::to_string(toHost) + " bytes to the host side, " +
             std::to_string(toDevice) +
             " bytes to the device side (a side that did not take them within 1 s)\n";
    }
    return s;
}

// Adds its keys to an object the caller has open; the End here closes lost_bytes alone. The keys
// are written even when zero, unlike the text lines, so a reader of the JSON can count on them.
void LossJson(zorhealth::JsonWriter& w, uint64_t dropped, uint64_t toHost, uint64_t toDevice) {
    w.Key("dropped_records").Int(dropped).Key("lost_bytes").Object();
    w.Key("to_host").Int(toHost).Key("to_device").Int(toDevice).End();
}

// Runs one tap from parsed options to exit code: the ports, then the capture, then the signal
// handlers, then forwarding. While the tap runs, this thread takes its records, writes chunks to
// the capture and hands lines to the output pump. On a stop it takes what is left, closes the
// capture and prints the totals.
int Run(const TapCommand& c) {
    if (c.quiet && c.pcap.empty()) {
        std::fprintf(stderr, "zorlw: tap: --quiet prints nothing: give --pcap FILE to record\n");
        return kExitUsage;
    }
    LineParams line;
    std::string why;
    if (!LineFromOptions(c.line, zor::kDefaultLine, &line, &why)) {
        std::fprintf(stderr, "zorlw: tap: %s\n", why.c_str());
        return kExitUsage;
    }
    const std::string host = HostPortName(c.hostSide);
    const std::string device = HostPortName(c.deviceSide);
    if (SamePort(host, device)) {
        std::fprintf(stderr,
                     "zorlw: tap: --host-side and --device-side are the same port (%s): the tap "
                     "sits between two ports, one to the host and one to the controller\n",
                     host.c_str());
        return kExitUsage;
    }
    linetap::TapSettings settings;
    settings.hostPort = host;
    settings.devicePort = device;
    settings.line = line;
    settings.decoder.hostTimeoutMs = c.hostTimeoutMs;
    linetap::Tap tap;
    linetap::Side failed = linetap::Side::kHost;
    int32_t result = 0;
    if (!tap.Open(settings, &failed, &result)) {
        std::fprintf(
            stderr, "zorlw: tap: %s\n",
            OpenProblem(failed, failed == linetap::Side::kHost ? host : device, result).c_str());
        return kExitComm;
    }
    // Opened once the ports are, so that a port that will not open leaves it as it was.
    linetap::PcapWriter capture;
    if (!c.pcap.empty()) {
        std::string error;
        if (!capture.Open(c.pcap, &error)) {
            std::fprintf(stderr, "zorlw: tap: %s\n", zorhealth::VisibleBytes(error).c_str());
            return kExitCannotWrite;
        }
    }
    // Cleared before the handlers are in place, so a signal that comes from here on is not wiped
    // out.
    gStop.store(false);
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
#if !defined(_WIN32)
    // A reader that goes away costs the output, never the line: no SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::fprintf(stderr,
                 "zorlw: tap: forwarding between the host side %s and the device side %s at %d "
                 "baud; Ctrl-C stops\n",
                 host.c_str(), device.c_str(), line.baudRate);
    std::fflush(stderr);
    // Forwarding starts after the handlers are set, so that Ctrl-C from the first byte on ends in
    // the orderly stop below.
    tap.Start();

    // Standard output goes through a bounded queue, so a slow reader costs dropped lines and does
    // not hold up the taking of records.
    OutputPump out(1, kOutputQueue);
    bool saidGone = false;
    bool captureFailed = false;
    auto print = [&](const std::string& line) {
        out.Put(line + "\n");
        if (out.Gone() && !saidGone) {
            saidGone = true;
            std::fprintf(stderr,
                         "zorlw: tap: standard output is gone (its reader closed it): forwarding "
                         "goes on; Ctrl-C or SIGTERM stops the tap\n");
        }
    };
    // Used in the loop and once more after the stop. Records are handled in the order taken, and
    // the vector is cleared so that none is handled twice.
    auto handle = [&](std::vector<linetap::Record>& records) {
        for (const linetap::Record& r : records) {
            switch (r.type) {
                case linetap::Record::kChunk:
                    // After one failed write no more chunks are written, so the capture has no gap
                    // in its middle. Chunks are recorded even under --quiet, which holds back the
                    // lines alone.
                    if (capture.IsOpen() && !captureFailed) {
                        std::string error;
                        if (!capture.Write(r.chunk, &error)) {
                            captureFailed = true;
                            std::fprintf(stderr,
                                         "zorlw: tap: %s: the capture ends on the packet before; "
                                         "forwarding goes on\n",
                                         zorhealth::VisibleBytes(error).c_str());
                        }
                    }
                    break;
                case linetap::Record::kExchange:
                    if (!c.quiet) {
                        print(c.json ? linetap::ExchangeJson(r.exchange)
                                     : linetap::ExchangeLine(r.exchange));
                    }
                    break;
                case linetap::Record::kAnomaly:
                    if (!c.quiet) {
                        print(c.json ? linetap::AnomalyJson(r.anomaly)
                                     : linetap::AnomalyLine(r.anomaly));
                    }
                    break;
            }
        }
        records.clear();
    };
    std::vector<linetap::Record> records;
    // The count is looked at once per 10 ms round and all records taken are handled, so --count 5
    // may show more than five exchanges on a fast line. The loop also ends once the tap no longer
    // runs; SideGone below tells whether a side went away.
    while (!gStop.load() && tap.Running() &&
           (c.count <= 0 || tap.Totals().Exchanges() < static_cast<uint64_t>(c.count))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tap.Take(&records);
        handle(records);
    }
    // Records can arrive between the last Take and the stop, so one more round after Stop picks
    // them up; without it the last ones would be missing from the output and the capture.
    tap.Stop();
    tap.Take(&records);
    handle(records);
    std::string closeError;
    // Closing can be the first step to fail. When a write error was already told, a second message
    // is held back.
    if (!capture.Close(&closeError) && !captureFailed) {
        captureFailed = true;
        std::fprintf(stderr, "zorlw: tap: %s\n", zorhealth::VisibleBytes(closeError).c_str());
    }
    linetap::Side gone;
    const bool vanished = tap.SideGone(&gone);
    const linetap::Summary totals = tap.Totals();
    // Losses add up from two places: records the tap dropped and lines the output pump dropped.
    // The sum is taken before the summary itself is queued.
    const uint64_t dropped = tap.Dropped() + out.Dropped();
    const uint64_t toHost = tap.LostTo(linetap::Side::kHost);
    const uint64_t toDevice = tap.LostTo(linetap::Side::kDevice);
    // The text form is built in both modes, because the fallback to standard error prints text
    // even under --json.
    const std::string text = totals.Text(LossText(dropped, toHost, toDevice));
    const std::string summary = c.json ? totals.Json([&](zorhealth::JsonWriter& w) {
        LossJson(w, dropped, toHost, toDevice);
    }) + "\n"
                                       : text;
    if (c.quiet) {
        std::fprintf(stderr, "%s", text.c_str());
    } else if (!out.Put(summary) || !out.Drain(kOutputDrain)) {
        // Standard output is gone or not read: the summary still reaches someone, and its
        // output's going is said once.
        std::fprintf(stderr, "zorlw: tap: %s:\n%s",
                     saidGone     ? "the summary"
                     : out.Gone() ? "standard output is gone; the summary"
                                  : "standard output is not being read; the summary",
                     text.c_str());
    }
    // A side that went away decides the exit code even when the capture failed too; the note on
    // what the capture holds is left out then.
    if (vanished) {
        const std::string& name = gone == linetap::Side::kHost ? host : device;
        std::fprintf(
            stderr,
            "zorlw: tap: the %s (%s) went away: a read or write failed (device unplugged "
            "or closed)%s\n",
            linetap::SideName(gone), name.c_str(),
            !c.pcap.empty() && !captureFailed ? "; the capture holds everything up to then" : "");
        return kExitComm;
    }
    return captureFailed ? kExitOutputCut : kExitOk;
}

}  // namespace

int RunTapCommand(const std::vector<std::string>& args) {
    CLI::App app{
        "zorlw tap: forward every byte between a host's port and a controller's, unchanged, "
        "and show each exchange on the line"};
    app.name("zorlw tap");
    TapCommand c;
    app.add_option("--host-side", c.hostSide, "the port the host's line comes in on")->required();
    app.add_option("--device-side", c.deviceSide, "the port the controller is on")->required();
    AddLineOptions(&app, &c.line, ", both sides");
    app.add_option("--host-timeout", c.hostTimeoutMs,
                   "the host's read timeout in ms: a slower reply is named late, with the "
                   "request the host will take it for")
        ->check(CLI::Range(1, 600000));
    app.add_flag("--json", c.json, "one JSON object per exchange and per anomaly");
    app.add_option("--pcap", c.pcap, "write every frame to this capture (pcap, for Wireshark)");
    app.add_flag("--quiet", c.quiet, "print nothing but the summary: only the capture (--pcap)");
    app.add_option("--count", c.count, "stop after N exchanges")->check(CLI::PositiveNumber);
    app.footer(ExitHelp("tap"));
    if (int rc = 0; !ParseOwnCommandLine(app, args, &rc)) {
        return rc;
    }
    return Run(c);
}

}  // namespace zorlw
