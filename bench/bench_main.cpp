// zorbench: the driver's speed against the simulated controller, as a markdown table on
// standard output (progress goes to standard error). The real driver is loaded with
// dlopen and driven through ZorMain; the simulator runs in this process on
// pseudo-terminals, pacing its replies at the baud rate with zero turnaround.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <array>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/bound_rows.h"
#include "bench/report_text.h"
#include "bench/tap_rows.h"
#include "bench/tool_rows.h"
#include "health/line_health.h"
#include "health/text_media.h"
#include "health/transaction_monitor.h"
#include "host/holnet_config.h"
#include "hostside/session.h"
#include "hostside/value.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using zorhost::Driver;
using zorhost::Session;
using zorhost::Tag;

struct Settings {
    bool quick = false;
    double seconds = 3.0;  // per measured row
    int ports = 16;        // the largest multi-port row
    int multiportBaud = 9600;
    bool realtime = false;
    size_t reportReadings = 10000000;  // the poll log `zorlw report` reads
    std::string driver;
    std::vector<std::string> only;  // sections to run; empty: all
    bool Runs(const char* section) const {
        return only.empty() || std::find(only.begin(), only.end(), section) != only.end();
    }
};

// The driver's LineParams hold the baud in 16 bits; a pseudo-terminal does not pace,
// so above 65535 the driver's side is set to a rate it can name.
uint16_t DriverBaud(int baud) {
    return static_cast<uint16_t>(baud > 57600 ? 57600 : baud);
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using zorbench::Fixed;
using zorbench::Seconds;

std::string Machine() {
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    uname(&u);
    return cpu + ", " + std::to_string(std::thread::hardware_concurrency()) + " CPUs (nproc " +
           std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "), " + u.sysname + " " + u.release +
           " " + u.machine;
}

void Progress(const std::string& text) {
    std::fprintf(stderr, "zorbench: %s\n", text.c_str());
}

// One measured run of back-to-back transactions on one connection.
struct Run {
    uint64_t count = 0;
    uint64_t notOk = 0;
    double elapsed = 0;      // s, first call to last return
    double meanLatency = 0;  // s
    double maxLatency = 0;   // s
    double cpu = 0;          // s of this thread's CPU, kernel time included
    uint64_t allocations = 0;
    double lineTime = 0;  // s per transaction on a real line, from the simulator's log
    double rate() const { return elapsed > 0 ? static_cast<double>(count) / elapsed : 0; }
};

using Transaction = std::function<int32_t()>;

struct Call {
    Clock::time_point start, end;
};

Run Measure(const Transaction& tx, double seconds, uint64_t minCount, uint64_t maxCount = 0,
            std::vector<Call>* calls = nullptr) {
    Run r;
    const uint64_t allocBefore = zorbench::ThreadAllocations();
    const double cpuBefore = ThreadCpuSeconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point end = start;
    double total = 0;
    while ((end < until || r.count < minCount) && (maxCount == 0 || r.count < maxCount)) {
        const Clock::time_point t0 = Clock::now();
        if (tx() != ZOR_OK) {
            ++r.notOk;
        }
        end = Clock::now();
        if (calls != nullptr) {
            calls->push_back({t0, end});
        }
        const double d = Seconds(end - t0);
        total += d;
        r.maxLatency = std::max(r.maxLatency, d);
        ++r.count;
    }
    r.cpu = ThreadCpuSeconds() - cpuBefore;
    r.allocations = zorbench::ThreadAllocations() - allocBefore;
    r.elapsed = Seconds(end - start);
    r.meanLatency = r.count > 0 ? total / static_cast<double>(r.count) : 0;
    return r;
}

// Line time of the exchanges logged since the last ClearExchanges: request and reply
// bytes at 10 bits each.
double LineTimePerExchange(const zorsim::Simulator& sim, int baud) {
    sim.WaitForReplies(sim.ExchangeCount(), std::chrono::seconds(5));
    const std::vector<zorsim::Exchange> log = sim.Exchanges();
    if (log.empty() || baud <= 0) {
        return 0;
    }
    uint64_t bytes = 0;
    for (const zorsim::Exchange& x : log) {
        bytes += x.request.size() + x.sent.size();
    }
    return static_cast<double>(bytes) * 10.0 / baud / static_cast<double>(log.size());
}

// Where the time beyond the line goes, per transaction, from the calls and the exchanges
// the simulator logged for them (one each, in order): until the simulator had the request
// in hand, the lateness of the reply's last byte against its schedule, and from that
// byte's write to the call's return.
struct Breakdown {
    bool valid = false;
    double toSimulator = 0, simulatorLate = 0, fromSimulator = 0;
};

Breakdown Split(const std::vector<Call>& calls, const zorsim::Simulator& sim, int baud) {
    Breakdown b;
    const std::vector<zorsim::Exchange> log = sim.Exchanges();
    if (log.size() != calls.size() || calls.empty() || baud <= 0) {
        return b;
    }
    const auto byte = zorsim::ByteTime(baud);
    for (size_t i = 0; i < calls.size(); ++i) {
        const zorsim::Exchange& x = log[i];
        const auto requestLine = byte * static_cast<int64_t>(x.request.size());
        const auto replyLine = byte * static_cast<int64_t>(x.sent.size());
        b.toSimulator += Seconds((x.received - requestLine) - calls[i].start);
        b.simulatorLate += Seconds(x.finished - (x.received + replyLine));
        b.fromSimulator += Seconds(calls[i].end - x.finished);
    }
    const double n = static_cast<double>(calls.size());
    b.toSimulator /= n;
    b.simulatorLate /= n;
    b.fromSimulator /= n;
    b.valid = true;
    return b;
}

// What this machine costs before any driver code runs: one byte over a pseudo-terminal
// and back between two threads that wait in poll, as the driver and the simulator do;
// and how late a timed wait on a condition variable wakes (the simulator's pacing), with
// the timer slack the simulator sets. Means in seconds.
struct Floor {
    double roundTrip = 0;
    double wakeLate = 0;
};

bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1 && (p.revents & POLLIN) != 0;
}

