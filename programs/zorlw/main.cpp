// zorlw: a host command line for the driver. It loads the driver and the host library
// like a real host and drives the driver only through ZorMain.
#include <CLI/CLI.hpp>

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
#include <string>
#include <thread>
#include <vector>

#include "entry/zorlwdv.h"
#include "hostside/session.h"
#include "hostside/value.h"
#include "programs/zorlw/port_diagnosis.h"
#include "programs/zorlw/simulator_hook.h"
#include "programs/zorlw/terminal.h"
#include "tags/address.h"

namespace zorlw {
namespace {

using zor::kOperations;
using zor::Operation;
using zor::ValidateAddress;

// Exit codes, also listed by `zorlw --help` and in the README. A command that reads
// several tags exits with the worst of their results.
enum Exit : int {
    kExitOk = 0,
    kExitRefused = 1,    // the driver returned 1: bad tag or type, or the controller said no
    kExitComm = 2,       // the driver returned 2, or the port could not be opened
    kExitNoAddress = 3,  // pick: the dialog delivered no address (the driver's 53)
    kExitUsage = 64,     // bad command line, or a tag the command cannot take
    kExitSetup = 70,     // driver, host library or simulator could not be loaded or started
};

constexpr const char* kExitHelp =
    "Exit codes: 0 done; 1 refused (the driver's result 1: bad tag or data type, or the "
    "controller rejected the request or sent a malformed reply); 2 communication failure "
    "(the driver's result 2: the port could not be opened, or the controller did not "
    "answer); 3 pick: no address chosen; 64 bad command line; 70 the driver, host library "
    "or simulator could not be loaded or started.";

struct PortOptions {
    std::string port;
    int baud = 0;  // 0: the driver's default from GetInfo
    int dataBits = 0;
    std::string parity;
    std::string stopBits;
    int timeoutMs = 1000;
};

struct GlobalOptions {
    std::string driver;
    std::string logFile;
    std::string logLevel = "event";
    PortOptions port;
};

std::atomic<bool> gInterrupted{false};

void OnInterrupt(int) {
    gInterrupted.store(true);
}

bool Fail(const std::string& message) {
    std::fprintf(stderr, "zorlw: %s\n", message.c_str());
    return false;
}

const Operation* FindOperation(const std::string& tag) {
    if (tag.size() != 3) {
        return nullptr;
    }
    for (const Operation& op : kOperations) {
        if (tag.compare(1, 2, op.code) == 0) {
            return &op;
        }
    }
    return nullptr;
}

std::string AddressProblem(const std::string& tag) {
    std::string why;
    if (tag.size() != 3) {
        why = "an address is exactly three characters, the feeder digit and the operation code";
    } else if (tag[0] < '1' || tag[0] > '4') {
        why = "the feeder digit must be 1 to 4";
    } else {
        why = "the operation code must be one of 01-07, 51-59, 81-86";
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

class Session {
  public:
    explicit Session(const GlobalOptions& options) : options_(options) {}

    bool LoadDriver() {
        std::string error;
        if (!host_.Load(options_.driver, &error)) {
            return Fail(error);
        }
        if (!options_.logFile.empty() && !host_.SetLogFile(options_.logFile)) {
            return Fail("cannot open the log file " + options_.logFile);
        }
        host_.SetLogLevel(options_.logLevel == "trace" || options_.logLevel == "8" ? 8 : 32);
        return true;
    }

    InfoBlock Info() { return host_.GetInfo(); }

    // Opens the port with Init; on failure explains why.
    bool Open() {
        const PortOptions& p = options_.port;
        const std::string name = HostPortName(p.port);
        if (name.empty() || name.size() > 11) {
            return Fail("port name '" + p.port +
                        "' must be 1 to 11 characters (for example "
                        "ttyUSB0, pts/3, COM1, or a path such as ./ttyV0)");
        }
        LineParams line = Info().defaults;
        if (p.baud) {
            line.baudRate = static_cast<uint16_t>(p.baud);
        }
        if (p.dataBits) {
            line.dataBits = static_cast<uint16_t>(p.dataBits);
        }
        if (!p.parity.empty()) {
            static const char* kParity[] = {"none", "odd", "even", "mark", "space"};
            for (uint16_t i = 0; i < 5; ++i) {
                if (p.parity == kParity[i]) {
                    line.parity = i;
                }
            }
        }
        if (!p.stopBits.empty()) {
            line.stopBits = p.stopBits == "2" ? 2 : p.stopBits == "1.5" ? 1 : 0;
        }
        session_.area() = InstanceArea{};
        if (session_.Init(name, line, (p.timeoutMs + 9) / 10) != ZOR_OK) {
            return Fail(DiagnosePort(name));
        }
        open_ = true;
        return true;
    }

    void ClosePort() {
        if (open_) {
            session_.Close();
            open_ = false;
        }
    }

    ~Session() { ClosePort(); }

    int32_t Parse(const std::string& tag, uint32_t dataType, ParseBlock* block) {
        return host_.Parse(tag.c_str(), dataType, block);
    }

    int32_t Read(const std::string& tag, uint32_t dataType, ValueArea* value) {
        return session_.SingleRead(tag.c_str(), dataType, value);
    }

    int32_t Write(const std::string& tag, uint32_t kind, uint32_t dataType, ValueArea* value) {
        return session_.SingleWrite(tag.c_str(), kind, dataType, value);
    }

    int32_t Pick(char* destination) { return host_.TagFormat(destination); }

    GlobalOptions& options() { return options_; }

  private:
    GlobalOptions options_;
    zorhost::Driver host_;
    zorhost::Session session_{host_};
    bool open_ = false;
};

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

// ---- commands --------------------------------------------------------------------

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
        type == "u16" || type == "unsigned16" ? ZOR_TYPE_UNSIGNED16 : ZOR_TYPE_FLOAT;
    ParseBlock block;
    int32_t r = s.Parse(tag, code, &block);
    if (r != ZOR_OK) {
        const Operation* op = FindOperation(tag);
        if (!ValidateAddress(tag.c_str())) {
            Fail(AddressProblem(tag));
        } else if (op) {
            Fail("tag " + tag + " has the type " +
                 (op->dataType == ZOR_TYPE_FLOAT ? "float" : "u16") + ", not " + type +
                 " (pass --type " + (op->dataType == ZOR_TYPE_FLOAT ? "float" : "u16") + ")");
        }
        return kExitRefused;
    }
    static const char* kKinds[] = {"", "read-only", "write float", "write u16", "command"};
    std::printf("%s: kind %u (%s), operation %d, %u bits\n", tag.c_str(), block.tagKind,
                block.tagKind <= 4 ? kKinds[block.tagKind] : "?", block.operation, block.bitWidth);
    return kExitOk;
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
        const Operation* op = FindOperation(t);
        if (op->tagKind == ZOR_KIND_COMMAND) {
            return Fail("tag " + t +
                        " is not read: a read of code 07 would reset the total of "
                        "feeder " +
                        t.substr(0, 1) + " (that is `zorlw reset " + t.substr(0, 1) + "`)");
        }
        if (op->tagKind != ZOR_KIND_READ_ONLY) {
            return Fail("tag " + t + " is written, not read: read the setting back as " +
                        t.substr(0, 1) + "8" + t.substr(2, 1));
        }
    }
    return true;
}

int CmdRead(Session& s, const std::vector<std::string>& tags) {
    if (!CheckTags(tags) || !CheckReadable(tags)) {
        return kExitUsage;
    }
    if (!s.Open()) {
        return kExitComm;
    }
    int worst = kExitOk;
    for (const std::string& tag : tags) {
        const Operation* op = FindOperation(tag);
        ValueArea value{};
        int32_t r = s.Read(tag, op->dataType, &value);
        if (r == ZOR_OK) {
            std::printf("%s %s\n", tag.c_str(), ValueText(*op, value).c_str());
        } else {
            std::fprintf(stderr, "zorlw: read %s: %s\n", tag.c_str(), ResultText(r));
            worst = std::max(worst, ResultExit(r));
        }
    }
    return worst;
}

int CmdWrite(Session& s, const std::string& tag, const std::string& text) {
    if (!CheckTags({tag})) {
        return kExitUsage;
    }
    const Operation* op = FindOperation(tag);
    if (op->tagKind == ZOR_KIND_READ_ONLY) {
        Fail("tag " + tag +
             " is read-only; writable codes are 01-06, and 07 resets the total "
             "(`zorlw reset FEEDER`)");
        return kExitUsage;
    }
    ValueArea value{};
    if (op->tagKind == ZOR_KIND_WRITE_FLOAT) {
        float f = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), f);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
            Fail("'" + text + "' is not a number (write a decimal such as 12.5)");
            return kExitUsage;
        }
        value = zorhost::FloatValue(f);
    } else if (op->tagKind == ZOR_KIND_WRITE_UNSIGNED16) {
        unsigned u = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), u);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || u > 65535) {
            Fail("'" + text + "' is not a whole number from 0 to 65535");
            return kExitUsage;
        }
        value = zorhost::Unsigned16Value(static_cast<uint16_t>(u));
    }
    if (!s.Open()) {
        return kExitComm;
    }
    int32_t r = s.Write(tag, op->tagKind, op->dataType, &value);
    if (r != ZOR_OK) {
        std::fprintf(stderr, "zorlw: write %s: %s\n", tag.c_str(), ResultText(r));
        return ResultExit(r);
    }
    std::printf("%s written\n", tag.c_str());
    return kExitOk;
}

