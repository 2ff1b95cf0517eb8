// zorlw: a host command line for the driver. It loads the driver and the host library
// like a real host and drives the driver only through ZorMain.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "entry/zorlwdv.h"
#include "programs/zorlw/driver_host.h"
#include "programs/zorlw/port_diagnosis.h"
#include "programs/zorlw/simulator_hook.h"
#include "programs/zorlw/terminal.h"
#include "tags/address.h"

namespace zorlw {
namespace {

using zor::kOperations;
using zor::Operation;
using zor::ValidateAddress;

// Exit codes (documented in the README).
enum Exit : int {
    kExitOk = 0,
    kExitRefused = 1,   // the driver refused a request (bad tag, controller said no)
    kExitComm = 2,      // communication failure
    kExitNoAddress = 3, // pick: no address chosen
    kExitUsage = 64,    // bad command line
    kExitSetup = 70,    // driver or host library could not be loaded or started
};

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

void OnInterrupt(int) { gInterrupted.store(true); }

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
    return "tag " + tag + " is not an address: " + why + " (for example 151, the feed rate of "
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
        const std::string path = options_.driver.empty() ? DefaultDriverPath() : options_.driver;
        if (!host_.Load(path, &error)) {
            return Fail(error);
        }
        if (!options_.logFile.empty() && !host_.SetLogFile(options_.logFile)) {
            return Fail("cannot open the log file " + options_.logFile);
        }
        host_.SetLogLevel(options_.logLevel == "trace" || options_.logLevel == "8" ? 8 : 32);
        return true;
    }

    InfoBlock Info() {
        InfoBlock info{};
        host_.Call(ZOR_FN_GET_INFO, nullptr, &info);
        return info;
    }

    // Opens the port with Init; on failure explains why.
    bool Open() {
        const PortOptions& p = options_.port;
        InitBlock init{};
        const std::string name = HostPortName(p.port);
        if (name.empty() || name.size() > 11) {
            return Fail("port name '" + p.port + "' must be 1 to 11 characters (for example "
                        "ttyUSB0, pts/3, COM1, or a path such as ./ttyV0)");
        }
        std::memcpy(init.portName, name.c_str(), name.size() + 1);
        init.openFlag = 1;
        init.timeout = (p.timeoutMs + 9) / 10;
        InfoBlock info = Info();
        init.line = info.defaults;
        if (p.baud) {
            init.line.baudRate = static_cast<uint16_t>(p.baud);
        }
        if (p.dataBits) {
            init.line.dataBits = static_cast<uint16_t>(p.dataBits);
        }
        if (!p.parity.empty()) {
            static const char* kParity[] = {"none", "odd", "even", "mark", "space"};
            for (uint16_t i = 0; i < 5; ++i) {
                if (p.parity == kParity[i]) {
                    init.line.parity = i;
                }
            }
        }
        if (!p.stopBits.empty()) {
            init.line.stopBits = p.stopBits == "2" ? 2 : p.stopBits == "1.5" ? 1 : 0;
        }
        instance_ = InstanceArea{};
        if (host_.Call(ZOR_FN_INIT, &instance_, &init) != ZOR_OK) {
            return Fail(DiagnosePort(name));
        }
        open_ = true;
        return true;
    }

    void ClosePort() {
        if (open_) {
            host_.Call(ZOR_FN_CLOSE, &instance_, nullptr);
            open_ = false;
        }
    }

    ~Session() { ClosePort(); }

    int32_t Parse(const std::string& tag, uint32_t dataType, ParseBlock* block) {
        *block = ParseBlock{};
        block->address = tag.c_str();
        block->dataType = dataType;
        return host_.Call(ZOR_FN_PARSE, nullptr, block);
    }

    int32_t Read(const std::string& tag, uint32_t dataType, ValueArea* value) {
        IoBlock io{};
        io.address = tag.c_str();
        io.dataType = dataType;
        io.value = value;
        return host_.Call(ZOR_FN_SINGLE_READ, &instance_, &io);
    }

    int32_t Write(const std::string& tag, uint32_t kind, uint32_t dataType, ValueArea* value) {
        IoBlock io{};
        io.address = tag.c_str();
        io.tagKind = kind;
        io.dataType = dataType;
        io.value = value;
        return host_.Call(ZOR_FN_SINGLE_WRITE, &instance_, &io);
    }