bool MeasureFloor(int rounds, Floor* floor, std::string* error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    char name[64];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        *error = "no pseudo-terminal for the floor measurement";
        return false;
    }
    const int slave = open(name, O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::thread echo([&] {
        char c;
        for (int i = 0; i < rounds; ++i) {
            if (!WaitReadable(master) || read(master, &c, 1) != 1 || write(master, &c, 1) != 1) {
                return;
            }
        }
    });
    double total = 0;
    int done = 0;
    for (; done < rounds; ++done) {
        char c = 'x';
        const Clock::time_point t0 = Clock::now();
        if (write(slave, &c, 1) != 1 || !WaitReadable(slave) || read(slave, &c, 1) != 1) {
            break;
        }
        total += Seconds(Clock::now() - t0);
    }
    echo.join();
    close(slave);
    close(master);
    if (done < rounds) {
        *error = "the pseudo-terminal round trip stalled";
        return false;
    }
    floor->roundTrip = total / rounds;

    double late = 0;
    std::thread timer([&] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lock(m);
        for (int i = 0; i < rounds; ++i) {
            const Clock::time_point due = Clock::now() + std::chrono::microseconds(87);
            while (Clock::now() < due) {
                cv.wait_until(lock, due);
            }
            late += Seconds(Clock::now() - due);
        }
    });
    timer.join();
    floor->wakeLate = late / rounds;
    return true;
}

// A simulator on a fresh pseudo-terminal and a connection to it.
struct Line {
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() {
        if (conn) {
            conn->ClosePort();  // a host closes its port; nothing else does
        }
    }
    std::unique_ptr<zorsim::Simulator> sim;
    std::unique_ptr<Session> conn;
};

bool OpenLine(const Driver& driver, int baud, bool pace, int32_t timeoutUnits, Line* line,
              std::string* error) {
    zorsim::Options o;
    o.link = false;  // nothing vanishes here: the terminal's own name will do
    o.baud = baud;
    o.pace = pace;
    line->sim = std::make_unique<zorsim::Simulator>(o);
    if (!line->sim->Start(error)) {
        return false;
    }
    line->conn = std::make_unique<Session>(driver);
    const int32_t rc = line->conn->Init(
        line->sim->PortName(), zorhost::Line8N1(DriverBaud(baud > 0 ? baud : 9600)), timeoutUnits);
    if (rc != ZOR_OK) {
        *error = "Init of " + line->sim->PortName() + " returned " + std::to_string(rc);
        return false;
    }
    return true;
}

struct Tags {
    Tag read;        // 152: the hopper level, a measurement of a few digits
    Tag writeFloat;  // 101: the feed rate setpoint, a 15-byte frame
};

struct Report {
    Floor floor;
    std::vector<std::string> paced, breakdown, unpaced, measuring, silent, bounds, ports,
        allocations, tap, tools;
    std::string measuringVerdict;
    bool allMet = true;
};

