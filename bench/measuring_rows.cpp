// Measuring a transaction as zorlw poll does, set against the plain call.
#include "bench/sections.h"

#include <algorithm>
#include <cmath>

#include "bench/report_text.h"
#include "health/line_health.h"
#include "health/transaction_monitor.h"
#include "media/text_media.h"

namespace zorbench {

// What zorlw poll's measuring costs a transaction: the same read on the unpaced line, in
// rounds that alternate between the plain call and the measured one (the host library's
// sink at the trace level, the failure kind read from the driver's messages, the call
// timed, the reading counted). The measured read is "nothing measurable" when its mean
// time differs from the plain read's by less than the plain rounds differ among
// themselves.
bool MeasuringRows(const zordriverhost::Driver& driver, const Tags& tags, const Settings& s,
                   Report& report, std::string* error) {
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

}  // namespace zorbench
