/*
 * Turns a command line into a running simulator or loopback plug and keeps it going until a signal
 * asks it to stop. AddCliOptions binds the options to a CliConfig, the parse fills it,
 * FinishCliConfig checks and converts the raw values, and RunUntilSignal acts on the result. The
 * steps must run in that order, because config.options is incomplete until FinishCliConfig has
 * returned true. The signal handlers and the two run loops share one flag, which the loops poll.
 * While running, standard output carries just the port name and the exchange lines, and messages
 * go to standard error, so another program can read the name from a pipe.
 */
#include "sim/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "sim/loopback.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zorsim {

namespace {

// The longest port name the driver takes: its name field is 12 bytes with the terminator.
constexpr size_t kMaxPortName = 11;
// Exchanges the program keeps (about 250 bytes each).
constexpr size_t kProgramLogCapacity = 1024;

// Set by the handlers and polled by the run loops. It is atomic because a Windows console handler
// runs on a thread of its own and a POSIX one can interrupt the loop at any point.
std::atomic<bool> gSignalled{false};

#ifdef _WIN32
// TRUE marks the event as handled: for Ctrl-C and Ctrl-Break the default handler, which ends the
// process, is then not called, and the run loop gets to stop in order.
BOOL WINAPI OnConsoleEvent(DWORD) {
    gSignalled = true;
    return TRUE;
}
#else
// Just stores the flag, since very little may be done inside a signal handler; stopping and
// printing are left to the run loop.
extern "C" void OnSignal(int) {
    gSignalled = true;
}
#endif

// Clears the flag before installing the handlers: a signal from an earlier run in the same process
// does not end this one at once, and one that arrives after the installation is not wiped out.
void CatchSignals() {
    gSignalled = false;
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    // The empty braces leave sa_flags at 0, so SA_RESTART is off and a system call interrupted by
    // the signal may return early.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
#endif
}

// Pairs with CatchSignals on the failure paths too. On POSIX it restores the default action, not a
// handler that was installed before CatchSignals.
void ReleaseSignals() {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
#else
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
#endif
}

// Starts at 1, which leaves out the kind with value 0. The --script message, which also accepts
// "none", puts that word in front itself.
std::string FaultList() {
    std::string names;
    for (size_t i = 1; i < kFaultKinds; ++i) {
        names += (i > 1 ? ", " : "");
        names += FaultName(static_cast<Fault>(i));
    }
    return names;
}

// Cuts off what the target unit cannot hold: 1.5 ms gives 1500 as microseconds but 1 as
// milliseconds.
template <typename Duration>
Duration FromMs(double ms) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

}  // namespace

// The options keep references to the fields of c, so c must outlive the parse. Some write straight
// into c.options; the others fill raw fields that FinishCliConfig converts. capture_default_str
// records the value a field has at this moment, so defaults such as the baud rate must be in c
// before the call.
void AddCliOptions(CLI::App& app, CliConfig& c) {
    app.description(
        "Simulated feeder controller: four feeders answering the driver's requests on a new "
        "pseudo-terminal (or on a serial device). The first line printed is the port name to "
        "give the driver. Ctrl-C (SIGINT or SIGTERM) stops it and removes its link.");
    app.add_option("-d,--device", c.options.device,
                   "answer on this serial device instead of a new pseudo-terminal, named as "
                   "for the driver: ttyUSB1 (/dev/ttyUSB1) or a path; on Windows COM3");
    app.add_option("--link", c.options.linkName,
                   "name of the link that follows the pseudo-terminal (default: ./zs and a "
                   "name of this process, 11 characters at most)");
    app.add_flag("--no-link", c.noLink,
                 "no link: give the terminal's own name (pts/N), which changes when it vanishes");
    app.add_option("-b,--baud", c.options.baud, "line speed that paces the replies; 0: unpaced")
        ->capture_default_str()
        ->check(CLI::Range(0, 4000000));
    app.add_flag("--no-pace", c.noPace,
                 "set the speed on the device only and send as fast as it takes the bytes");
    app.add_flag("--strict-line", c.options.strictLine,
                 "on a pseudo-terminal, answer only while the other side has set this baud "
                 "rate and 1 stop bit, as a real controller would (parity and data bits are "
                 "not seen: a pseudo-terminal is always 8N)");
    // The range check refuses a negative time during the parse, which is why FinishCliConfig does
    // not test the two turnaround values again.
    app.add_option("-t,--turnaround", c.turnaroundMs, "ms from a request's end to the reply")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 60000.0));
    app.add_option("--turnaround-jitter", c.turnaroundJitterMs,
                   "ms by which each reply's turnaround varies: drawn evenly from turnaround "
                   "+/- this, never below 0")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 60000.0));
    app.add_option("--seed", c.options.seed, "seed of the model's noise and of the faults")
        ->capture_default_str();
    // Repeated options append to the list as plain text; splitting at "=" and checking the chance
    // wait for FinishCliConfig, which can name the faulty text in its message.
    app.add_option(
        "-f,--fault", c.faultTexts,
        "KIND=P: chance P (0 to 1) of a fault on each reply; repeatable. KIND: " + FaultList());
    // The delimiter splits "silence,late" into two entries, so one option can carry the whole
    // sequence.
    app.add_option("--script", c.scriptTexts,
                   "faults for the first replies, in order (comma-separated; none for a "
                   "correct reply)")
        ->delimiter(',');
    app.add_flag("--corrupt-keeps-frame", c.corruptKeepsFrame,
                 "corrupt-byte never turns a byte into ETX or 00, which end a frame early");
    // This and the next three times have no check of their own; FinishCliConfig refuses negative
    // ones.
    app.add_option("--late-delay", c.lateDelayMs, "ms a late reply waits")->capture_default_str();
    app.add_option("--piece-gap", c.pieceGapMs, "ms between the pieces of a reply in pieces")
        ->capture_default_str();
    app.add_option("--vanish-for", c.vanishForMs, "ms the device stays away after vanishing")
        ->capture_default_str();
    app.add_option("--request-gap", c.requestGapMs,
                   "ms of silence after which a half-received request is dropped")
        ->capture_default_str();
    app.add_option("--speed", c.options.speed, "model seconds per real second")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_flag("-v,--verbose", c.verbose, "print every exchange");
    app.add_flag("--loopback", c.loopback,
                 "be a loopback plug instead of the controller: send every byte back as it "
                 "came, for `zorlw loopback`");
    // Nothing here ties this option and --flip-every to --loopback; FinishCliConfig refuses them
    // without it.
    app.add_option(
           "--drop-every", c.dropEvery,
           "with --loopback, lose one byte in N: every Nth received is not sent back (0: none)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--flip-every", c.flipEvery,
                   "with --loopback, change one byte in N: every Nth received goes back with its "
                   "lowest bit inverted (0: none)")
        ->check(CLI::NonNegativeNumber);
}