std::string Verdict(bool met, Report& report) {
    if (!met) {
        report.allMet = false;
    }
    return met ? "met" : "**not met**";
}

void AllocationRow(const std::string& what, const Run& r, Report& report) {
    if (!zorbench::AllocationsCounted()) {
        report.allocations.push_back("| " + what + " | " + std::to_string(r.count) +
                                     " | not counted (sanitizer build) | | |");
        return;
    }
    const double per = r.count ? static_cast<double>(r.allocations) / r.count : 0;
    report.allocations.push_back("| " + what + " | " + std::to_string(r.count) + " | " +
                                 std::to_string(r.allocations) + " | " + Fixed(per, 3) + " | " +
                                 Verdict(r.allocations == 0, report) + " |");
}

// The two transactions the rows measure on one line: a read of the read tag, and a
// write whose setpoint alternates, so that every write carries a new value.
struct ReadWrite {
    ReadWrite(Line& line, const Tags& tags)
        : read([this, &line, &tags] { return line.conn->SingleRead(tags.read, &value); }),
          write([this, &line, &tags] {
              setpoint = setpoint == 100.0f ? 101.25f : 100.0f;
              return line.conn->SingleWrite(tags.writeFloat, zorhost::FloatValue(setpoint));
          }) {}
    ReadWrite(const ReadWrite&) = delete;
    ReadWrite& operator=(const ReadWrite&) = delete;

    // Pairs of both, before anything is measured.
    void WarmUp(int pairs) const {
        for (int i = 0; i < pairs; ++i) {
            read();
            write();
        }
    }

    struct Row {
        const char* name;
        const Transaction* tx;
    };
    std::array<Row, 2> Rows() const { return {Row{"read 152", &read}, Row{"write 101", &write}}; }

    mutable ValueArea value{};
    mutable float setpoint = 100.0f;
    const Transaction read;
    const Transaction write;
};

bool PacedRows(const Driver& driver, const Tags& tags, const Settings& s, Report& report,
               std::string* error) {
    for (int baud : {2400, 9600, 115200}) {
        Line line;
        if (!OpenLine(driver, baud, true, 100, &line, error)) {
            return false;
        }
        const double target = baud >= 115200 ? 0.90 : 0.98;
        const ReadWrite rw(line, tags);
        rw.WarmUp(3);
        for (const ReadWrite::Row& row : rw.Rows()) {
            Progress(std::to_string(baud) + " baud, " + row.name);
            line.sim->ClearExchanges();
            std::vector<Call> calls;
            Run r = Measure(*row.tx, s.seconds, 20, 0, &calls);
            r.lineTime = LineTimePerExchange(*line.sim, baud);
            const Breakdown b = Split(calls, *line.sim, baud);
            if (b.valid) {
                report.breakdown.push_back("| " + std::to_string(baud) + " | " + row.name + " | " +
                                           Fixed((r.meanLatency - r.lineTime) * 1e6, 1) + " | " +
                                           Fixed(b.toSimulator * 1e6, 1) + " | " +
                                           Fixed(b.simulatorLate * 1e6, 1) + " | " +
                                           Fixed(b.fromSimulator * 1e6, 1) + " | " +
                                           Fixed((r.meanLatency - r.lineTime -
                                                  report.floor.roundTrip - report.floor.wakeLate) *
                                                     1e6,
                                                 1) +
                                           " |");
            }
            const double limitRate = r.lineTime > 0 ? 1.0 / r.lineTime : 0;
            const double ratio = limitRate > 0 ? r.rate() / limitRate : 0;
            report.paced.push_back(
                "| " + std::to_string(baud) + " | " + row.name + " | " + std::to_string(r.count) +
                " | " + std::to_string(r.notOk) + " | " + Fixed(r.rate(), 1) + " | " +
                Fixed(r.meanLatency * 1e3, 3) + " | " + Fixed(r.maxLatency * 1e3, 3) + " | " +
                Fixed(r.lineTime * 1e3, 3) + " | " + Fixed(limitRate, 1) + " | " + Fixed(ratio, 4) +
                " | >= " + Fixed(target, 2) + " " +
                Verdict(ratio >= target && r.notOk == 0, report) + " |");
            AllocationRow(std::string(row.name) + ", paced " + std::to_string(baud), r, report);
        }
    }
    return true;
}