    int32_t Pick(char* destination) {
        DialogBlock block{};
        block.destination = destination;
        return host_.Call(ZOR_FN_TAG_FORMAT, nullptr, &block);
    }

    GlobalOptions& options() { return options_; }

private:
    GlobalOptions options_;
    DriverHost host_;
    InstanceArea instance_{};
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
    float f;
    uint16_t u;
    if (op.dataType == ZOR_TYPE_FLOAT) {
        std::memcpy(&f, v.bytes, 4);
        return FormatFloat(f);
    }
    std::memcpy(&u, v.bytes + 2, 2);
    return std::to_string(u);
}

// ---- commands --------------------------------------------------------------------

int CmdInfo(Session& s) {
    InfoBlock info = s.Info();
    if (!info.shortName) {
        Fail("the driver did not answer GetInfo");
        return kExitSetup;
    }
    std::printf("driver:   %s\n", s.options().driver.empty() ? DefaultDriverPath().c_str()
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
    const uint32_t code = type == "u16" || type == "unsigned16" ? ZOR_TYPE_UNSIGNED16
                                                                : ZOR_TYPE_FLOAT;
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
                block.tagKind <= 4 ? kKinds[block.tagKind] : "?", block.operation,
                block.bitWidth);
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

int CmdRead(Session& s, const std::vector<std::string>& tags) {
    if (!CheckTags(tags) || !s.Open()) {
        return tags.empty() ? kExitUsage : kExitComm;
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
        Fail("tag " + tag + " is read-only; writable codes are 01-06, and 07 resets the total "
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
        std::memcpy(value.bytes, &f, 4);
    } else if (op->tagKind == ZOR_KIND_WRITE_UNSIGNED16) {
        unsigned u = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), u);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || u > 65535) {
            Fail("'" + text + "' is not a whole number from 0 to 65535");
            return kExitUsage;
        }
        const uint16_t u16 = static_cast<uint16_t>(u);
        std::memcpy(value.bytes + 2, &u16, 2);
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

struct TagStats {
    std::string tag;
    const Operation* op = nullptr;
    std::string value = "-";
    std::chrono::steady_clock::time_point when{};
    bool seen = false;
    unsigned ok = 0, refused = 0, failed = 0;
};

void DrawTable(const std::vector<TagStats>& stats, unsigned sweep, const std::string& port) {
    const auto now = std::chrono::steady_clock::now();
    std::string out = "\x1b[H\x1b[2J";
    char line[200];
    std::snprintf(line, sizeof line, "zorlw poll  port %s  sweep %u  (Ctrl-C to stop)\n",
                  port.c_str(), sweep);
    out += line;
    std::snprintf(line, sizeof line, "%-4s %-35s %14s %8s %6s %6s %6s\n", "tag", "operation",
                  "value", "age s", "ok", "refuse", "fail");
    out += line;
    const int rows = TerminalRows() - 3;
    int shown = 0;
    for (const TagStats& t : stats) {
        if (shown >= rows) {
            std::snprintf(line, sizeof line, "... %zu more tags (enlarge the window)\n",
                          stats.size() - shown);
            out += line;
            break;
        }
        double age = t.seen ? std::chrono::duration<double>(now - t.when).count() : 0.0;
        std::snprintf(line, sizeof line, "%-4s %-35s %14s %8s %6u %6u %6u\n", t.tag.c_str(),
                      t.op->dialogText + 5, t.value.c_str(),
                      t.seen ? std::to_string(age).substr(0, 6).c_str() : "-", t.ok, t.refused,
                      t.failed);
        out += line;
        ++shown;
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

int CmdPoll(Session& s, std::vector<std::string> tags, int intervalMs, int sweeps, bool json) {
    if (tags.empty()) {
        for (char f = '1'; f <= '4'; ++f) {
            for (const Operation& op : kOperations) {
                if (op.tagKind == ZOR_KIND_READ_ONLY) {
                    tags.push_back(std::string(1, f) + op.code);
                }
            }
        }
    }
    if (!CheckTags(tags)) {
        return kExitUsage;
    }
    std::unique_ptr<BuiltInSimulator> sim;
    if (s.options().port.port.empty()) {
        std::string error;
        sim = StartBuiltInSimulator(s.options().port.baud ? s.options().port.baud : 2400, &error);
        if (!sim) {
            Fail("no --port given and the built-in simulator could not start: " + error);
            return kExitSetup;
        }
        s.options().port.port = sim->PortName();
        std::fprintf(stderr,
                     "zorlw: no --port given: polling the built-in feeder simulator on %s\n",
                     sim->PortName().c_str());
    }
    if (!s.Open()) {
        return kExitComm;
    }
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    std::vector<TagStats> stats;
    for (const std::string& t : tags) {
        TagStats st;
        st.tag = t;
        st.op = FindOperation(t);
        stats.push_back(st);
    }
    const bool live = !json && IsTerminal(stdout);
    for (unsigned sweep = 1; !gInterrupted.load() && (sweeps <= 0 || sweep <= unsigned(sweeps));
         ++sweep) {
        const auto start = std::chrono::steady_clock::now();
        for (TagStats& t : stats) {
            if (gInterrupted.load()) {
                break;
            }
            ValueArea value{};
            int32_t r = s.Read(t.tag, t.op->dataType, &value);
            if (r == ZOR_OK) {
                ++t.ok;
                t.value = ValueText(*t.op, value);
                t.when = std::chrono::steady_clock::now();
                t.seen = true;
            } else if (r == ZOR_REFUSED) {
                ++t.refused;
            } else {
                ++t.failed;
            }
            if (json) {
                const double age =
                    t.seen ? std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                           t.when)
                                 .count()
                           : -1.0;
                std::printf(
                    "{\"sweep\":%u,\"tag\":\"%s\",\"result\":%d,\"value\":%s,\"age_s\":%.3f,"
                    "\"ok\":%u,\"refused\":%u,\"failed\":%u}\n",
                    sweep, t.tag.c_str(), r, t.seen ? t.value.c_str() : "null", age, t.ok,
                    t.refused, t.failed);
                std::fflush(stdout);
            } else if (live) {
                DrawTable(stats, sweep, s.options().port.port);
            }
        }
        if (!json && !live) {
            for (const TagStats& t : stats) {
                std::printf("%u %s %s ok=%u refused=%u failed=%u\n", sweep, t.tag.c_str(),
                            t.value.c_str(), t.ok, t.refused, t.failed);
            }
            std::fflush(stdout);
        }
        const auto next = start + std::chrono::milliseconds(intervalMs);
        while (!gInterrupted.load() && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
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
    CLI::App app{"zorlw: talk to a T.R.K loss-in-weight feeder controller through the ZORLWDV "
                 "driver"};
    app.require_subcommand(1);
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
        c->add_option("--baud", g.port.baud, "baud rate (default 2400)")->check(CLI::Range(1, 65535));
        c->add_option("--data-bits", g.port.dataBits, "data bits (default 8)")->check(CLI::Range(5, 8));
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
    std::vector<std::string> pollTags;
    int interval = 0, sweeps = 0;
    bool json = false;
    auto* poll = app.add_subcommand(
        "poll", "poll tags (default: all readable tags) until Ctrl-C; without --port, poll the "
                "built-in simulator");
    poll->add_option("TAG", pollTags, "tag addresses");
    poll->add_option("--interval", interval, "least time between sweep starts, ms");
    poll->add_option("--sweeps", sweeps, "stop after N sweeps");
    poll->add_flag("--json", json, "one JSON object per reading");
    addPort(poll, false);
    auto* pick = app.add_subcommand("pick", "compose a tag address in the tag format dialog");
    auto* sim = app.add_subcommand("sim", "run the feeder simulator (see `zorlw sim --help`)");
    sim->allow_extras();
    sim->prefix_command();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : kExitUsage;
    }

    if (sim->parsed()) {
        return RunSimulatorCommand(sim->remaining());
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
        return CmdPoll(session, pollTags, interval, sweeps, json);
    }
    if (pick->parsed()) {
        return CmdPick(session);
    }
    return kExitUsage;
}