// What a reading of an operation is called in the table: "present feed rate".
std::string OperationLabel(const Operation& op) {
    std::string text = op.dialogText + 5;
    if (text.rfind("Read", 0) == 0) {
        text.erase(0, 4);
    }
    std::string label;
    for (char c : text) {
        if (c != ' ' || (!label.empty() && label.back() != ' ')) {
            label += c;
        }
    }
    return label;
}

// A number's text in at most `width` characters, with fewer digits when it must.
std::string FitNumber(const std::string& text, size_t width) {
    if (text.size() <= width) {
        return text;
    }
    const double v = std::strtod(text.c_str(), nullptr);
    char buf[40];
    for (int digits = static_cast<int>(width); digits > 0; --digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strlen(buf) <= width) {
            return buf;
        }
    }
    return std::string(width, '#');
}

struct TagStats {
    std::string tag;
    const Operation* op = nullptr;
    std::string value = "-";
    bool finite = true;
    std::chrono::steady_clock::time_point when{};
    bool seen = false;
    int32_t last = ZOR_OK;
    unsigned ok = 0, refused = 0, failed = 0;
};

std::string AgeText(const TagStats& t, std::chrono::steady_clock::time_point now, int width) {
    if (!t.seen) {
        return "-";
    }
    const double age = std::chrono::duration<double>(now - t.when).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", age);
    if (static_cast<int>(std::strlen(buf)) > width) {
        std::snprintf(buf, sizeof buf, "%.0f", age);
    }
    return static_cast<int>(std::strlen(buf)) > width ? std::string(width, '+') : buf;
}

