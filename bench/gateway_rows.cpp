/*
 * Measures a running zorlw gateway from outside: how fast it serves Modbus reads, how client load
 * affects its polling, how old its values get and how much memory it takes. GatewayRows starts a
 * simulator and the gateway as a child process polling it, then waits until two sweeps are done.
 * Clients supplies read load from threads of this process, while the gateway's own figures come
 * from the JSON status lines it writes to a file. The phases run one after another against the
 * same gateway process, and the results become table rows with verdicts where a target exists.
 */
#include "bench/gateway_rows.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_run.h"
#include "bench/report_text.h"
#include "bench/tool_rows.h"
#include "sim/simulator.h"

namespace zorbench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The tags the gateway polls: every readable one of the four feeders.
constexpr int kTags = 60;
// Input registers of present_feed_rate's age on a feeder's unit (the status block).
constexpr int kAgeRegister = 112;

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reveals.
// The socket is closed so that the gateway can listen there; 0 is returned when the bind fails.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

// The gateway's last JSON status line.
struct Status {
    // Times and counters are the gateway's own, so rates come from the difference of two of these
    // and do not depend on when this process read the file.
    int64_t timeUs = 0;
    uint64_t readings = 0, sweeps = 0;
    double lastSweepMs = 0;
};

// Reads the whole file and keeps the last line that begins as a status, passing over other output.
// On false, *status is left as it was.
bool LastStatus(const std::string& path, Status* status) {
    std::ifstream in(path);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("{\"status\":", 0) == 0) {
            last = line;
        }
    }
    // Parsing without exceptions covers two ordinary cases: no status line yet, which leaves
    // `last` empty, and a last line caught half written. Both are discarded, and NextStatus tries
    // again.
    const nlohmann::json j = nlohmann::json::parse(last, nullptr, false);
    if (j.is_discarded() || !j.contains("line")) {
        return false;
    }
    status->timeUs = j["time_us"];
    status->readings = j["line"]["readings"];
    status->sweeps = j["line"]["sweeps"];
    status->lastSweepMs = j["line"]["last_sweep_ms"];
    return true;
}

// The first status line after `afterUs` with at least `sweeps` sweeps; false after 30 s.
bool NextStatus(const std::string& path, int64_t afterUs, uint64_t sweeps, Status* status) {
    // This limit is on the local steady clock, whereas `afterUs` is compared with the gateway's
    // `time_us`; the two clocks are never mixed.
    const Clock::time_point end = Clock::now() + 30s;
    while (Clock::now() < end) {
        if (LastStatus(path, status) && status->timeUs > afterUs && status->sweeps >= sweeps) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Clients reading as fast as they can, each its own connection and thread, until Stop.
class Clients {
  public:
    // Clients are spread over units 1 to 4 in turn: client 0 reads unit 1, client 3 unit 4, client
    // 4 unit 1 again. With 16 clients each unit has four.
    Clients(int port, int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, port, i] { Read(port, i % 4 + 1); });
        }
    }
    // Covers scopes that are left without a call to Stop; destroying a thread that is still
    // joinable would end the process.
    ~Clients() { Stop(); }

    // Stops them; every read's latency in µs, sorted.
    std::vector<double> Stop() {
        stop_ = true;
        for (std::thread& t : threads_) {
            t.join();
        }
        // With the list emptied, a second Stop, such as the destructor's, has nothing to join and
        // only gathers the latencies again.
        threads_.clear();
        std::vector<double> all;
        // No lock is needed here, since the threads that append to `latencies_` have been joined.
        for (const std::vector<double>& l : latencies_) {
            all.insert(all.end(), l.begin(), l.end());
        }
        std::sort(all.begin(), all.end());
        return all;
    }
    uint64_t errors() const { return errors_; }

  private:
    // Each thread has its own libmodbus context, and so its own connection. Latencies are
    // collected in a local vector and handed over once at the end, so the clients do not contend
    // for the mutex while they are measured.
    void Read(int port, int unit) {
        std::vector<double> mine;
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        if (ctx == nullptr || modbus_set_slave(ctx, unit) != 0 || modbus_connect(ctx) != 0) {
            // A client that cannot connect adds one error and an empty list, and does not try
            // again.
            ++errors_;
        } else {
            uint16_t regs[2];
            while (!stop_) {
                const Clock::time_point t0 = Clock::now();
                // The call returns the number of registers read, or -1 on failure. A failed read
                // counts as an error, adds no latency, and the loop goes on.
                if (modbus_read_input_registers(ctx, 0, 2, regs) == 2) {
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                } else {
                    ++errors_;
                }
            }
        }
        if (ctx != nullptr) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
        std::lock_guard lock(mutex_);
        latencies_.push_back(std::move(mine));
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> errors_{0};
    std::mutex mutex_;
    std::vector<std::vector<double>> latencies_;
    std::vector<std::thread> threads_;
};

