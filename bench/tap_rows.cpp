/*
 * Finds what the tap adds to a transaction by timing the same read over three paths that stay open
 * side by side. For each speed TapRows has OpenPath set up a simulator, a pair or tap where the
 * path needs one, and a driver session. It warms the paths up, then lets them take turns until the
 * time is used, adding to each path's total. Half the difference between the tap's mean and the
 * pair's mean is then held against the target. RunningTap keeps a thread beside the tap that
 * empties its records meanwhile.
 */
#include "bench/tap_rows.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench/report_text.h"
#include "linetap/tap.h"
#include "sim/pty_pair.h"
#include "sim/simulator.h"

namespace zorbench {
namespace {

using Clock = std::chrono::steady_clock;

// A baud of 0 stands for the unpaced line: pacing is then off and the simulator answers at once.
zorsim::Options SimOptions(int baud) {
    zorsim::Options o;
    o.link = false;
    o.baud = baud;
    o.pace = baud > 0;
    return o;
}

// The tap between a pair's far end and the simulator's terminal, its records taken and
// dropped as zorlw would print them.
class RunningTap {
  public:
    bool Start(const std::string& hostSide, const std::string& deviceSide, uint16_t baud,
               std::string* error) {
        linetap::TapSettings settings;
        settings.hostPort = hostSide;
        settings.devicePort = deviceSide;
        settings.line = zordriverhost::Line8N1(baud);
        linetap::Side side;
        int32_t result = 0;
        // A failed Open returns before the drain thread exists, so the destructor has nothing to
        // join.
        if (!tap_.Open(settings, &side, &result)) {
            *error = std::string("the tap cannot open its ") + linetap::SideName(side) + " (" +
                     std::to_string(result) + ")";
            return false;
        }
        tap_.Start();
        // Takes the records every 10 ms so that they do not pile up during a run, on its own
        // thread so that the timed reads do not pay for it.
        drain_ = std::thread([this] {
            std::vector<linetap::Record> records;
            while (!stop_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                tap_.Take(&records);
                exchanges_ += records.size();
                records.clear();
            }
        });
        return true;
    }
    ~RunningTap() {
        // The flag must be set before the join, or the drain loop would not end. The join comes
        // before Stop, so no Take runs once the tap is stopped; it waits for about one 10 ms
        // sleep.
        stop_.store(true);
        if (drain_.joinable()) {
            drain_.join();
        }
        tap_.Stop();
    }