// One row per tag: value, age, and the counts of each outcome.
void TagRows(const std::vector<TagStats>& stats, std::chrono::steady_clock::time_point now,
             std::vector<std::string>* lines) {
    char line[200];
    std::snprintf(line, sizeof line, "%-3s %-30s %12s %6s %6s %6s %6s", "tag", "reading", "value",
                  "age s", "ok", "refuse", "fail");
    lines->push_back(line);
    for (const TagStats& t : stats) {
        std::snprintf(line, sizeof line, "%-3s %-30.30s %12s %6s %6u %6u %6u", t.tag.c_str(),
                      OperationLabel(*t.op).c_str(), FitNumber(t.value, 12).c_str(),
                      AgeText(t, now, 6).c_str(), t.ok, t.refused, t.failed);
        lines->push_back(line);
    }
}

// Too many tags for a row each: one row per operation, one column per feeder.
void FeederGrid(const std::vector<TagStats>& stats, std::chrono::steady_clock::time_point now,
                std::vector<std::string>* lines) {
    bool feeders[4] = {};
    for (const TagStats& t : stats) {
        feeders[t.tag[0] - '1'] = true;
    }
    std::string header = "op reading              ";
    for (int f = 0; f < 4; ++f) {
        if (feeders[f]) {
            char name[32];
            std::snprintf(name, sizeof name, "%14s", ("feeder " + std::to_string(f + 1)).c_str());
            header += name;
        }
    }
    lines->push_back(header);
    unsigned ok = 0, refused = 0, failed = 0;
    for (const Operation& op : kOperations) {
        const TagStats* cells[4] = {};
        bool any = false;
        for (const TagStats& t : stats) {
            if (t.op == &op) {
                cells[t.tag[0] - '1'] = &t;
                any = true;
                ok += t.ok;
                refused += t.refused;
                failed += t.failed;
            }
        }
        if (!any) {
            continue;
        }
        char cell[64];
        std::snprintf(cell, sizeof cell, "%s %-20.20s", op.code, OperationLabel(op).c_str());
        std::string row = cell;
        for (int f = 0; f < 4; ++f) {
            if (!feeders[f]) {
                continue;
            }
            if (cells[f] == nullptr) {
                row += std::string(14, ' ');
                continue;
            }
            const TagStats& t = *cells[f];
            const char mark = t.last == ZOR_OK ? ' ' : t.last == ZOR_REFUSED ? '?' : '!';
            std::snprintf(cell, sizeof cell, " %8s%c%4s", FitNumber(t.value, 8).c_str(), mark,
                          AgeText(t, now, 4).c_str());
            row += cell;
        }
        lines->push_back(row);
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "readings: %u ok, %u refused, %u failed; ? last refused, ! last failed; "
                  "age in s",
                  ok, refused, failed);
    lines->push_back(line);
}

