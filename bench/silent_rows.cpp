// The silent controller: every request lost, each call against its bound.
#include "bench/sections.h"

#include <cmath>

#include "bench/report_text.h"

namespace zorbench {

bool SilentRows(const zordriverhost::Driver& driver, const Tags& tags, const Settings& s,
                Report& report, std::string* error) {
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

}  // namespace zorbench