double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) {
        return 0;
    }
    // The rank is q times the size, rounded down: for 10 values and q = 0.5 it is index 5, the
    // sixth value. For q = 1 it would be 10, which the next line holds to 9.
    const size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()));
    return sorted[std::min(rank, sorted.size() - 1)];
}

// "met", or a marked "not met" that clears *met.
std::string Verdict(bool ok, bool* met) {
    *met = *met && ok;
    return ok ? "met" : "**not met**";
}

// The largest age of present_feed_rate that one client reads in `seconds`, ms.
double LargestAgeMs(int port, double seconds) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    // Stays at -1 when no read succeeds, which the caller tells apart from a true age of 0 and
    // counts as not met.
    double largest = -1;
    if (ctx != nullptr && modbus_set_slave(ctx, 1) == 0 && modbus_connect(ctx) == 0) {
        const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(seconds));
        uint16_t regs[2];
        while (Clock::now() < end) {
            // The age spans two 16-bit registers: 1 and 500 make 65536 + 500 = 66036 ms. Failed
            // reads are skipped.
            if (modbus_read_input_registers(ctx, kAgeRegister, 2, regs) == 2) {
                // ABCD: the high word first.
                largest = std::max(largest, static_cast<double>(uint32_t{regs[0]} << 16 | regs[1]));
            }
            // The short pause keeps this one client from loading the gateway while the age is
            // observed.
            std::this_thread::sleep_for(2ms);
        }
    }
    if (ctx != nullptr) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    return largest;
}

}  // namespace