// Redraws the table over the previous one. Lines are cut to the width and the table to
// the height, so that nothing wraps or scrolls the screen.
void DrawTable(const std::vector<TagStats>& stats, unsigned sweep, const std::string& title) {
    const auto now = std::chrono::steady_clock::now();
    const size_t rows = static_cast<size_t>(std::max(TerminalRows(), 4));
    const size_t columns = static_cast<size_t>(std::max(TerminalColumns(), 20));
    std::vector<std::string> lines;
    lines.push_back("zorlw poll  " + title + "  sweep " + std::to_string(sweep) +
                    "  (Ctrl-C stops)");
    if (stats.size() + 2 <= rows - 1) {
        TagRows(stats, now, &lines);
    } else {
        FeederGrid(stats, now, &lines);
    }
    if (lines.size() > rows - 1) {
        const size_t hidden = lines.size() - (rows - 2);
        lines.resize(rows - 2);
        lines.push_back("... " + std::to_string(hidden) + " more lines (enlarge the window)");
    }
    for (std::string& line : lines) {
        if (line.size() > columns - 1) {
            line.resize(columns - 1);
        }
    }
    DrawLiveScreen(lines);
}

// The tags a poll reads when none are named: every readable one of the four feeders.
// Codes 01 to 07 are never read: a read request with 07 is the reset command, and the
// settings of 01 to 06 read back as 81 to 86.
std::vector<std::string> ReadableTags() {
    std::vector<std::string> tags;
    for (char f = '1'; f <= '4'; ++f) {
        for (const Operation& op : kOperations) {
            if (op.tagKind == ZOR_KIND_READ_ONLY) {
                tags.push_back(std::string(1, f) + op.code);
            }
        }
    }
    return tags;
}

struct PollOptions {
    std::vector<std::string> tags;
    int intervalMs = 0;
    int sweeps = 0;
    bool json = false;
    std::string simDevice;
};

