// What the benchmark's sections share: its settings, one measured run of transactions,
// a simulator on a line of its own, and the report the sections fill in.
#ifndef ZORBENCH_BENCH_RUN_H
#define ZORBENCH_BENCH_RUN_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driverhost/driver.h"
#include "driverhost/session.h"
#include "sim/simulator.h"

namespace zorbench {

using Clock = std::chrono::steady_clock;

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

// Runs `tx` back to back for `seconds`, and at least `minCount` and (when not 0) at most
// `maxCount` times; `calls`, when given, receives the time span of each.
Run Measure(const Transaction& tx, double seconds, uint64_t minCount, uint64_t maxCount = 0,
            std::vector<Call>* calls = nullptr);

// Writes a line of progress to standard error.
void Progress(const std::string& text);

// What this machine costs before any driver code runs: one byte over a pseudo-terminal
// and back between two threads that wait in poll, as the driver and the simulator do;
// and how late a timed wait on a condition variable wakes (the simulator's pacing), with
// the timer slack the simulator sets. Means in seconds.
struct Floor {
    double roundTrip = 0;
    double wakeLate = 0;
};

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
    std::unique_ptr<zordriverhost::Session> conn;
};

// Starts a simulator on a fresh pseudo-terminal (paced at `baud` when `pace`; 0: unpaced)
// and opens a connection to it with the read timeout `timeoutUnits`.
bool OpenLine(const zordriverhost::Driver& driver, int baud, bool pace, int32_t timeoutUnits,
              Line* line, std::string* error);

struct Tags {
    zordriverhost::Tag read;        // 152: the hopper level, a measurement of a few digits
    zordriverhost::Tag writeFloat;  // 101: the feed rate setpoint, a 15-byte frame
};

struct Report {
    Floor floor;
    std::vector<std::string> paced, breakdown, unpaced, measuring, silent, bounds, ports,
        allocations, tap, tools, gateway, mqtt;
    std::string measuringVerdict;
    bool allMet = true;
};

// "met" or a marked "not met", which the report's closing line counts.
std::string Verdict(bool met, Report& report);

// Starts a program with standard input from /dev/null and its output on the descriptors
// out and err; its process id, -1 when it did not start. The caller waits for it.
int SpawnProgram(const std::string& program, const std::vector<std::string>& args, int out,
                 int err);
// The row of the allocation table for a run.
void AllocationRow(const std::string& what, const Run& r, Report& report);

}  // namespace zorbench

#endif
