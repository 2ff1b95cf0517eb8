// zorlw poll: the readings, sweep after sweep, until the last sweep or Ctrl-C.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "entry/zorlwdv.h"
#include "media/text_media.h"
#include "programs/zorlw/commands.h"
#include "programs/zorlw/poll_health.h"
#include "programs/zorlw/poll_reading.h"
#include "programs/zorlw/poll_view.h"
#include "programs/zorlw/port_diagnosis.h"
#include "programs/zorlw/reconnection.h"
#include "programs/zorlw/simulator_hook.h"
#include "programs/zorlw/tag_checks.h"
#include "programs/zorlw/terminal.h"
#include "tags/operation_text.h"
#include "transactions/transactions.h"

namespace zorlw {
namespace {

using zor::OperationOfTag;

std::atomic<bool> gInterrupted{false};
// While a reading is under way, the first interrupt says at once that the poll stops
// after it and how long that can take: on a silent line every attempt waits the timeout.
// The note is made before the handler may run, which only writes it.
std::atomic<bool> gInCall{false};
char gStoppingNote[256];
std::atomic<size_t> gStoppingNoteLength{0};

void OnInterrupt(int) {
    if (!gInterrupted.exchange(true) && gInCall.load()) {
        WriteToStandardError(gStoppingNote, gStoppingNoteLength.load());
    }
}

void SetStoppingNote(uint64_t callBoundMs, int timeoutMs) {
    const int n = std::snprintf(gStoppingNote, sizeof gStoppingNote,
                                "zorlw: stopping after the current call, which can take up to "
                                "%.1f s (the driver's bound on one call: %d attempts at a read "
                                "timeout of %d ms)\n",
                                static_cast<double>(callBoundMs) / 1000, zor::kAttempts, timeoutMs);
    gStoppingNoteLength.store(n > 0 ? std::min(static_cast<size_t>(n), sizeof gStoppingNote - 1)
                                    : 0);
}

// Output that can no longer be written (the reader of a pipe went away) stops a poll.
void ReaderGone() {
    if (std::ferror(stdout)) {
        gInterrupted.store(true);
    }
}

}  // namespace

std::string PollOutputClash(const GlobalOptions& g, const PollOptions& o) {
    if (o.csv == "-" && o.json) {
        return "--csv - and --json both want standard output: give --csv a file";
    }
    if (!o.simDevice.empty() && SamePort(g.port.port, o.simDevice)) {
        return "--port and --sim-device both name " + o.simDevice +
               ": the simulator answers on the other end of the cable or pair, so give "
               "--port one end and --sim-device the other";
    }
    return OutputClash(g, {{"--csv", o.csv}, {"--report", o.report}});
}

int CmdPoll(Session& s, PollOptions o) {
    std::vector<std::string> tags = o.tags.empty() ? ReadableTags() : o.tags;
    if (!CheckTags(tags) || !CheckReadable(tags)) {
        return kExitUsage;
    }
    PollHealth health;
    std::string outputError;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
#ifdef SIGHUP
    // The terminal closed: the outputs are completed and the simulator's link removed as
    // after SIGTERM (writes to the terminal that is gone fail, and are not needed).
    std::signal(SIGHUP, OnInterrupt);
#endif
    // The console window closed: Windows ends the process once the handler returns.
    const ConsoleCloseWait closeWait(gInterrupted);
#ifdef SIGBREAK
    std::signal(SIGBREAK, OnInterrupt);  // Ctrl-Break in a Windows console: end with the summary
#endif
#if !defined(_WIN32)
    // A reader that goes away (`| head`) ends the poll like Ctrl-C, so that the port is
    // closed and the built-in simulator's link removed, rather than killing zorlw.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    PortOptions& port = s.options().port;
    std::unique_ptr<BuiltInSimulator> sim;
    if (port.port.empty() && o.simDevice.empty() && !HasPseudoTerminals()) {
        Fail(
            "give the controller's port with --port (COM1; COM10 and above work as "
            "typed): this system has no pseudo-terminals for the built-in simulator, which "
            "can instead answer on one end of a null-modem cable or virtual COM pair: "
            "--port COM1 --sim-device COM2");
        return kExitUsage;
    }
    if (!o.simDevice.empty() && port.port.empty()) {
        Fail("--sim-device puts the simulator on " + o.simDevice +
             ": give the driver the other end of the cable with --port");
        return kExitUsage;
    }
    std::string title = "port " + port.port;
    if (port.port.empty() || !o.simDevice.empty()) {
        // At the line the driver will open, refused before the simulator starts.
        LineParams line;
        if (const int rc = s.LineToOpen(&line); rc != kExitOk) {
            return rc;
        }
        std::string error;
        sim = StartBuiltInSimulator(line.baudRate, HostPortName(o.simDevice), &error);
        if (!sim) {
            Fail("the built-in simulator could not start: " + error);
            return kExitSetup;
        }
        if (port.port.empty()) {
            port.port = sim->PortName();
        }
        std::fprintf(
            stderr, "zorlw: polling the built-in feeder simulator on %s%s\n", sim->Where().c_str(),
            o.simDevice.empty() ? " (no --port given)" : (" through " + port.port).c_str());
        title = "port " + port.port + " (built-in simulator)";
    }
    if (const int rc = s.Open(); rc != kExitOk) {
        return rc;
    }
    // Opened once the port is, so that a port that will not open leaves them as they
    // were; unwritable ones stop the poll before its first reading.
    if (!health.Open(PollOutputs{o.json, o.csv, o.report, ""}, &outputError)) {
        Fail(outputError);
        return kExitCannotWrite;
    }
    zorhealth::LineSettings line = s.LineInForce();
    line.simulated = sim != nullptr;
    SetStoppingNote(s.CallBoundMs(), line.timeoutMs);
    health.Start(line);
    std::vector<TagStats> stats;
    for (const std::string& t : tags) {
        TagStats st;
        st.tag = t;
        st.op = OperationOfTag(t);
        stats.push_back(st);
    }
    // CSV rows on standard output take the place of the table, as JSON does.
    const bool live = !o.json && o.csv != "-" && IsTerminal(stdout) && BeginLiveScreen();
    // A redraw after each reading, at most ten a second: a console may be slow to draw.
    auto drawn = std::chrono::steady_clock::time_point{};
    unsigned current = 0;
    Reconnection reconnection(s, gInterrupted);
    unsigned readings = 0, good = 0;
    bool outputFailed = false;
    for (unsigned sweep = 1;
         !gInterrupted.load() && (o.sweeps <= 0 || sweep <= static_cast<unsigned>(o.sweeps));
         ++sweep) {
        current = sweep;
        const auto start = std::chrono::steady_clock::now();
        for (TagStats& t : stats) {
            if (gInterrupted.load()) {
                break;
            }
            if (!reconnection.Ready()) {
                // The port is lost and could not be opened again yet: nothing to read.
                for (TagStats& each : stats) {
                    each.stale = true;
                }
                if (live) {
                    DrawTable(stats, health.health(), line.timeoutMs, sweep, title);
                }
                continue;
            }
            PolledReading polled;
            gInCall.store(true);
            const bool recorded = PollTag(s, reconnection, health, t, sweep, &polled, &outputError);
            gInCall.store(false);
            const int32_t r = polled.call.result;
            ++readings;
            good += r == ZOR_OK ? 1 : 0;
            if (!recorded) {
                // The CSV file cannot take a row (a full disk): nothing more is recorded.
                Fail(outputError + "; the poll stops");
                outputFailed = true;
                gInterrupted.store(true);
            }
            ReaderGone();
            if (live && (&t == &stats.back() || std::chrono::steady_clock::now() - drawn >=
                                                    std::chrono::milliseconds(100))) {
                DrawTable(stats, health.health(), line.timeoutMs, sweep, title);
                drawn = std::chrono::steady_clock::now();
            }
        }
        if (!o.json && !live && o.csv != "-") {
            for (const TagStats& t : stats) {
                std::printf("%u %s %s ok=%u refused=%u failed=%u\n", sweep, t.tag.c_str(),
                            t.stale ? "stale" : t.value.c_str(), t.ok, t.refused, t.failed);
            }
            std::fflush(stdout);
            ReaderGone();
        }
        const auto next = start + std::chrono::milliseconds(o.intervalMs);
        while (!gInterrupted.load() && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (live) {
        DrawTable(stats, health.health(), line.timeoutMs, current, title);
        EndLiveScreen();
    }
    s.ClosePort();
    // After Ctrl-C, SIGTERM, SIGHUP or the last sweep alike: the summary, and the report
    // whole.
    const bool finished = health.Finish(&outputError);
    sim.reset();  // its link removed before a closing console may end the process
    closeWait.Done();
    if (!finished) {
        if (!outputFailed) {
            Fail(outputError);
        }
        return kExitCannotWrite;
    }
    // As ping does: every reading good, some not, or none.
    return good == readings ? kExitOk : good > 0 ? kExitRefused : kExitComm;
}

}  // namespace zorlw