// Fills c.options as it goes, so after a false return the config is partly converted and must not
// be run. The chances and the script are reset before they are filled, so a second call does not
// add to the first one's results.
bool FinishCliConfig(CliConfig& c, std::string* error) {
    Options& o = c.options;
    o.link = !c.noLink;
    o.pace = !c.noPace;
    // The program only prints from the log, a moment after each exchange: a short one
    // keeps its memory flat however long it runs.
    o.logCapacity = kProgramLogCapacity;
    o.turnaround = FromMs<std::chrono::microseconds>(c.turnaroundMs);
    o.turnaroundJitter = FromMs<std::chrono::microseconds>(c.turnaroundJitterMs);
    o.faultSettings.lateDelay = FromMs<std::chrono::nanoseconds>(c.lateDelayMs);
    o.faultSettings.pieceGap = FromMs<std::chrono::nanoseconds>(c.pieceGapMs);
    o.faultSettings.corruptMayEndFrame = !c.corruptKeepsFrame;
    o.vanishFor = FromMs<std::chrono::milliseconds>(c.vanishForMs);
    o.requestGap = FromMs<std::chrono::milliseconds>(c.requestGapMs);
    // A gap of 0 is refused as well as a negative one, unlike the other three times, which may be
    // 0.
    if (c.lateDelayMs < 0 || c.pieceGapMs < 0 || c.vanishForMs < 0 || c.requestGapMs <= 0) {
        *error = "times must not be negative, and the request gap must be above 0";
        return false;
    }
    // An empty name means that none was asked for, so there is no length to check.
    if (!o.linkName.empty()) {
        // The driver's port name field holds 11 characters: a longer link cannot be opened.
        const std::string& name = o.linkName;
        // A name that starts with neither "/" nor "./" is measured with "./" in front, which costs
        // two characters: "feeder" counts as 8 and passes, "feederline" counts as 12 and is
        // refused. The name in the options stays as given.
        const bool path = name[0] == '/' || name.rfind("./", 0) == 0;
        const std::string port = path ? name : "./" + name;
        if (port.size() > kMaxPortName) {
            *error = "the link " + port + " is " + std::to_string(port.size()) +
                     " characters long; the driver opens port names of at most " +
                     std::to_string(kMaxPortName) + " (for example ./feeder)";
            return false;
        }
    }
    // Kinds that no --fault names keep the chance 0.
    o.faultProbability.fill(0.0);
    double total = 0;
    for (const std::string& text : c.faultTexts) {
        size_t eq = text.find('=');
        Fault fault;
        // The order of the tests matters: a text without "=" must be caught before substr uses the
        // position, and fault has no value to compare until ParseFault has accepted the name.
        // "none" is refused because a chance belongs to a real fault.
        if (eq == std::string::npos || !ParseFault(text.substr(0, eq), &fault) ||
            fault == Fault::kNone) {
            *error = "--fault " + text + ": give KIND=P with KIND one of " + FaultList();
            return false;
        }
        // -1 stands for a text that is no number, so that the range test below reports unreadable
        // and out-of-range chances alike.
        double p = -1;
        try {
            size_t used = 0;
            p = std::stod(text.substr(eq + 1), &used);
            // stod stops quietly at the first character it cannot use. For "late=0.1x" it reads 3
            // characters where 9 - 4 - 1 = 4 follow the "=", so the text is refused.
            if (used != text.size() - eq - 1) {
                p = -1;
            }
        } catch (const std::exception&) {
            p = -1;
        }
        // Written as a negated range so that NaN, which stod reads from "nan", fails as well; the
        // test p < 0 || p > 1 would let it pass.
        if (!(p >= 0 && p <= 1)) {
            *error = "--fault " + text + ": the chance must be a number from 0 to 1";
            return false;
        }
        // A kind given twice keeps its last chance; the two are not added.
        o.faultProbability[FaultIndex(fault)] = p;
    }
    for (double p : o.faultProbability) {
        total += p;
    }
    // The small margin lets through chances that add up to 1 on paper but come out slightly higher
    // in binary fractions.
    if (total > 1.0 + 1e-9) {
        *error = "the fault chances add up to more than 1";
        return false;
    }
    // Refused rather than ignored, so that nobody takes a run of the controller for one that loses
    // or changes bytes.
    if (!c.loopback && (c.dropEvery != 0 || c.flipEvery != 0)) {
        *error =
            "--drop-every and --flip-every change what a loopback plug sends back: give "
            "--loopback with them";
        return false;
    }
    c.script.clear();
    for (const std::string& text : c.scriptTexts) {
        Fault fault;
        // Here "none" is a valid entry and holds a place in the sequence: "silence,none,late"
        // leaves the second reply correct.
        if (!ParseFault(text, &fault)) {
            *error = "--script " + text + ": not a fault; one of none, " + FaultList();
            return false;
        }
        c.script.push_back(fault);
    }
    return true;
}