bool UnpacedRows(const Driver& driver, const Tags& tags, const Settings& s, Report& report,
                 std::string* error) {
    Line line;
    if (!OpenLine(driver, 0, false, 100, &line, error)) {
        return false;
    }
    const ReadWrite rw(line, tags);
    rw.WarmUp(100);
    for (const ReadWrite::Row& row : rw.Rows()) {
        Progress(std::string("unpaced, ") + row.name);
        const Run r = Measure(*row.tx, s.seconds, 100);
        const double cpuPer = r.count ? r.cpu / static_cast<double>(r.count) : 0;
        report.unpaced.push_back("| " + std::string(row.name) + " | " + std::to_string(r.count) +
                                 " | " + std::to_string(r.notOk) + " | " + Fixed(r.rate(), 0) +
                                 " | " + Fixed(r.meanLatency * 1e6, 1) + " | " +
                                 Fixed(r.maxLatency * 1e6, 1) + " | " + Fixed(cpuPer * 1e6, 1) +
                                 " | " + Fixed(r.count ? r.elapsed / r.count * 1e6 : 0, 1) + " |");
        AllocationRow(std::string(row.name) + ", unpaced", r, report);
    }
    return true;
}

// What zorlw poll's measuring costs a transaction: the same read on the unpaced line, in
// rounds that alternate between the plain call and the measured one (the host library's
// sink at the trace level, the failure kind read from the driver's messages, the call
// timed, the reading counted). The measured read is "nothing measurable" when its mean
// time differs from the plain read's by less than the plain rounds differ among
// themselves.
bool MeasuringRows(const Driver& driver, const Tags& tags, const Settings& s, Report& report,
                   std::string* error) {
    Line line;
    if (!OpenLine(driver, 0, false, 100, &line, error)) {
        return false;
    }
    ValueArea value{};
    const Transaction plain = [&] { return line.conn->SingleRead(tags.read, &value); };
    zorhealth::TransactionMonitor monitor(driver);
    if (!monitor.attached()) {
        *error = "the host library offers no log sink";
        return false;
    }
    zorhealth::LineHealth health;
    const Transaction measured = [&] {
        zorhealth::Reading r;
        r.timeUs = zorhealth::NowUnixMicros();
        const zorhealth::MeasuredCall m =
            monitor.Read(*line.conn, tags.read.address, tags.read.dataType, &value);
        r.tag = tags.read.address;
        r.result = m.result;
        r.rttMs = m.ms;
        r.attempts = m.outcome.attempts;
        r.failure = m.outcome.failure;
        health.Add(r);
        return m.result;
    };
    for (int i = 0; i < 200; ++i) {
        plain();
        measured();
    }
    const int rounds = s.quick ? 4 : 6;
    struct Totals {
        std::vector<double> wallUs, cpuUs;
        uint64_t count = 0, notOk = 0, allocations = 0;
    } totals[2];
    for (int round = 0; round < rounds; ++round) {
        for (int variant = 0; variant < 2; ++variant) {
            Progress("measuring, round " + std::to_string(round + 1) +
                     (variant ? ", measured" : ", plain"));
            const Run r = Measure(variant ? measured : plain, s.seconds / rounds, 100);
            Totals& t = totals[variant];
            t.wallUs.push_back(r.elapsed / static_cast<double>(r.count) * 1e6);
            t.cpuUs.push_back(r.cpu / static_cast<double>(r.count) * 1e6);
            t.count += r.count;
            t.notOk += r.notOk;
        }
    }
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    auto spread = [](const std::vector<double>& v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return *hi - *lo;
    };
    const char* names[2] = {"read 152, plain", "read 152, measured as zorlw poll does"};
    for (int variant = 0; variant < 2; ++variant) {
        const Totals& t = totals[variant];
        report.measuring.push_back("| " + std::string(names[variant]) + " | " +
                                   std::to_string(t.count) + " | " + std::to_string(t.notOk) +
                                   " | " + Fixed(mean(t.wallUs), 1) + " | " +
                                   Fixed(spread(t.wallUs), 1) + " | " + Fixed(mean(t.cpuUs), 1) +
                                   " | " + Fixed(spread(t.cpuUs), 1) + " |");
    }
    const double wallCost = mean(totals[1].wallUs) - mean(totals[0].wallUs);
    const double cpuCost = mean(totals[1].cpuUs) - mean(totals[0].cpuUs);
    const bool met = std::fabs(wallCost) <= spread(totals[0].wallUs) && totals[1].notOk == 0 &&
                     totals[0].notOk == 0;
    report.measuringVerdict =
        "Measuring changes the mean wall time per transaction by " + Fixed(wallCost, 1) +
        " us and the CPU time by " + Fixed(cpuCost, 1) + " us, against a spread of " +
        Fixed(spread(totals[0].wallUs), 1) + " us between the plain rounds: " +
        (met ? "nothing measurable (met)." : "**measurable (not met)**.") +
        " The read the measured rounds timed: " + std::to_string(health.overall().readings) +
        " readings, p95 " + Fixed(health.times().Compute().p95 * 1000, 1) + " us.";
    if (!met) {
        report.allMet = false;
    }
    return true;
}

