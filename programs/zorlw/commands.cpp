// zorlw's commands.
#include "programs/zorlw/commands.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "entry/zorlwdv.h"
#include "files/output_file.h"
#include "health/text_media.h"
#include "hostside/driver.h"
#include "hostside/value.h"
#include "programs/zorlw/poll_health.h"
#include "programs/zorlw/poll_view.h"
#include "programs/zorlw/port_diagnosis.h"
#include "programs/zorlw/simulator_hook.h"
#include "programs/zorlw/terminal.h"
#include "programs/zorlw/write_value.h"
#include "tags/address.h"
#include "tags/operation_text.h"
#include "transactions/transactions.h"

namespace zorlw {
namespace {

using zor::kOperations;
using zor::Operation;
using zor::OperationOfTag;
using zor::ValidateAddress;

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

std::string AddressProblem(const std::string& tag) {
    std::string why;
    if (tag.size() != 3) {
        why = "an address is exactly three characters, the feeder digit and the operation code";
    } else if (zor::FeederOfTag(tag) == 0) {
        why = "the feeder digit must be " + zor::FeederRange();
    } else {
        why = "the operation code must be one of " +
              zor::CodeRanges([](const Operation&) { return true; });
    }
    return "tag " + tag + " is not an address: " + why +
           " (for example 151, the feed rate of "
           "feeder 1; `zorlw parse --help` lists the operations)";
}

std::string FormatFloat(float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

int ResultExit(int32_t result) {
    return result == ZOR_OK ? kExitOk : result == ZOR_REFUSED ? kExitRefused : kExitComm;
}

const char* ResultText(int32_t result) {
    switch (result) {
        case ZOR_OK:
            return "ok";
        case ZOR_REFUSED:
            return "refused (the controller rejected the request or its reply was malformed)";
        case ZOR_COMM_FAIL:
            return "communication failure (no answer from the controller: check cabling, "
                   "--port, --baud and the controller's address settings)";
        default:
            return "unexpected result";
    }
}

std::string ValueText(const Operation& op, const ValueArea& v) {
    if (op.dataType == ZOR_TYPE_FLOAT) {
        return FormatFloat(zorhost::AsFloat(v));
    }
    return std::to_string(zorhost::AsUnsigned16(v));
}

bool CheckTags(const std::vector<std::string>& tags) {
    for (const std::string& t : tags) {
        if (!ValidateAddress(t.c_str())) {
            return Fail(AddressProblem(t));
        }
    }
    return true;
}

// Codes 01 to 07 are never sent as a read: the controller takes a read request with 07
// as the reset command, and answers one with 01 to 06 with "!".
bool CheckReadable(const std::vector<std::string>& tags) {
    for (const std::string& t : tags) {
        const Operation* op = OperationOfTag(t);
        if (op->tagKind == ZOR_KIND_COMMAND) {
            return Fail("tag " + t + " is not read: a read of code " + op->code +
                        " would reset the total of feeder " + t.substr(0, 1) +
                        " (that is `zorlw reset " + t.substr(0, 1) + "`)");
        }
        if (!zor::IsRead(*op)) {
            return Fail("tag " + t + " is written, not read: read the setting back as " +
                        t.substr(0, 1) + zor::ReadBackOf(*op)->code);
        }
    }
    return true;
}

// The tags a poll reads when none are named: every readable one of the four feeders.
// Codes 01 to 07 are never read: a read request with 07 is the reset command, and the
// settings of 01 to 06 read back as 81 to 86.
std::vector<std::string> ReadableTags() {
    std::vector<std::string> tags;
    for (const char* feeder : zor::kFeederTexts.text) {
        for (const Operation& op : kOperations) {
            if (zor::IsRead(op)) {
                tags.push_back(feeder + std::string(op.code));
            }
        }
    }
    return tags;
}

// What a host does when a reading fails with 2 (no answer, or the device is gone):
// ClosePort, then Init again with the same settings, --timeout included, after a pause
// that doubles from 0.5 s to 8 s, until a reading succeeds again. (ReopenPort would leave
// the port at its own 1 s.) It says once that the port was lost and once that it is back,
// and gives each as a record for the poll's outputs.
class Reconnection {
  public:
    explicit Reconnection(Session& s) : s_(s) {}

    // Whether a reading may be made now: true while connected; while lost, waits for the
    // next try (Ctrl-C ends the wait) and opens the port again.
    bool Ready() {
        if (!lost_) {
            return true;
        }
        while (!gInterrupted.load() && std::chrono::steady_clock::now() < nextTry_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (gInterrupted.load()) {
            return false;
        }
        if (!reopened_) {
            reopened_ = s_.Reopen();
            if (!reopened_) {
                Later();
                return false;
            }
        }
        return true;
    }

    // Takes a reading; the port lost or back, when it was.
    std::optional<zorhealth::PortChange> After(const zorhealth::MeasuredCall& m) {
        std::optional<zorhealth::PortChange> change;
        if (m.result == ZOR_COMM_FAIL) {
            if (!lost_) {
                std::fprintf(stderr,
                             "zorlw: lost the port %s (no answer, or the device is gone); "
                             "opening it again, every 0.5 s to 8 s\n",
                             s_.options().port.port.c_str());
                lost_ = true;
                pause_ = kFirstPause;
                lostAtUs_ = zorhealth::NowUnixMicros();
                change = zorhealth::PortChange{
                    lostAtUs_, zorhealth::PortEvent::kLost, 0,
                    std::string(zorhealth::FailureText(m.outcome.failure)) +
                        (m.outcome.detail.empty() ? "" : ": " + m.outcome.detail)};
            } else {
                Later();
            }
            s_.ClosePortOnly();
            reopened_ = false;
            nextTry_ = std::chrono::steady_clock::now() + pause_;
        } else if (lost_) {
            const int64_t now = zorhealth::NowUnixMicros();
            const double lostS = static_cast<double>(now - lostAtUs_) / 1e6;
            const std::string how = "opened again with Init, read timeout " +
                                    std::to_string(s_.LineInForce().timeoutMs) + " ms";
            std::fprintf(stderr, "zorlw: the port %s is back after %s (%s)\n",
                         s_.options().port.port.c_str(), zorhealth::SecondsText(lostS).c_str(),
                         how.c_str());
            lost_ = false;
            change =
                zorhealth::PortChange{now, zorhealth::PortEvent::kBack, lostS,
                                      "back after " + zorhealth::SecondsText(lostS) + ": " + how};
        }
        return change;
    }

  private:
    static constexpr std::chrono::milliseconds kFirstPause{500};
    static constexpr std::chrono::milliseconds kLongestPause{8000};

    void Later() {
        pause_ = std::min(pause_ * 2, kLongestPause);
        nextTry_ = std::chrono::steady_clock::now() + pause_;
    }

    Session& s_;
    bool lost_ = false;
    bool reopened_ = false;
    int64_t lostAtUs_ = 0;
    std::chrono::milliseconds pause_ = kFirstPause;
    std::chrono::steady_clock::time_point nextTry_{};
};

}  // namespace

int CmdInfo(Session& s) {
    InfoBlock info = s.Info();
    if (!info.shortName) {
        Fail("the driver did not answer GetInfo");
        return kExitSetup;
    }
    std::printf("driver:   %s\n", s.options().driver.empty() ? zorhost::DefaultDriverPath().c_str()
                                                             : s.options().driver.c_str());
    std::printf("name:     %s\n", info.shortName ? info.shortName : "(none)");
    std::printf("defaults: %u baud, %u data bits, stop-bits code %u, parity code %u\n",
                info.defaults.baudRate, info.defaults.dataBits, info.defaults.stopBits,
                info.defaults.parity);
    if (info.banner) {
        PrintCodePage437(info.banner);
    }
    return kExitOk;
}

int CmdParse(Session& s, const std::string& tag, const std::string& type) {
    const uint32_t code =
        zor::DataTypeOfName(type) == ZOR_TYPE_UNSIGNED16 ? ZOR_TYPE_UNSIGNED16 : ZOR_TYPE_FLOAT;
    ParseBlock block;
    int32_t r = s.Parse(tag, code, &block);
    if (r != ZOR_OK) {
        const Operation* op = OperationOfTag(tag);
        if (!ValidateAddress(tag.c_str())) {
            Fail(AddressProblem(tag));
        } else if (op) {
            Fail("tag " + tag + " has the type " + zor::DataTypeName(op->dataType) + ", not " +
                 type + " (pass --type " + zor::DataTypeName(op->dataType) + ")");
        }
        return kExitRefused;
    }
    std::printf("%s: kind %u (%s), operation %d, %u bits\n", tag.c_str(), block.tagKind,
                zor::TagKindName(block.tagKind), block.operation, block.bitWidth);
    return kExitOk;
}

int CmdRead(Session& s, const std::vector<std::string>& tags) {
    if (!CheckTags(tags) || !CheckReadable(tags)) {
        return kExitUsage;
    }
    if (const int rc = s.Open(); rc != kExitOk) {
        return rc;
    }
    int worst = kExitOk;
    for (const std::string& tag : tags) {
        const Operation* op = OperationOfTag(tag);
        ValueArea value{};
        int32_t r = s.Read(tag, op->dataType, &value);
        if (r == ZOR_OK) {
            std::printf("%s %s\n", tag.c_str(), ValueText(*op, value).c_str());
        } else {
            const std::string reason = s.LastReason();
            std::fprintf(stderr, "zorlw: read %s: %s%s\n", tag.c_str(), ResultText(r),
                         reason.empty() ? "" : ("; the driver: " + reason).c_str());
            worst = std::max(worst, ResultExit(r));
        }
    }
    return worst;
}

int CmdWrite(Session& s, const std::string& tag, const std::string& text) {
    if (!CheckTags({tag})) {
        return kExitUsage;
    }
    const Operation* op = OperationOfTag(tag);
    if (zor::IsRead(*op)) {
        Fail("tag " + tag + " is read-only; writable codes are " +
             zor::CodeRanges([](const Operation& o) { return o.readBack != nullptr; }) +
             ", and 07 resets the total (`zorlw reset FEEDER`)");
        return kExitUsage;
    }
    ValueArea value{};
    std::string problem;
    if (!ParseWriteValue(*op, text, &value, &problem)) {
        Fail(problem);
        return kExitUsage;
    }
    if (const int rc = s.Open(); rc != kExitOk) {
        return rc;
    }
    int32_t r = s.Write(tag, op->tagKind, op->dataType, &value);
    if (r != ZOR_OK) {
        // A refusal before anything was sent is the driver's, not the controller's.
        if (const std::string why = s.RefusedBeforeSending(); r == ZOR_REFUSED && !why.empty()) {
            std::fprintf(stderr, "zorlw: write %s: refused by the driver, nothing was sent: %s%s\n",
                         tag.c_str(), why.c_str(),
                         op->tagKind == ZOR_KIND_WRITE_FLOAT
                             ? (std::string(" (") + kFrameLimit + ")").c_str()
                             : "");
        } else {
            const std::string reason = s.LastReason();
            std::fprintf(stderr, "zorlw: write %s: %s%s\n", tag.c_str(), ResultText(r),
                         reason.empty() ? "" : ("; the driver: " + reason).c_str());
        }
        return ResultExit(r);
    }
    // The frame carries nine characters: say what travelled when it is not what was typed.
    if (op->tagKind == ZOR_KIND_WRITE_FLOAT && TravelsRounded(text, zorhost::AsFloat(value))) {
        std::printf("%s written as %s\n", tag.c_str(),
                    TravellingText(zorhost::AsFloat(value)).c_str());
    } else {
        std::printf("%s written\n", tag.c_str());
    }
    return kExitOk;
}

// One reading into the poll's records: its figures, its JSON line and CSV row. A reading
// that failed carries no value; the tag's last good one goes apart, with its age.
bool RecordReading(PollHealth& health, const TagStats& t, unsigned sweep,
                   zorhealth::Reading reading, const zorhealth::MeasuredCall& m,
                   const ValueArea& value, std::string* error) {
    reading.sweep = sweep;
    reading.tag = t.tag;
    reading.result = m.result;
    reading.rttMs = m.ms;
    reading.attempts = m.outcome.attempts;
    reading.failure = m.outcome.failure;
    reading.detail = m.outcome.detail;
    if (m.result == ZOR_OK) {
        reading.hasValue = true;
        reading.valueText = t.value;
        reading.value = t.op->dataType == ZOR_TYPE_FLOAT ? zorhost::AsFloat(value)
                                                         : zorhost::AsUnsigned16(value);
    }
    zorhealth::ReadingContext context;
    context.hasLast = t.seen;
    context.lastValueText = t.value;
    context.lastAgeS =
        t.seen ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t.when).count()
               : 0;
    context.ok = t.ok;
    context.refused = t.refused;
    context.failed = t.failed;
    return health.Record(reading, context, error);
}

std::string PollOutputClash(const GlobalOptions& g, const PollOptions& o) {
    const char* envLog = std::getenv("HOLNET_LOG_FILE");
    const std::string log = !g.logFile.empty() ? g.logFile : envLog != nullptr ? envLog : "";
    const std::string driver = g.driver.empty() ? zorhost::DefaultDriverPath() : g.driver;
    return zorfiles::SameFileClash(
        {{"--csv", o.csv}, {"--report", o.report}},
        {{g.logFile.empty() ? "the log HOLNET_LOG_FILE" : "--log-file", log},
         {"the driver", driver}});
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
    if (!health.Open(PollOutputs{o.json, o.csv, o.report}, &outputError)) {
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
    Reconnection reconnection(s);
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
            ValueArea value{};
            zorhealth::Reading reading;
            reading.timeUs = zorhealth::NowUnixMicros();
            gInCall.store(true);
            const zorhealth::MeasuredCall m = s.MeasuredRead(t.tag, t.op->dataType, &value);
            gInCall.store(false);
            const int32_t r = m.result;
            t.last = r;
            t.lastKind = m.outcome.failure;
            t.stale = r == ZOR_COMM_FAIL;
            ++readings;
            good += r == ZOR_OK ? 1 : 0;
            const std::optional<zorhealth::PortChange> change = reconnection.After(m);
            if (r == ZOR_OK) {
                ++t.ok;
                t.value = ValueText(*t.op, value);
                t.finite =
                    t.op->dataType != ZOR_TYPE_FLOAT || std::isfinite(zorhost::AsFloat(value));
                t.when = std::chrono::steady_clock::now();
                t.seen = true;
            } else if (r == ZOR_REFUSED) {
                ++t.refused;
            } else {
                ++t.failed;
            }
            if (!RecordReading(health, t, sweep, reading, m, value, &outputError) ||
                (change && !health.Record(*change, &outputError))) {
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

int CmdPick(Session& s) {
    char address[4] = {};
    int32_t r = s.Pick(address);
    if (r != ZOR_OK) {
        if (!HasTerminal()) {
            Fail(
                "no terminal to show the tag format form on: run zorlw pick in a terminal "
                "(its standard streams may be redirected, the form uses /dev/tty)");
        } else {
            Fail("no address chosen");
        }
        return kExitNoAddress;
    }
    std::printf("%s\n", address);
    return kExitOk;
}

}  // namespace zorlw
