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

// Mean duration of back-to-back reads over `seconds`, at least 50 of them; false when a
// read failed.
bool MeanRead(zorhost::Session& session, const zorhost::Tag& tag, double seconds, double* mean,
              uint64_t* count) {
    ValueArea value{};
    for (int i = 0; i < 20; ++i) {
        session.SingleRead(tag, &value);
    }
    const Clock::time_point start = Clock::now();
    const auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    uint64_t n = 0;
    bool ok = true;
    while (Clock::now() < until || n < 50) {
        ok = session.SingleRead(tag, &value) == ZOR_OK && ok;
        ++n;
    }
    *mean = Seconds(Clock::now() - start) / static_cast<double>(n);
    *count = n;
    return ok;
}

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
        settings.line = zorhost::Line8N1(baud);
        linetap::Side side;
        int32_t result = 0;
        if (!tap_.Open(settings, &side, &result)) {
            *error = std::string("the tap cannot open its ") + linetap::SideName(side) + " (" +
                     std::to_string(result) + ")";
            return false;
        }
        tap_.Start();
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

}  // namespace

bool TapRows(const zorhost::Driver& driver, const zorhost::Tag& tag, double seconds,
             std::vector<std::string>* rows, bool* met, std::string* error) {
    for (int baud : {0, 9600}) {
        const uint16_t lineBaud = static_cast<uint16_t>(baud > 0 ? baud : 9600);
        const std::string speed = baud > 0 ? std::to_string(baud) : "unpaced";
        double mean[3] = {};
        uint64_t count[3] = {};
        for (int path = 0; path < 3; ++path) {
            std::fprintf(stderr, "zorbench: tap rows, %s, path %d of 3\n", speed.c_str(), path + 1);
            zorsim::PtyPair pair;
            zorsim::Options o = SimOptions(baud);
            if (path == 1) {
                if (!pair.Ready()) {
                    *error = pair.Why();
                    return false;
                }
                o.device = pair.Path(1);
            }
            zorsim::Simulator sim(o);
            if (!sim.Start(error)) {
                return false;
            }
            std::string port = sim.PortName();
            std::unique_ptr<RunningTap> tap;
            if (path == 1) {
                port = pair.Name(0);
            } else if (path == 2) {
                tap = std::make_unique<RunningTap>();
                if (!pair.Ready() || !tap->Start(pair.Name(1), sim.PortName(), lineBaud, error)) {
                    return false;
                }
                port = pair.Name(0);
            }
            zorhost::Session session(driver);
            if (session.Init(port, zorhost::Line8N1(lineBaud), 100) != ZOR_OK) {
                *error = "Init of " + port + " failed";
                return false;
            }
            const bool ok = MeanRead(session, tag, seconds, &mean[path], &count[path]);
            session.ClosePort();
            if (!ok) {
                *error = "a read through path " + std::to_string(path + 1) + " failed";
                return false;
            }
        }
        const double perDirection = (mean[2] - mean[1]) / 2;
        const bool good = perDirection < kTapTargetPerDirection;
        *met = *met && good;
        rows->push_back("| " + speed + " | " + Fixed(mean[0] * 1e6, 1) + " | " +
                        Fixed(mean[1] * 1e6, 1) + " | " + Fixed(mean[2] * 1e6, 1) + " | " +
                        std::to_string(count[0] + count[1] + count[2]) + " | " +
                        Fixed(perDirection * 1e6, 1) + " | < " +
                        Fixed(kTapTargetPerDirection * 1e6, 1) + " " +
                        (good ? "met" : "**not met**") + " |");
    }
    return true;
}

}  // namespace zorbench