bool SilentRows(const Driver& driver, const Tags& tags, const Settings& s, Report& report,
                std::string* error) {
    struct Case {
        int32_t units;
        uint64_t count;
    };
    const Case cases[] = {{10, s.quick ? 2u : 3u}, {100, s.quick ? 1u : 2u}};
    for (const Case& c : cases) {
        Line line;
        if (!OpenLine(driver, 9600, true, c.units, &line, error)) {
            return false;
        }
        line.sim->SetFaultProbability(zorsim::Fault::kSilence, 1.0);
        ValueArea v{};
        const Transaction read = [&] { return line.conn->SingleRead(tags.read, &v); };
        const double t = c.units * 0.010;
        Progress("silent controller, T = " + Fixed(t * 1e3, 0) + " ms");
        const Run r = Measure(read, 0, c.count, c.count);
        // The wait for the first byte starts once the request has left: its line time,
        // which the driver rounds up to whole milliseconds.
        const double request = std::ceil(6 * 10 * 1000.0 / 9600) / 1000;
        const double bound = 5 * (t + request + 0.050);
        // A silent controller's transaction ends with 2: anything else is a failure here.
        const bool allTwo = r.notOk == r.count;
        report.silent.push_back(
            "| " + Fixed(t * 1e3, 0) + " ms (" + std::to_string(c.units) + " units) | " +
            std::to_string(r.count) + " | " + (allTwo ? "2 each" : "**not 2**") + " | " +
            Fixed(r.meanLatency * 1e3, 1) + " | " + Fixed(r.maxLatency * 1e3, 1) + " | " +
            Fixed(bound * 1e3, 1) + " | " + Fixed(r.maxLatency / bound, 4) + " |");
        if (!allTwo) {
            report.allMet = false;
        }
        AllocationRow("silent read, T = " + Fixed(t * 1e3, 0) + " ms", r, report);
    }
    return true;
}

bool PortRows(const Driver& driver, const Tags& tags, const Settings& s, Report& report,
              std::string* error) {
    double oneRate = 0;
    std::vector<int> counts = {1, 4};
    if (s.ports > 4) {
        counts.push_back(s.ports);
    }
    for (int n : counts) {
        Progress(std::to_string(n) + (n == 1 ? " port" : " ports") + " at once, " +
                 std::to_string(s.multiportBaud) + " baud");
        std::vector<Line> lines(static_cast<size_t>(n));
        for (Line& line : lines) {
            if (!OpenLine(driver, s.multiportBaud, true, 100, &line, error)) {
                return false;
            }
        }
        std::vector<Run> runs(static_cast<size_t>(n));
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                ValueArea v{};
                Session& conn = *lines[static_cast<size_t>(i)].conn;
                const Transaction read = [&] { return conn.SingleRead(tags.read, &v); };
                for (int k = 0; k < 3; ++k) {
                    read();
                }
                ready.fetch_add(1);
                while (!go.load()) {
                    std::this_thread::yield();
                }
                runs[static_cast<size_t>(i)] = Measure(read, s.seconds, 20);
            });
        }
        while (ready.load() < n) {
            std::this_thread::yield();
        }
        go.store(true);
        for (std::thread& t : threads) {
            t.join();
        }
        double aggregate = 0;
        Run all;
        for (const Run& r : runs) {
            aggregate += r.rate();
            all.count += r.count;
            all.notOk += r.notOk;
            all.allocations += r.allocations;
        }
        if (n == 1) {
            oneRate = aggregate;
        }
        const double linear = oneRate * n;
        const double ratio = linear > 0 ? aggregate / linear : 0;
        report.ports.push_back("| " + std::to_string(n) + " | " + std::to_string(all.count) +
                               " | " + std::to_string(all.notOk) + " | " + Fixed(aggregate, 1) +
                               " | " + Fixed(linear, 1) + " | " + Fixed(ratio, 4) + " | >= 0.95 " +
                               Verdict(ratio >= 0.95 && all.notOk == 0, report) + " |");
        AllocationRow(
            "read 152 on " + std::to_string(n) + (n == 1 ? " port" : " ports") + " at once", all,
            report);
    }
    return true;
}