void PrintJson(const TagStats& t, unsigned sweep, int32_t result) {
    const double age =
        t.seen ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t.when).count()
               : -1.0;
    std::printf(
        "{\"sweep\":%u,\"tag\":\"%s\",\"result\":%d,\"value\":%s,\"age_s\":%.3f,"
        "\"ok\":%u,\"refused\":%u,\"failed\":%u}\n",
        sweep, t.tag.c_str(), result, t.seen && t.finite ? t.value.c_str() : "null", age, t.ok,
        t.refused, t.failed);
    std::fflush(stdout);
}

int CmdPoll(Session& s, PollOptions o) {
    std::vector<std::string> tags = o.tags.empty() ? ReadableTags() : o.tags;
    if (!CheckTags(tags) || !CheckReadable(tags)) {
        return kExitUsage;
    }
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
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
        std::string error;
        sim =
            StartBuiltInSimulator(port.baud ? port.baud : 2400, HostPortName(o.simDevice), &error);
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
    if (!s.Open()) {
        return kExitComm;
    }
    std::vector<TagStats> stats;
    for (const std::string& t : tags) {
        TagStats st;
        st.tag = t;
        st.op = FindOperation(t);
        stats.push_back(st);
    }
    const bool live = !o.json && IsTerminal(stdout) && BeginLiveScreen();
    // A redraw after each reading, at most ten a second: a console may be slow to draw.
    auto drawn = std::chrono::steady_clock::time_point{};
    unsigned current = 0;
    for (unsigned sweep = 1;
         !gInterrupted.load() && (o.sweeps <= 0 || sweep <= static_cast<unsigned>(o.sweeps));
         ++sweep) {
        current = sweep;
        const auto start = std::chrono::steady_clock::now();
        for (TagStats& t : stats) {
            if (gInterrupted.load()) {
                break;
            }
            ValueArea value{};
            const int32_t r = s.Read(t.tag, t.op->dataType, &value);
            t.last = r;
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
            if (o.json) {
                PrintJson(t, sweep, r);
            } else if (live && (&t == &stats.back() || std::chrono::steady_clock::now() - drawn >=
                                                           std::chrono::milliseconds(100))) {
                DrawTable(stats, sweep, title);
                drawn = std::chrono::steady_clock::now();
            }
        }
        if (!o.json && !live) {
            for (const TagStats& t : stats) {
                std::printf("%u %s %s ok=%u refused=%u failed=%u\n", sweep, t.tag.c_str(),
                            t.value.c_str(), t.ok, t.refused, t.failed);
            }
            std::fflush(stdout);
        }
        const auto next = start + std::chrono::milliseconds(o.intervalMs);
        while (!gInterrupted.load() && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (live) {
        DrawTable(stats, current, title);
        EndLiveScreen();
    }
    s.ClosePort();
    return kExitOk;
}

int CmdPick(Session& s) {
    char address[4] = {};
    int32_t r = s.Pick(address);
    if (r != ZOR_OK) {
        std::fprintf(stderr, "zorlw: no address chosen\n");
        return kExitNoAddress;
    }
    std::printf("%s\n", address);
    return kExitOk;
}

}  // namespace
}  // namespace zorlw

