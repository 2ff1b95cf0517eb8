// zorbench: the driver's speed against the simulated controller, as a markdown table on
// standard output (progress goes to standard error). The real driver is loaded with
// dlopen and driven through ZorMain; the simulator runs in this process on
// pseudo-terminals, pacing its replies at the baud rate with zero turnaround.
#include <sched.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/bench_run.h"
#include "bench/bound_rows.h"
#include "bench/gateway_rows.h"
#include "bench/mqtt_rows.h"
#include "bench/report_text.h"
#include "bench/sections.h"
#include "bench/tap_rows.h"
#include "bench/tool_rows.h"
#include "driverhost/session.h"
#include "holnet/holnet_config.h"

namespace {

using zorbench::Clock;
using zorbench::Report;
using zorbench::Seconds;
using zorbench::Settings;
using zorbench::Tags;
using zordriverhost::Driver;

// The hook must see an allocation made while armed, or the report's zeros mean nothing.
bool HookSeesAllocations() {
    // A build that leaves malloc alone has nothing to probe, so the check passes. AllocationRow
    // then writes "not counted" in place of a figure.
    if (!zorbench::AllocationsCounted()) {
        return true;
    }
    // The count runs on from the start of the thread and arming does not reset it, so the test is
    // for a rise above this value.
    const uint64_t before = zorbench::ThreadAllocations();
    zorbench::ArmAllocationCount();
    // This asks for two blocks, the vector object and its buffer of 64 ints. One counted
    // allocation is enough to pass.
    auto* probe = new std::vector<int>(64);
    zorbench::DisarmAllocationCount();
    const bool seen = zorbench::ThreadAllocations() > before;
    delete probe;
    return seen;
}

}  // namespace

// The order of the steps matters: options, scheduling policy, hook check, driver, tags, floor,
// sections, report. Each step relies on the ones before it, and a failure prints one line to
// standard error and returns 1 before any table is printed.
int main(int argc, char** argv) {
    Settings s;
    CLI::App app{"zorbench: the driver's speed against the simulated controller"};
    app.add_flag("--quick", s.quick, "about a third of the time: 1 s per row, one T = 1 s call");
    app.add_option("--seconds", s.seconds, "seconds per measured row (default 3, quick 1)");
    app.add_option("--ports", s.ports, "ports of the largest multi-port row (default 16)")
        ->check(CLI::Range(1, 60));
    app.add_option("--multiport-baud", s.multiportBaud, "line speed of the multi-port rows");
    app.add_option("--only", s.only, "run only these sections")
        ->check(CLI::IsMember({"paced", "unpaced", "measuring", "silent", "bounds", "ports", "tap",
                               "tools", "gateway", "mqtt"}));
    app.add_option("--report-readings", s.reportReadings,
                   "readings in the poll log of the tools rows (default 10000000, quick 1000000)");
    app.add_flag("--realtime", s.realtime,
                 "run every thread (driver and simulators) under SCHED_FIFO, so that other "
                 "load on the machine does not show in the figures (needs CAP_SYS_NICE)");
    app.add_option("--driver", s.driver, "the driver to load (default: beside this program)");
    CLI11_PARSE(app, argc, argv);
    // The shorter quick defaults apply only where the option was not given. With --quick alone a
    // row lasts 1 s; with --quick --seconds 2 it stays at 2 s.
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
        // The first argument 0 means the calling thread. A refusal ends the run, so figures taken
        // under the ordinary policy cannot pass for real-time ones.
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
    // The hooks are set only where malloc is replaced, since otherwise nothing would raise the
    // count between arming and disarming.
    if (zorbench::AllocationsCounted()) {
        driver.SetHooks({zorbench::ArmAllocationCount, zorbench::DisarmAllocationCount});
    }
    Tags tags;
    // Parsing needs the loaded driver, so it follows Load. The two tags are parsed once and shared
    // by the sections that read or write them.
    if (!zordriverhost::ParseTag(driver, "152", &tags.read) ||
        !zordriverhost::ParseTag(driver, "101", &tags.writeFloat)) {
        std::fprintf(stderr, "zorbench: the driver refuses the tags 152 and 101\n");
        return 1;
    }

    // The clock starts after loading and parsing, so the duration given to PrintReport covers the
    // floor measurement and the sections.
    const Clock::time_point start = Clock::now();
    Report report;
    zorbench::Progress("the machine's floor: pseudo-terminal round trip, timed wake-up");
    // The floor is measured whatever --only selects, with 1000 rounds for a quick run and 3000
    // otherwise.
    if (!zorbench::MeasureFloor(s.quick ? 1000 : 3000, &report.floor, &error)) {
        std::fprintf(stderr, "zorbench: %s\n", error.c_str());
        return 1;
    }
    // Each term reads "selected and failed", and the first true one stops the chain, so later
    // sections are skipped and no report appears. The sections run in the order written here, not
    // in the order given to --only. A false return means that a section could not measure; a
    // missed bound or target instead clears report.allMet, as BoundRows and GatewayRows do.
    if ((s.Runs("paced") && !zorbench::PacedRows(driver, tags, s, report, &error)) ||
        (s.Runs("unpaced") && !zorbench::UnpacedRows(driver, tags, s, report, &error)) ||
        (s.Runs("measuring") && !zorbench::MeasuringRows(driver, tags, s, report, &error)) ||
        (s.Runs("silent") && !zorbench::SilentRows(driver, tags, s, report, &error)) ||
        (s.Runs("bounds") && !zorbench::BoundRows(driver, tags.read, s.quick, &report.bounds,
                                                  &report.allMet, &error)) ||
        (s.Runs("ports") && !zorbench::PortRows(driver, tags, s, report, &error)) ||
        (s.Runs("tap") &&
         !zorbench::TapRows(driver, tags.read, s.seconds, &report.tap, &report.allMet, &error)) ||
        (s.Runs("tools") && !zorbench::ToolRows(s.reportReadings, s.quick ? 2 : 5, "",
                                                &report.tools, &report.allMet, &error)) ||
        (s.Runs("gateway") && !zorbench::GatewayRows(s.seconds, s.quick ? 10 : 60, &report.gateway,
                                                     &report.allMet, &error)) ||
        (s.Runs("mqtt") &&
         !zorbench::MqttRows(s.seconds * 3, s.quick ? 40 : 100, &report.mqtt, &error))) {
        std::fprintf(stderr, "zorbench: %s\n", error.c_str());
        return 1;
    }
    // The exit status is 0 even when allMet is false, so a script has to read the report to learn
    // of a missed target.
    zorbench::PrintReport(s, report, Seconds(Clock::now() - start));
    return 0;
}