// A markdown table: its header line, its alignment line and the rows made before.
void PrintTable(const char* header, const char* alignment, const std::vector<std::string>& rows) {
    std::printf("%s\n%s\n", header, alignment);
    for (const std::string& row : rows) {
        std::printf("%s\n", row.c_str());
    }
}

void Print(const Settings& s, const Report& r, double totalSeconds) {
    std::printf("# Driver benchmark\n\n");
    std::printf("- Machine: %s\n", Machine().c_str());
    std::printf(
        "- Driver: libzorlwdv.so through ZorMain (dlopen), host library stand-in logging "
        "at level 32 to /dev/null\n");
    std::printf("- Simulator: in this process, one pseudo-terminal per port, zero turnaround\n");
    std::string only;
    for (const std::string& section : s.only) {
        only += " --only " + section;
    }
    std::printf("- Command: `scripts/bench%s%s%s` (%.0f s per measured row; took %.0f s)\n",
                s.quick ? " --quick" : "", s.realtime ? " --realtime" : "", only.c_str(), s.seconds,
                totalSeconds);
    std::printf("- Scheduling: %s\n", s.realtime ? "every thread under SCHED_FIFO (--realtime)"
                                                 : "the default time-sharing policy");

    std::printf("\n## Paced line: back-to-back transactions\n\n");
    std::printf(
        "The simulator paces its replies at the baud rate (10 bits a byte). Line-time "
        "limit: (request bytes + reply bytes) x 10 / baud, from the bytes the simulator "
        "logged; ratio: rate / limit rate.\n\n");
    PrintTable(
        "| baud | transaction | count | not 0 | per second | mean latency ms | max ms | "
        "line time ms | limit per second | ratio | target |",
        "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|", r.paced);
    std::printf(
        "\nWhere the time beyond the line goes, mean per transaction in microseconds: "
        "until the simulator has the request (the driver's drain and write, the "
        "pseudo-terminal, the simulator's wake-up), the simulator's reply finishing "
        "late against its schedule, and from the reply's last byte to the call's "
        "return (the pseudo-terminal, the driver's wake-up and decoding).\n\n");
    PrintTable(
        "| baud | transaction | beyond the line | to the simulator | simulator late | "
        "back to the caller | beyond the floor |",
        "|---:|---|---:|---:|---:|---:|---:|", r.breakdown);
    std::printf(
        "\nThe floor of this machine, without the driver: a byte over a pseudo-terminal "
        "and back between two threads waiting in poll takes %.1f us; a timed wait of "
        "the kind that paces the simulator wakes %.1f us late. A transaction pays one "
        "of each; \"beyond the floor\" is what is left for the driver (its drain, "
        "write, one read per byte and decoding) and for the extra wake-ups of a "
        "byte-by-byte reply.\n",
        r.floor.roundTrip * 1e6, r.floor.wakeLate * 1e6);
    std::printf(
        "\nThe driver's baud field is 16 bits wide, so at 115200 it opens its side of "
        "the pseudo-terminal at 57600; a pseudo-terminal does not pace, the simulator "
        "does.\n");

    std::printf("\n## Unpaced line: one port\n\n");
    std::printf(
        "The simulator answers at once. CPU: the calling thread's "
        "CLOCK_THREAD_CPUTIME_ID, user and kernel time, over the run.\n\n");
    PrintTable(
        "| transaction | count | not 0 | per second | mean latency us | max us | "
        "CPU per transaction us | wall per transaction us |",
        "|---|---:|---:|---:|---:|---:|---:|---:|", r.unpaced);

    if (!r.measuring.empty()) {
        std::printf("\n## Measuring a transaction as zorlw poll does\n\n");
        std::printf(
            "The read of 152 on the unpaced line (the simulator answering at once), in rounds "
            "that alternate the plain call with the call "
            "measured the way `zorlw poll` measures each reading: the host library's log sink "
            "at the trace level, the failure kind and attempts read from the driver's "
            "messages, the call timed from the host's side and the reading counted. Spread: "
            "the largest minus the smallest round's mean.\n\n");
        PrintTable(
            "| transaction | count | not 0 | wall per transaction us | spread us | "
            "CPU per transaction us | spread us |",
            "|---|---:|---:|---:|---:|---:|---:|", r.measuring);
        std::printf("\n%s\n", r.measuringVerdict.c_str());
    }

    std::printf("\n## Silent controller\n\n");
    std::printf(
        "Every request is lost (fault `silence`); T is the read timeout given to "
        "Init. Bound: 5 x (T + L + 50 ms), L the 6-byte request's line time at 9600 "
        "baud (7 ms, in whole milliseconds): the wait for a reply starts once the request "
        "has left. The drain is free (nothing pending) and the write does not wait on a "
        "pseudo-terminal.\n\n");
    PrintTable(
        "| T | transactions | result | mean ms | max ms | 5 x (T + L + 50 ms) | max / "
        "bound |",
        "|---|---:|---|---:|---:|---:|---:|", r.silent);

    if (!r.bounds.empty()) {
        std::printf("\n## Bounded calls\n\n");
        std::printf(
            "Reads of 152 at 9600 baud on a pseudo-terminal whose far end is the benchmark's "
            "own: one that answers every request with STX and then a byte every 0.9 T, never "
            "an ETX (it starts over at the next request), and one that takes nothing (its "
            "line filled before each call). Call bound: the driver's 5 x (450 ms drain + "
            "write bound (L15 + T) + first byte (T + L15) + rest of the reply (2 T + L29) + "
            "50 ms), L15 and L29 the line time of 15 and 29 bytes (16 and 31 ms). A call "
            "not returned after ten times its bound is let go on by the far end (\">\").\n\n");
        PrintTable(
            "| far end | T | calls | results | mean ms | max ms | call bound ms | max / "
            "bound |",
            "|---|---:|---:|---|---:|---:|---:|---:|", r.bounds);
    }

    std::printf("\n## Ports polled at once\n\n");
    std::printf(
        "One thread per port, each with its own InstanceArea and its own simulator "
        "and pseudo-terminal, paced at %d baud, reading 152 back to back. Linear: the "
        "one-port rate times the number of ports.\n\n",
        s.multiportBaud);
    PrintTable(
        "| ports | transactions | not 0 | aggregate per second | linear | ratio | "
        "target |",
        "|---:|---:|---:|---:|---:|---:|---|", r.ports);

    if (!r.tap.empty()) {
        std::printf("\n## Through the line tap\n\n");
        std::printf(
            "Mean time of a read of 152, back to back, on three paths in one run: straight "
            "to the simulator's pseudo-terminal; over two pseudo-terminals joined by a relay "
            "thread to a simulator on the far end (the cable a tap is put into); and over the "
            "same pair into zorlw tap's forwarding (linetap::Tap, decoding as it forwards), "
            "which passes each byte on to the simulator's own terminal. Added per "
            "direction: (tap - pair) / 2. Target: under one byte time at 115200 baud.\n\n");
        PrintTable(
            "| baud | direct us | over the pair us | through the tap us | reads | added per "
            "direction us | target |",
            "|---|---:|---:|---:|---:|---:|---|", r.tap);
        std::printf(
            "\nThe tap's share of each direction is one more pseudo-terminal hop and one more "
            "thread woken by a byte: this machine's floor is %.1f us for a byte over a "
            "pseudo-terminal and back, and a timed wait wakes %.1f us late. The paths take "
            "turns, a few reads each, so that the machine's load falls on all three alike.\n",
            r.floor.roundTrip * 1e6, r.floor.wakeLate * 1e6);
    }

    if (!r.tools.empty()) {
        std::printf("\n## The tools in bounded memory\n\n");
        std::printf(
            "Each a process of its own, the zorlw beside the benchmark; peak: the kernel's "
            "peak resident memory of it (VmHWM, read every 20 ms while it runs). `zorlw report` "
            "reads a poll log written "
            "for it (the 60 readable tags in turn, 1 reading in 97 a bad checksum) and writes "
            "the HTML report. `zorlw tap` sits between two pseudo-terminals whose far ends the "
            "benchmark holds: the device's end floods, the host's end is drained; growth: the "
            "peak at the end less the peak after the first second.\n\n");
        PrintTable("| run | time | peak | growth | target |", "|---|---:|---:|---:|---|", r.tools);
    }

    std::printf("\n## Heap allocations inside ZorMain\n\n");
    std::printf(
        "malloc and its family are replaced in the benchmark and count on the calling "
        "thread only while a ZorMain call is in progress (the simulator's threads "
        "never count). Warm-up calls before each run are not counted.\n\n");
    PrintTable("| transactions | count | allocations | per transaction | target 0 |",
               "|---|---:|---:|---:|---|", r.allocations);
    std::printf("\nAll targets %s.\n", r.allMet ? "met" : "NOT met: see the rows marked");
}

