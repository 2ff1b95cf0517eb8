/*
 * Echoes a serial line back to itself from a background thread, losing or altering bytes at set
 * intervals. Start opens the line and launches the thread, which loops over read, alter and write
 * until Stop raises a flag, wakes the read, joins the thread and closes the line. A non-null line
 * pointer means the plug is running. The counters are the data shared with callers and have their
 * own mutex.
 */
#include "sim/loopback.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "sim/line.h"

namespace zorsim {

struct Loopback::Impl {
    LoopbackOptions options;
    std::unique_ptr<Line> line;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Guards counters alone. The options are set before the thread starts and are only read after
    // that.
    mutable std::mutex mutex;
    LoopbackCounters counters;

    void Run() {
        Bytes in;
        Bytes out;
        while (!stopping) {
            in.clear();
            // A bounded wait, so that a lost Wake still ends the loop soon.
            const ReadStatus status =
                line->Read(&in, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
            if (status == ReadStatus::kGone) {
                // A pseudo-terminal reports a hang-up while no one has it open: wait for
                // the next user rather than end.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (status != ReadStatus::kData) {
                continue;
            }
            out.clear();
            {
                // Released before the write, so that Counters() does not have to wait for a slow
                // line.
                std::lock_guard<std::mutex> lock(mutex);
                for (char c : in) {
                    // Counts from 1 and includes dropped bytes. With dropEvery 3 and flipEvery 2,
                    // bytes 2 and 4 are flipped and bytes 3 and 6 dropped; byte 6 fits both, but
                    // the drop comes first.
                    const uint64_t n = ++counters.received;
                    if (options.dropEvery != 0 && n % options.dropEvery == 0) {
                        ++counters.dropped;
                        continue;
                    }
                    if (options.flipEvery != 0 && n % options.flipEvery == 0) {
                        ++counters.flipped;
                        c = static_cast<char>(c ^ 0x01);
                    }
                    out.push_back(c);
                }
            }
            if (!out.empty()) {
                line->Write(out.data(), out.size());
            }
        }
    }
};

Loopback::Loopback(LoopbackOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

Loopback::~Loopback() {
    Stop();
}

bool Loopback::Start(std::string* error) {
    Impl& s = *impl_;
    if (s.line) {
        return true;
    }
    s.line = MakeLine(s.options.device, {s.options.link, s.options.linkName, s.options.baud});
    std::string why;
    if (!s.line->Open(&why)) {
        // Back to the stopped state, so that Start can be tried again and Stop has nothing to do.
        s.line.reset();
        if (error != nullptr) {
            *error = why;
        }
        return false;
    }
    // Still true after an earlier Stop; the new thread would end at once if it were not cleared
    // first.
    s.stopping = false;
    s.thread = std::thread([&s] { s.Run(); });
    return true;
}

void Loopback::Stop() {
    Impl& s = *impl_;
    if (!s.line) {
        return;
    }
    // Set before Wake: otherwise the thread could use up the wake, find the flag still false and
    // begin another read.
    s.stopping = true;
    s.line->Wake();
    if (s.thread.joinable()) {
        s.thread.join();
    }
    // The thread uses the line without a lock, so it is closed only after the join.
    s.line->Close();
    s.line.reset();
}

std::string Loopback::PortName() const {
    return impl_->line ? impl_->line->PortName() : "";
}

std::string Loopback::DevicePath() const {
    return impl_->line ? impl_->line->DevicePath() : "";
}

LoopbackCounters Loopback::Counters() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters;
}

}  // namespace zorsim