// Builds the line from left to right and skips what is empty. A dropped request ends early with
// its reason, as it has no kind or reply to show. An empty tag prints as "---", and a reply that
// was never sent as "(nothing)", followed by the fault's name in brackets.
std::string Describe(const Exchange& x) {
    std::string s = "#" + std::to_string(x.sequence) + " ";
    s += x.tag.empty() ? "---" : x.tag;
    if (x.dropped) {
        return s + " dropped " + Hex(x.request) + " (" + x.problem + ")";
    }
    s += std::string(" ") + RequestKindName(x.kind) + " " + Hex(x.request) + " -> ";
    s += x.sent.empty() ? "(nothing)" : Hex(x.sent);
    if (x.fault != Fault::kNone) {
        s += std::string(" [") + FaultName(x.fault) + "]";
    }
    if (!x.valueText.empty()) {
        s += " \"" + x.valueText + "\"";
    }
    if (!x.problem.empty()) {
        s += " (" + x.problem + ")";
    }
    return s;
}

namespace {

// The loopback counterpart of RunUntilSignal, with the same order of steps and the same exit
// codes. It takes over just the device, link, speed and byte-fault settings; the rest of the
// config has no effect here.
int RunLoopbackUntilSignal(const CliConfig& config) {
    // Comes before Start so that a Ctrl-C during the start sets the flag, and the loop below then
    // goes straight on to Stop.
    CatchSignals();
    LoopbackOptions o;
    o.device = config.options.device;
    o.link = config.options.link;
    o.linkName = config.options.linkName;
    o.baud = config.options.baud;
    o.dropEvery = config.dropEvery;
    o.flipEvery = config.flipEvery;
    Loopback plug(o);
    std::string error;
    if (!plug.Start(&error)) {
        ReleaseSignals();
        std::fprintf(stderr, "zorsim: cannot start the loopback plug: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", plug.PortName().c_str());
    // Output to a pipe is buffered in blocks; without the flush, a program waiting for the port
    // name would not see it.
    std::fflush(stdout);
    std::string faults;
    if (o.dropEvery != 0) {
        faults += ", but one byte in " + std::to_string(o.dropEvery) + " is dropped";
    }
    // The joining word depends on whether a drop was mentioned: 10 and 5 give ", but one byte in
    // 10 is dropped and one in 5 goes back ...", while a flip alone starts with ", but".
    if (o.flipEvery != 0) {
        faults += std::string(o.dropEvery != 0 ? " and" : ", but") + " one in " +
                  std::to_string(o.flipEvery) + " goes back with its lowest bit changed";
    }
    std::fprintf(stderr,
                 "zorsim: loopback plug on %s: every byte goes back as it came%s. Ctrl-C "
                 "stops.\n",
                 plug.DevicePath().c_str(), faults.c_str());
    // The plug needs nothing from this thread, so it just looks at the flag; a signal is noticed
    // within about 50 ms.
    while (!gSignalled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    plug.Stop();
    ReleaseSignals();
    const LoopbackCounters n = plug.Counters();
    std::fprintf(stderr, "zorsim: stopped after %llu bytes (%llu dropped, %llu changed)\n",
                 static_cast<unsigned long long>(n.received),
                 static_cast<unsigned long long>(n.dropped),
                 static_cast<unsigned long long>(n.flipped));
    return 0;
}

}  // namespace

int RunUntilSignal(const CliConfig& config) {
    if (config.loopback) {
        return RunLoopbackUntilSignal(config);
    }
    // As in the loopback run, caught before Start, so that an early signal still leads to an
    // orderly Stop.
    CatchSignals();
    Simulator sim(config.options);
    std::string error;
    if (!sim.Start(&error)) {
        ReleaseSignals();
        std::fprintf(stderr, "zorsim: cannot start: %s\n", error.c_str());
        // The hint appears just when a link was wanted on a new pseudo-terminal, the case in which
        // --no-link could help.
        if (config.options.device.empty() && config.options.link) {
            std::fprintf(stderr,
                         "zorsim: the link goes in the working directory; --no-link does "
                         "without it\n");
        }
        return 1;
    }
    // Queued before the name is printed, so that a program that waits for the name cannot have a
    // request answered before the script is in place.
    sim.QueueFaults(config.script);
    std::printf("%s\n", sim.PortName().c_str());
    std::fflush(stdout);
    const Options& o = config.options;
    std::string where = sim.DevicePath();
    if (!sim.LinkPath().empty()) {
        where += ", link " + sim.LinkPath();
    }
    std::fprintf(stderr,
                 "zorsim: feeder controller on %s; %d baud%s, turnaround %.3g +/- %.3g ms, "
                 "seed %llu. Ctrl-C stops.\n",
                 where.c_str(), o.baud, o.baud > 0 && o.pace ? "" : " (unpaced)",
                 config.turnaroundMs, config.turnaroundJitterMs,
                 static_cast<unsigned long long>(o.seed));
    // Where the next pass begins. With verbose it is one above the last printed sequence number:
    // after exchange 7 it is 8, so the next pass skips the log up to 7. Otherwise it is the count
    // of exchanges so far.
    uint64_t shown = 0;
    while (!gSignalled) {
        // The limit of 50 ms lets the loop see a signal even when no request arrives.
        sim.WaitForExchanges(shown + 1, std::chrono::milliseconds(50));
        if (config.verbose) {
            for (const Exchange& x : sim.Exchanges()) {
                if (x.sequence >= shown) {
                    std::printf("%s\n", Describe(x).c_str());
                    shown = x.sequence + 1;
                }
            }
            // Flushed after each pass so that the lines show up promptly in a pipe or file too.
            std::fflush(stdout);
        } else {
            // Without this update the wait would be satisfied at once after the first exchange,
            // and the loop would spin.
            shown = sim.ExchangeCount();
        }
    }
    // The handlers stay in place until Stop has returned: a second Ctrl-C in the meantime sets the
    // flag again instead of ending the process before the link is removed.
    sim.Stop();
    ReleaseSignals();
    Counters n = sim.GetCounters();
    std::fprintf(stderr, "zorsim: stopped after %llu request%s\n",
                 static_cast<unsigned long long>(n.requests), n.requests == 1 ? "" : "s");
    return 0;
}

// Runs the whole sequence from options to exit code. programName appears in the help, the version
// and the usage errors; messages of the run itself start with "zorsim".
int RunCli(const std::vector<std::string>& args, const std::string& programName) {
    CLI::App app;
    app.name(programName);
    CliConfig config;
    AddCliOptions(app, config);
    app.set_version_flag("--version", std::string(programName) + " " ZOR_VERSION);
    try {
        // CLI11 takes a vector of arguments from the back, so they go in reversed; otherwise
        // "--baud 1200" would be read as "1200 --baud".
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // --help and --version arrive here as exceptions too; exit prints their text and returns
        // 0. CLI11's various error codes all become 2.
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    std::string error;
    if (!FinishCliConfig(config, &error)) {
        std::fprintf(stderr, "%s: %s\n", programName.c_str(), error.c_str());
        return 2;
    }
    return RunUntilSignal(config);
}

int RunCli(int argc, char** argv) {
    std::vector<std::string> args;
    // Skips argv[0]; the fixed name below keeps the messages the same however the program was
    // started.
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return RunCli(args, "zorsim");
}

}  // namespace zorsim