// The hook must see an allocation made while armed, or the zeros above mean nothing.
bool HookSeesAllocations() {
    if (!zorbench::AllocationsCounted()) {
        return true;
    }
    const uint64_t before = zorbench::ThreadAllocations();
    zorbench::ArmAllocationCount();
    auto* probe = new std::vector<int>(64);
    zorbench::DisarmAllocationCount();
    const bool seen = zorbench::ThreadAllocations() > before;
    delete probe;
    return seen;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    CLI::App app{"zorbench: the driver's speed against the simulated controller"};
    app.add_flag("--quick", s.quick, "about a third of the time: 1 s per row, one T = 1 s call");
    app.add_option("--seconds", s.seconds, "seconds per measured row (default 3, quick 1)");
    app.add_option("--ports", s.ports, "ports of the largest multi-port row (default 16)")
        ->check(CLI::Range(1, 60));
    app.add_option("--multiport-baud", s.multiportBaud, "line speed of the multi-port rows");
    app.add_option("--only", s.only, "run only these sections")
        ->check(CLI::IsMember(
            {"paced", "unpaced", "measuring", "silent", "bounds", "ports", "tap", "tools"}));
    app.add_option("--report-readings", s.reportReadings,
                   "readings in the poll log of the tools rows (default 10000000, quick 1000000)");
    app.add_flag("--realtime", s.realtime,
                 "run every thread (driver and simulators) under SCHED_FIFO, so that other "
                 "load on the machine does not show in the figures (needs CAP_SYS_NICE)");
    app.add_option("--driver", s.driver, "the driver to load (default: beside this program)");
    CLI11_PARSE(app, argc, argv);
    if (s.quick && app.count("--seconds") == 0) {
        s.seconds = 1.0;
    }
    if (s.quick && app.count("--report-readings") == 0) {
        s.reportReadings = 1000000;
    }

    HolSetLogLevel(ZOR_LOG_EVENT);
    HolSetLogFile("/dev/null");

    // Threads inherit the policy: the simulators' threads started later run under it too.
    if (s.realtime) {
        sched_param p{};
        p.sched_priority = 10;
        if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
            std::perror("zorbench: SCHED_FIFO");
            return 1;
        }
    }
    if (!HookSeesAllocations()) {
        std::fprintf(stderr, "zorbench: the allocation hook does not see allocations\n");
        return 1;
    }
    Driver driver;
    std::string error;
    if (!driver.Load(s.driver, &error)) {
        std::fprintf(stderr, "zorbench: %s\n", error.c_str());
        return 1;
    }
    if (zorbench::AllocationsCounted()) {
        driver.SetHooks({zorbench::ArmAllocationCount, zorbench::DisarmAllocationCount});
    }
    Tags tags;
    if (!zorhost::ParseTag(driver, "152", &tags.read) ||
        !zorhost::ParseTag(driver, "101", &tags.writeFloat)) {
        std::fprintf(stderr, "zorbench: the driver refuses the tags 152 and 101\n");
        return 1;
    }

    const Clock::time_point start = Clock::now();
    Report report;
    Progress("the machine's floor: pseudo-terminal round trip, timed wake-up");
    if (!MeasureFloor(s.quick ? 1000 : 3000, &report.floor, &error)) {
        std::fprintf(stderr, "zorbench: %s\n", error.c_str());
        return 1;
    }
    if ((s.Runs("paced") && !PacedRows(driver, tags, s, report, &error)) ||
        (s.Runs("unpaced") && !UnpacedRows(driver, tags, s, report, &error)) ||
        (s.Runs("measuring") && !MeasuringRows(driver, tags, s, report, &error)) ||
        (s.Runs("silent") && !SilentRows(driver, tags, s, report, &error)) ||
        (s.Runs("bounds") && !zorbench::BoundRows(driver, tags.read, s.quick, &report.bounds,
                                                  &report.allMet, &error)) ||
        (s.Runs("ports") && !PortRows(driver, tags, s, report, &error)) ||
        (s.Runs("tap") &&
         !zorbench::TapRows(driver, tags.read, s.seconds, &report.tap, &report.allMet, &error)) ||
        (s.Runs("tools") && !zorbench::ToolRows(s.reportReadings, s.quick ? 2 : 5, "",
                                                &report.tools, &report.allMet, &error))) {
        std::fprintf(stderr, "zorbench: %s\n", error.c_str());
        return 1;
    }
    Print(s, report, Seconds(Clock::now() - start));
    return 0;
}