bool GatewayRows(double seconds, double memorySeconds, std::vector<std::string>* rows, bool* met,
                 std::string* error) {
    zorsim::Options options;
    options.baud = 9600;
    zorsim::Simulator sim(options);
    if (!sim.Start(error)) {
        return false;
    }
    const int port = FreePort();
    const std::string statusPath = "zorbench-gateway-status.jsonl";
    // Truncated, so that status lines left by an earlier run cannot satisfy the waits below.
    const int out = open(statusPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid =
        StartZorlw({"gateway", "--port", sim.PortName(), "--baud", "9600", "--timeout", "100",
                    "--listen", "127.0.0.1:" + std::to_string(port), "--max-clients", "100",
                    "--status-interval", "1", "--log-file", "/dev/null"},
                   out);
    close(out);
    if (pid < 0) {
        *error = "cannot start zorlw gateway";
        return false;
    }
    // Once the gateway runs, every return goes through here. It asks the process to end, waits so
    // that no zombie remains, removes the status file and passes the result on.
    auto finish = [&](bool ok) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        std::remove(statusPath.c_str());
        return ok;
    };
    Status ready;
    // Two sweeps done: every value served is good.
    if (!NextStatus(statusPath, 0, 2, &ready)) {
        *error = "zorlw gateway gave no status with two sweeps done within 30 s";
        return finish(false);
    }
    // The baseline for the memory row: taken after two sweeps and before the first client of this
    // run connects.
    const double startMiB = MemoryMiB(pid, "VmRSS");
    const auto phase =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    // Reads served.
    for (const int n : {1, 16, 64}) {
        Clients clients(port, n);
        std::this_thread::sleep_for(phase);
        const std::vector<double> l = clients.Stop();
        // Divides by the nominal phase length. Reads finished while the clients are being stopped
        // are counted too, at most a few per client.
        const double rate = static_cast<double>(l.size()) / seconds;
        const double p50 = Quantile(l, 0.50) / 1000, p99 = Quantile(l, 0.99) / 1000;
        std::string target = "-";
        // Only the row with 16 clients has a target, and it must meet both the rate and the p99;
        // the rows for 1 and 64 clients are for information.
        if (n == 16) {
            target = "≥ " + Fixed(kGatewayReadsTarget, 0) + " reads/s, p99 < " +
                     Fixed(kGatewayP99TargetMs, 0) + " ms: " +
                     Verdict(rate >= kGatewayReadsTarget && p99 < kGatewayP99TargetMs, met);
        }
        rows->push_back("| reads, " + std::to_string(n) + " client" + (n == 1 ? "" : "s") + " | " +
                        Fixed(rate, 0) + " reads/s | p50 " + Fixed(p50, 3) + " ms, p99 " +
                        Fixed(p99, 3) + " ms | " + std::to_string(clients.errors()) + " errors | " +
                        target + " |");
    }

    // The line's poll rate: none, then 64 clients, in this one run.
    auto pollRate = [&](double* rate) {
        // Takes the readings between two status lines at least `seconds` apart and divides by
        // their actual distance, since lines come at intervals of their own. From 1000 readings at
        // 5 s to 1240 at 8 s the rate is 240 / 3 = 80 per second.
        Status a, b;
        if (!NextStatus(statusPath, 0, 0, &a) ||
            !NextStatus(statusPath, a.timeUs + static_cast<int64_t>(seconds * 1e6), 0, &b)) {
            return false;
        }
        *rate = static_cast<double>(b.readings - a.readings) /
                (static_cast<double>(b.timeUs - a.timeUs) / 1e6);
        return true;
    };
    double alone = 0, busy = 0;
    if (!pollRate(&alone)) {
        *error = "no status lines from zorlw gateway";
        return finish(false);
    }
    {
        Clients clients(port, 64);
        Status started;
        NextStatus(statusPath, 0, 0, &started);  // a status line wholly under the clients
        if (!pollRate(&busy)) {
            *error = "no status lines from zorlw gateway";
            return finish(false);
        }
    }
    // A rate of 0 without clients gives the ratio 0, and so "not met", instead of a division by
    // zero.
    const double ratio = alone > 0 ? busy / alone : 0;
    rows->push_back("| line's poll rate, 64 clients against none | " + Fixed(busy, 1) +
                    " against " + Fixed(alone, 1) + " readings/s | ratio " + Fixed(ratio, 3) +
                    " | - | ≥ " + Fixed(kGatewayPollRatioTarget, 2) + ": " +
                    Verdict(ratio >= kGatewayPollRatioTarget, met) + " |");

    // The age of a value as a client reads it: at most one sweep and one transaction.
    Status now;
    LastStatus(statusPath, &now);
    const double age = LargestAgeMs(port, seconds);
    // The mean transaction is the sweep divided by its 60 tags: a sweep of 600 ms gives a bound of
    // 600 + 10 = 610 ms.
    const double bound = now.lastSweepMs + now.lastSweepMs / kTags;
    rows->push_back("| age of 151 at the client, largest | " + Fixed(age, 0) + " ms | sweep " +
                    Fixed(now.lastSweepMs, 0) + " ms + transaction " +
                    Fixed(now.lastSweepMs / kTags, 1) + " ms | - | ≤ " + Fixed(bound, 0) +
                    " ms: " + Verdict(age >= 0 && age <= bound, met) + " |");

    // Memory: after a run of 16 clients against the start.
    {
        Clients clients(port, 16);
        std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(memorySeconds)));
        // Read before the clients are stopped, so the figure includes what the gateway holds for
        // 16 open connections.
        const double afterMiB = MemoryMiB(pid, "VmRSS");
        clients.Stop();
        // This row states the growth without a verdict, so it cannot clear *met.
        rows->push_back("| memory, 16 clients for " + Fixed(memorySeconds, 0) + " s | " +
                        Fixed(afterMiB, 1) + " MiB | at start " + Fixed(startMiB, 1) +
                        " MiB | growth " + Fixed(afterMiB - startMiB, 1) +
                        " MiB | stated (an hour in the field) |");
    }
    return finish(true);
}

}  // namespace zorbench
