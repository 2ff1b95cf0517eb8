// Ports polled at once: one thread, one simulator and one line per port.
#include "bench/sections.h"

#include <atomic>
#include <thread>

#include "bench/report_text.h"

namespace zorbench {

// Measures one port first, because its rate is the base for the larger counts, then 4 ports, then
// s.ports if that is more than 4. A count passes when it reaches 95 % of that many times the
// single rate without a failed read.
bool PortRows(const zordriverhost::Driver& driver, const Tags& tags, const Settings& s,
              Report& report, std::string* error) {
    double oneRate = 0;
    std::vector<int> counts = {1, 4};
    if (s.ports > 4) {
        counts.push_back(s.ports);
    }
    for (int n : counts) {
        Progress(std::to_string(n) + (n == 1 ? " port" : " ports") + " at once, " +
                 std::to_string(s.multiportBaud) + " baud");
        // The lines are opened before a thread exists, so the early return leaves none running.
        // The vector keeps its size afterwards, since the threads hold references into it.
        std::vector<Line> lines(static_cast<size_t>(n));
        for (Line& line : lines) {
            if (!OpenLine(driver, s.multiportBaud, true, 100, &line, error)) {
                return false;
            }
        }
        // Each thread writes only its own element, and the results are read after the joins, so no
        // lock is needed.
        std::vector<Run> runs(static_cast<size_t>(n));
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            // i is captured by value because the loop goes on changing it while the threads run.
            threads.emplace_back([&, i] {
                ValueArea v{};
                zordriverhost::Session& conn = *lines[static_cast<size_t>(i)].conn;
                const Transaction read = [&] { return conn.SingleRead(tags.read, &v); };
                for (int k = 0; k < 3; ++k) {
                    read();
                }
                // Reports that this port is warmed up, then spins until go, so that the ports are
                // measured over the same period.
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
        // Collects counts only; the rates are added up separately in aggregate, because the runs
        // overlap in time.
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
        // If one port makes 50 reads/s, four should make 200; 196 measured gives a ratio of 0.98.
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

}  // namespace zorbench