int main(int argc, char** argv) {
    using namespace zorlw;
    CLI::App app{
        "zorlw: talk to a T.R.K loss-in-weight feeder controller through the ZORLWDV "
        "driver"};
    app.require_subcommand(1);
    app.footer(kExitHelp);
    // --driver, --log-file and --log-level also work after the command's name.
    app.fallthrough();
    GlobalOptions g;
    app.add_option("--driver", g.driver, "driver library to load (default: the one beside zorlw)");
    app.add_option("--log-file", g.logFile, "host library log file (default: standard error)");
    app.add_option("--log-level", g.logLevel, "host library log level: event (32) or trace (8)")
        ->check(CLI::IsMember({"event", "trace", "32", "8"}));

    auto addPort = [&g](CLI::App* c, bool required) {
        auto* o = c->add_option("--port", g.port.port,
                                "serial port: ttyUSB0, pts/3, COM1, or a path (/dev/..., ./...)");
        if (required) {
            o->required();
        }
        c->add_option("--baud", g.port.baud, "baud rate (default 2400)")
            ->check(CLI::Range(1, 65535));
        c->add_option("--data-bits", g.port.dataBits, "data bits (default 8)")
            ->check(CLI::Range(5, 8));
        c->add_option("--parity", g.port.parity, "none, odd, even, mark or space (default none)")
            ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}));
        c->add_option("--stop-bits", g.port.stopBits, "1, 1.5 or 2 (default 1)")
            ->check(CLI::IsMember({"1", "1.5", "2"}));
        c->add_option("--timeout", g.port.timeoutMs, "read timeout per byte in ms (default 1000)")
            ->check(CLI::Range(10, 600000));
    };

    auto* info = app.add_subcommand("info", "show the driver's name, banner and default line");
    std::string parseTag, parseType = "float";
    auto* parse = app.add_subcommand("parse", "check a tag address and its data type");
    parse->add_option("TAG", parseTag, "tag address, e.g. 151")->required();
    {
        std::string ops = "Operations (address = feeder digit 1-4, then the code):\n";
        for (const Operation& op : kOperations) {
            ops += std::string("  ") + op.dialogText +
                   (op.dataType == ZOR_TYPE_FLOAT ? "  [float]\n" : "  [u16]\n");
        }
        parse->footer(ops);
    }
    parse->add_option("--type", parseType, "float or u16")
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
    auto* reset = app.add_subcommand("reset", "reset a feeder's total amount (code 07)");
    reset->add_option("FEEDER", resetFeeder, "feeder 1 to 4")->required()->check(CLI::Range(1, 4));
    addPort(reset, true);
    PollOptions pollOptions;
    auto* poll = app.add_subcommand(
        "poll",
        "read tags until Ctrl-C (default: the 60 readable tags), as a live table on a "
        "terminal; without --port, from the built-in simulator");
    poll->add_option("TAG", pollOptions.tags, "tag addresses (codes 51-59 and 81-86)");
    poll->add_option("--interval", pollOptions.intervalMs,
                     "least time between the starts of two sweeps, ms (default 0)")
        ->check(CLI::NonNegativeNumber);
    poll->add_option("--sweeps", pollOptions.sweeps, "stop after N sweeps (default: never)")
        ->check(CLI::NonNegativeNumber);
    poll->add_flag("--json", pollOptions.json, "one JSON object per reading instead of a table");
    poll->add_option("--sim-device", pollOptions.simDevice,
                     "run the built-in simulator on this serial device, the other end of a "
                     "null-modem cable or virtual COM pair whose first end is --port");
    addPort(poll, false);
    auto* pick = app.add_subcommand("pick", "compose a tag address in the tag format dialog");
    auto* sim = app.add_subcommand(
        "sim", "run the simulated feeder controller; `zorlw sim --help` lists its options");
    // Everything after `sim`, --help included, belongs to the simulator's own command line.
    sim->set_help_flag();
    sim->fallthrough(false);
    sim->allow_extras();
    sim->prefix_command();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : kExitUsage;
    }

    if (sim->parsed()) {
        // The simulator's own codes: 0 stopped, 1 could not start, 2 bad usage.
        const int rc = RunSimulatorCommand(sim->remaining());
        return rc == 0 ? kExitOk : rc == 2 ? kExitUsage : kExitSetup;
    }
    Session session(g);
    if (!session.LoadDriver()) {
        return kExitSetup;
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
        return CmdWrite(session, std::to_string(resetFeeder) + "07", "");
    }
    if (poll->parsed()) {
        return CmdPoll(session, pollOptions);
    }
    if (pick->parsed()) {
        return CmdPick(session);
    }
    return kExitUsage;
}
