/*
 * Times back-to-back transactions and provides the plumbing around them: a simulator with a
 * connected session, a child program with redirected output, and table text. OpenLine fills a Line
 * whose session a caller's transaction can use, and Measure calls that transaction in a loop and
 * returns a Run. AllocationRow turns a Run into a table row and passes its zero check through
 * Verdict, which records a miss in the shared Report. The time, CPU and allocation figures are
 * differences between readings on the calling thread, so the transaction has to run on that
 * thread.
 */
#include "bench/bench_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <time.h>

#include <cstdio>

#include "bench/alloc_count.h"
#include "bench/report_text.h"
#include "driverhost/value.h"

extern char** environ;

namespace zorbench {
namespace {

// The driver's LineParams hold the baud in 16 bits; a pseudo-terminal does not pace,
// so above 65535 the driver's side is set to a rate it can name.
uint16_t DriverBaud(int baud) {
    // A plain cast of 115200 would wrap to 49664; here it becomes 57600, while 9600 passes
    // unchanged.
    return static_cast<uint16_t>(baud > 57600 ? 57600 : baud);
}

// This clock advances only while the calling thread runs, so time spent blocked on a reply and the
// work of other threads stay out of it.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

void Progress(const std::string& text) {
    std::fprintf(stderr, "zorbench: %s\n", text.c_str());
}

Run Measure(const Transaction& tx, double seconds, uint64_t minCount, uint64_t maxCount,
            std::vector<Call>* calls) {
    Run r;
    const uint64_t allocBefore = zorbench::ThreadAllocations();
    const double cpuBefore = ThreadCpuSeconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point end = start;
    double total = 0;
    // The minimum count can outlast the time, and the maximum overrides both. With 0.4 s calls,
    // `seconds` 1 and `minCount` 5, the loop runs five calls, about 2 s; a `maxCount` of 3 would
    // stop it after three.
    while ((end < until || r.count < minCount) && (maxCount == 0 || r.count < maxCount)) {
        const Clock::time_point t0 = Clock::now();
        // A failed transaction still counts in `count` and in the latencies, so `notOk` is a part
        // of `count`, not an addition to it.
        if (tx() != ZOR_OK) {
            ++r.notOk;
        }
        end = Clock::now();
        // Stored after the end stamp, so growth of the vector never shows in a call's latency.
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

bool OpenLine(const zordriverhost::Driver& driver, int baud, bool pace, int32_t timeoutUnits,
              Line* line, std::string* error) {
    zorsim::Options o;
    o.link = false;  // nothing vanishes here: the terminal's own name will do
    o.baud = baud;
    o.pace = pace;
    line->sim = std::make_unique<zorsim::Simulator>(o);
    if (!line->sim->Start(error)) {
        return false;
    }
    line->conn = std::make_unique<zordriverhost::Session>(driver);
    // The simulator has to be started first, because its port name is needed here. An unpaced line
    // has baud 0, which names no rate, so the driver is given 9600.
    const int32_t rc =
        line->conn->Init(line->sim->PortName(),
                         zordriverhost::Line8N1(DriverBaud(baud > 0 ? baud : 9600)), timeoutUnits);
    if (rc != ZOR_OK) {
        *error = "Init of " + line->sim->PortName() + " returned " + std::to_string(rc);
        return false;
    }
    return true;
}

// A miss is latched: a later "met" does not set allMet back to true.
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
    // The verdict takes the total, not this mean: one allocation in 10000 calls shows as 0.000 and
    // is still not met. A run without calls gives 0 instead of a division by zero.
    const double per = r.count ? static_cast<double>(r.allocations) / r.count : 0;
    report.allocations.push_back("| " + what + " | " + std::to_string(r.count) + " | " +
                                 std::to_string(r.allocations) + " | " + Fixed(per, 3) + " | " +
                                 Verdict(r.allocations == 0, report) + " |");
}

int SpawnProgram(const std::string& program, const std::vector<std::string>& args, int out,
                 int err) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of `all`, so `all` must stay alive and unchanged until
    // posix_spawn returns.
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so `program` has to be a path. The environment is passed
    // on unchanged.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace zorbench
