#include "bench/bound_rows.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "bench/report_text.h"
#include "transactions/transactions.h"

namespace zorbench {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The far end of a pseudo-terminal, played by the benchmark.
class FarEnd {
  public:
    FarEnd() = default;
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;
    ~FarEnd() {
        StopTrickle();
        if (filler_ >= 0) {
            close(filler_);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }

    bool Open(std::string* error) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char path[64];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, path, sizeof path) != 0) {
            *error = "no pseudo-terminal for the bound rows";
            return false;
        }
        name_ = std::string(path).substr(5);
        // A descriptor on the driver's side, opened before the driver opens it for
        // exclusive use: it fills the line when the far end is to take nothing.
        filler_ = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (filler_ < 0) {
            *error = std::string("cannot open ") + path + " to fill it";
            return false;
        }
        return true;
    }
    // The port name for the driver ("pts/7").
    const std::string& Name() const { return name_; }

    // To every request: STX, then a byte every `gapMs`, never an ETX; it starts over when
    // the next request comes.
    void StartTrickle(int gapMs) {
        stop_ = false;
        trickle_ = std::thread([this, gapMs] {
            bool asked = false;
            while (!stop_) {
                if (!asked && !Asked(20)) {
                    continue;
                }
                asked = false;
                for (int i = 0; i < 30 && !stop_ && !asked; ++i) {
                    asked = i > 0 && Asked(gapMs);
                    const char byte = i == 0 ? '\x02' : '7';
                    if (!asked && write(master_, &byte, 1) != 1) {
                        return;
                    }
                }
            }
        });
    }
    void StopTrickle() {
        stop_ = true;
        if (trickle_.joinable()) {
            trickle_.join();
        }
    }

    // Fills the line from the driver's side: the far end takes nothing. Full for blocks of
    // one size is not full for smaller ones, so the blocks shrink to a byte, each size
    // written until no room has come for it for 200 ms.
    bool Fill() {
        const std::string block(4096, 'f');
        for (size_t size = block.size(); size >= 1; size /= 4) {
            bool full = false;
            for (int i = 0; i < 100000 && !full; ++i) {
                if (write(filler_, block.data(), size) < 0 && errno == EAGAIN) {
                    pollfd p{filler_, POLLOUT, 0};
                    full = poll(&p, 1, 200) == 0;
                }
            }
            if (!full) {
                return false;
            }
        }
        return true;
    }
    // Takes what the line holds: the far end takes again.
    void Drain() {
        char buffer[4096];
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, 100) == 1 && read(master_, buffer, sizeof buffer) > 0) {
        }
    }

  private:
    // Waits up to `ms` for a request and reads it whole (its bytes come together).
    bool Asked(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) {
            return false;
        }
        char buffer[64];
        while (poll(&p, 1, 5) == 1 && read(master_, buffer, sizeof buffer) > 0) {
        }
        return true;
    }

    int master_ = -1;
    int filler_ = -1;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::thread trickle_;
};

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
    while (!done && MsSince(start) < limitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.ms = MsSince(start);
    t.returned = done;
    if (!t.returned) {
        letGo();
    }
    caller.join();
    return t;
}

}  // namespace

bool BoundRows(const zorhost::Driver& driver, const zorhost::Tag& tag, bool quick,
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
    const LineParams line = zorhost::Line8N1(9600);
    for (const Case& c : cases) {
        const auto t = static_cast<uint32_t>(c.units) * 10u;
        std::fprintf(stderr, "zorbench: bounded calls: a far end that %s, T = %u ms\n", c.farEnd,
                     static_cast<unsigned>(t));
        FarEnd far;
        if (!far.Open(error)) {
            return false;
        }
        zorhost::Session conn(driver);
        if (conn.Init(far.Name(), line, c.units) != ZOR_OK) {
            *error = "Init of " + far.Name() + " failed";
            return false;
        }
        if (!c.stalled) {
            far.StartTrickle(static_cast<int>(t * 9 / 10));
        }
        const double bound = static_cast<double>(zor::CallBoundMs(line, t));
        double total = 0, longest = 0;
        int returned = 0;
        std::vector<int32_t> results;
        for (int i = 0; i < c.calls; ++i) {
            if (c.stalled && !far.Fill()) {
                *error = "the pseudo-terminal did not fill";
                conn.ClosePort();
                return false;
            }
            ValueArea v{};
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
        const bool within = allReturned && longest <= bound;
        *met = *met && within;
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
