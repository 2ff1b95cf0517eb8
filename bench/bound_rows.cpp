/*
 * Checks that a read returns within the driver's stated bound when the far end trickles bytes or
 * accepts none. For each case BoundRows sets up a far end and a session, then makes its reads one
 * after another through TimedCall. TimedCall runs the read on a second thread, so that a read that
 * hangs can be timed and then released by the far end. The times and results of a case become one
 * table row, and a miss clears the caller's flag without stopping the remaining cases.
 */
#include "bench/bound_rows.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "bench/report_text.h"
#include "sim/far_end.h"
#include "transactions/transactions.h"

namespace zorbench {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `returned` tells whether the call came back by itself within the limit. When it is false, `ms`
// is the time waited before the release and `result` is what the call gave after it.
struct Timed {
    double ms = 0;
    int32_t result = -1;
    bool returned = false;
};

// Runs `call` on a thread of its own; when it has not returned after `limitMs`, `letGo`
// frees it and it is waited for.
Timed TimedCall(const std::function<int32_t()>& call, double limitMs,
                const std::function<void()>& letGo) {
    std::atomic<bool> done{false};
    Timed t;
    const Clock::time_point start = Clock::now();
    std::thread caller([&] {
        t.result = call();
        done = true;
    });
    // The wait polls in steps of 1 ms, so a measured time can exceed the true one by about that
    // much, or more on a loaded machine.
    while (!done && MsSince(start) < limitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.ms = MsSince(start);
    // Read before `letGo`, so a call that ends only because it was released is not taken for one
    // that returned.
    t.returned = done;
    if (!t.returned) {
        letGo();
    }
    // The thread uses `t`, `done` and `call` by reference, so it has to end before this function
    // returns. The join also makes `t.result` complete for the reader.
    caller.join();
    return t;
}

}  // namespace

bool BoundRows(const zordriverhost::Driver& driver, const zordriverhost::Tag& tag, bool quick,
               std::vector<std::string>* rows, bool* met, std::string* error) {
    struct Case {
        const char* farEnd;
        int32_t units;
        int calls;
        bool stalled;  // takes nothing, else trickles
    };
    const Case cases[] = {
        {"answers STX, then a byte every 90 ms", 10, quick ? 2 : 3, false},
        {"answers STX, then a byte every 900 ms", 100, 1, false},
        {"takes nothing (its line full)", 10, quick ? 2 : 3, true},
    };
    const LineParams line = zordriverhost::Line8N1(9600);
    for (const Case& c : cases) {
        // The timeout is held in units of 10 ms: 10 units give 100 ms, 100 units give 1000 ms.
        const auto t = static_cast<uint32_t>(c.units) * 10u;
        std::fprintf(stderr, "zorbench: bounded calls: a far end that %s, T = %u ms\n", c.farEnd,
                     static_cast<unsigned>(t));
        zorsim::FarEnd far;
        if (!far.Ready()) {
            *error = far.Why();
            return false;
        }
        zordriverhost::Session conn(driver);
        if (conn.Init(far.Name(), line, c.units) != ZOR_OK) {
            *error = "Init of " + far.Name() + " failed";
            return false;
        }
        if (!c.stalled) {
            // Nine tenths of T puts each byte just inside the timeout: 90 ms for T = 100 ms, 900
            // ms for T = 1000 ms.
            far.StartTrickle(static_cast<int>(t * 9 / 10));
        }
        const double bound = static_cast<double>(zor::CallBoundMs(line, t));
        double total = 0, longest = 0;
        int returned = 0;
        std::vector<int32_t> results;
        for (int i = 0; i < c.calls; ++i) {
            // Filled anew for each call, because the far end is drained after the one before.
            if (c.stalled && !far.Fill()) {
                *error = "the pseudo-terminal did not fill";
                conn.ClosePort();
                return false;
            }
            ValueArea v{};
            // `v` is written on the other thread; it may live on this stack because TimedCall
            // joins before it returns.
            const Timed call = TimedCall([&] { return conn.SingleRead(tag, &v); }, 10 * bound,
                                         [&] { c.stalled ? far.Drain() : far.StopTrickle(); });
            if (c.stalled) {
                far.Drain();
            }
            total += call.ms;
            longest = std::max(longest, call.ms);
            returned += call.returned ? 1 : 0;
            results.push_back(call.result);
        }
        far.StopTrickle();
        conn.ClosePort();
        std::string shown;
        for (int32_t r : results) {
            shown += (shown.empty() ? "" : ", ") + std::to_string(r);
        }
        const bool allReturned = returned == c.calls;
        // One call that had to be released fails the case, and so does a single call over the
        // bound: the longest decides, not the mean.
        const bool within = allReturned && longest <= bound;
        *met = *met && within;
        // For released calls the figures are only lower limits, hence the "> " in front of them.
        const std::string mark = allReturned ? "" : "> ";
        rows->push_back("| " + std::string(c.farEnd) + " | " + std::to_string(t) + " ms | " +
                        std::to_string(c.calls) + " | " + shown + " | " + mark +
                        Fixed(total / c.calls, 1) + " | " + mark + Fixed(longest, 1) + " | " +
                        Fixed(bound, 1) + " | " + mark + Fixed(longest / bound, 4) + " " +
                        (within ? "met" : "**not met**") + " |");
    }
    return true;
}

}  // namespace zorbench