  private:
    linetap::Tap tap_;
    std::atomic<bool> stop_{false};
    std::thread drain_;
    uint64_t exchanges_ = 0;
};

// One path to the simulator, open for the whole comparison.
struct Path {
    // Members are destroyed in reverse order: the session first, then the tap, then the simulator
    // whose terminal the tap forwards to, and the pair last. Keep that order.
    zorsim::PtyPair pair;
    std::unique_ptr<zorsim::Simulator> sim;
    std::unique_ptr<RunningTap> tap;
    std::unique_ptr<zordriverhost::Session> session;
    double total = 0;  // s over its reads
    uint64_t reads = 0;
};

// kind 0: straight to the simulator; 1: over a pair to a simulator on its far end;
// 2: over a pair into the tap, which forwards to the simulator's own terminal.
bool OpenPath(const zordriverhost::Driver& driver, int kind, int baud, Path* path,
              std::string* error) {
    // The driver needs a real baud even for the unpaced line, so 0 becomes 9600, which a
    // pseudo-terminal does not enforce. Both speeds used here fit in 16 bits.
    const uint16_t lineBaud = static_cast<uint16_t>(baud > 0 ? baud : 9600);
    zorsim::Options o = SimOptions(baud);
    if (kind > 0 && !path->pair.Ready()) {
        *error = path->pair.Why();
        return false;
    }
    // The device has to be set before the simulator is built from these options.
    if (kind == 1) {
        o.device = path->pair.Path(1);
    }
    path->sim = std::make_unique<zorsim::Simulator>(o);
    if (!path->sim->Start(error)) {
        return false;
    }
    std::string port = kind == 0 ? path->sim->PortName() : path->pair.Name(0);
    if (kind == 2) {
        path->tap = std::make_unique<RunningTap>();
        // The simulator is already started here, because the tap opens its port by name.
        if (!path->tap->Start(path->pair.Name(1), path->sim->PortName(), lineBaud, error)) {
            return false;
        }
    }
    path->session = std::make_unique<zordriverhost::Session>(driver);
    if (path->session->Init(port, zordriverhost::Line8N1(lineBaud), 100) != ZOR_OK) {
        *error = "Init of " + port + " failed";
        return false;
    }
    return true;
}

}  // namespace

bool TapRows(const zordriverhost::Driver& driver, const zordriverhost::Tag& tag, double seconds,
             std::vector<std::string>* rows, bool* met, std::string* error) {
    for (int baud : {0, 9600}) {
        const std::string speed = baud > 0 ? std::to_string(baud) : "unpaced";
        std::fprintf(stderr, "zorbench: tap rows, %s\n", speed.c_str());
        Path paths[3];
        for (int kind = 0; kind < 3; ++kind) {
            if (!OpenPath(driver, kind, baud, &paths[kind], error)) {
                return false;
            }
        }
        // The paths take turns, a few reads each, so that a change in the machine's load
        // falls on all three alike.
        ValueArea value{};
        const int perTurn = baud > 0 ? 2 : 20;
        // Warm-up reads, neither timed nor checked; a path that does not work is caught by the
        // checked reads below.
        for (Path& p : paths) {
            for (int i = 0; i < perTurn; ++i) {
                p.session->SingleRead(tag, &value);
            }
        }
        // The three paths share the time, so 2 s for each makes a loop of 6 s.
        const Clock::time_point until =
            Clock::now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(3 * seconds));
        // At least 50 reads even when the time is short. Turns are always completed, so all three
        // paths have equal counts: 25 turns of 2 when paced, 3 turns of 20 when not. The means
        // below therefore never divide by zero.
        while (Clock::now() < until || paths[2].reads < 50) {
            for (int kind = 0; kind < 3; ++kind) {
                Path& p = paths[kind];
                for (int i = 0; i < perTurn; ++i) {
                    const Clock::time_point t0 = Clock::now();
                    if (p.session->SingleRead(tag, &value) != ZOR_OK) {
                        *error = "a read through path " + std::to_string(kind + 1) + " failed";
                        return false;
                    }
                    p.total += Seconds(Clock::now() - t0);
                    ++p.reads;
                }
            }
        }
        double mean[3];
        for (int kind = 0; kind < 3; ++kind) {
            mean[kind] = paths[kind].total / static_cast<double>(paths[kind].reads);
            paths[kind].session->ClosePort();
        }
        // With means of 300 us over the pair and 420 us through the tap, each direction costs 60
        // us, under the 86.8 us target. Noise can make this negative, which counts as met.
        const double perDirection = (mean[2] - mean[1]) / 2;
        const bool good = perDirection < kTapTargetPerDirection;
        *met = *met && good;
        rows->push_back("| " + speed + " | " + Fixed(mean[0] * 1e6, 1) + " | " +
                        Fixed(mean[1] * 1e6, 1) + " | " + Fixed(mean[2] * 1e6, 1) + " | " +
                        std::to_string(paths[0].reads + paths[1].reads + paths[2].reads) + " | " +
                        Fixed(perDirection * 1e6, 1) + " | < " +
                        Fixed(kTapTargetPerDirection * 1e6, 1) + " " +
                        (good ? "met" : "**not met**") + " |");
    }
    // A missed target shows only in *met and in the row; false is kept for a path that could not
    // be opened or read.
    return true;
}

}  // namespace zorbench
