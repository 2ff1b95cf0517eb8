#include "linetap/tap.h"

#include <chrono>
#include <memory>

namespace linetap {

Micros NowMicros() {
    using namespace std::chrono;
    static const auto steadyBase = steady_clock::now();
    static const Micros systemBase =
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return systemBase + duration_cast<microseconds>(steady_clock::now() - steadyBase).count();
}

const char* SideName(Side side) {
    return side == Side::kHost ? "host side" : "device side";
}

class Tap::QueueSink final : public Sink {
  public:
    explicit QueueSink(std::vector<Record>& queue) : queue_(queue) {}
    void OnChunk(const Chunk& c) override {
        Record r;
        r.type = Record::kChunk;
        r.chunk = c;
        queue_.push_back(std::move(r));
    }
    void OnExchange(const Exchange& x) override {
        Record r;
        r.type = Record::kExchange;
        r.exchange = x;
        queue_.push_back(std::move(r));
    }
    void OnAnomaly(const Anomaly& a) override {
        Record r;
        r.type = Record::kAnomaly;
        r.anomaly = a;
        queue_.push_back(std::move(r));
    }

  private:
    std::vector<Record>& queue_;
};

Tap::Tap(const zor::SerialPlatform& platform) : platform_(platform) {}

Tap::~Tap() {
    Stop();
}

bool Tap::Open(const TapSettings& settings, Side* side, int32_t* result) {
    settings_ = settings;
    *side = Side::kHost;
    *result = static_cast<int32_t>(zor::PortOpen(platform_, settings.hostPort.c_str(),
                                                 settings.line, settings.lineFlags, &host_));
    if (*result != static_cast<int32_t>(zor::PortResult::kOk)) {
        host_ = zor::kNoPort;
        return false;
    }
    *side = Side::kDevice;
    *result = static_cast<int32_t>(zor::PortOpen(platform_, settings.devicePort.c_str(),
                                                 settings.line, settings.lineFlags, &device_));
    if (*result != static_cast<int32_t>(zor::PortResult::kOk)) {
        device_ = zor::kNoPort;
        zor::PortClose(platform_, host_);
        host_ = zor::kNoPort;
        return false;
    }
    // Each read returns at its first byte, or after the timeout with none.
    zor::PortSetReadTimeout(platform_, host_, settings.readTimeoutUnits);
    zor::PortSetReadTimeout(platform_, device_, settings.readTimeoutUnits);
    sink_ = std::make_unique<QueueSink>(queue_);
    decoder_ = std::make_unique<LineDecoder>(*sink_, settings.decoder);
    return true;
}

void Tap::Start() {
    stop_.store(false);
    toDevice_ = std::thread([this] { Forward(Side::kHost); });
    toHost_ = std::thread([this] { Forward(Side::kDevice); });
}

bool Tap::SideGone(Side* side) const {
    const int g = gone_.load();
    if (g < 0) {
        return false;
    }
    *side = static_cast<Side>(g);
    return true;
}

void Tap::Forward(Side from) {
    const zor::PortHandle in = from == Side::kHost ? host_ : device_;
    const zor::PortHandle out = from == Side::kHost ? device_ : host_;
    const Side to = from == Side::kHost ? Side::kDevice : Side::kHost;
    const Direction direction = from == Side::kHost ? Direction::kToDevice : Direction::kToHost;
    char bytes[256];
    while (!stop_.load()) {
        uint32_t got = 0;
        if (!platform_.Read(in, bytes, 1, &got)) {
            int none = -1;
            gone_.compare_exchange_strong(none, static_cast<int>(from));
            break;
        }
        const Micros t = NowMicros();
        if (got == 0) {
            std::lock_guard guard(lock_);
            decoder_->Tick(t);
            continue;
        }
        // What arrived with the first byte goes on with it, in one write: a read of what
        // is waiting returns at once.
        uint32_t waiting = 0;
        if (platform_.ClearError(in, &waiting) && waiting > 0) {
            uint32_t more = 0;
            const uint32_t want = waiting < sizeof bytes - 1 ? waiting : sizeof bytes - 1;
            if (platform_.Read(in, bytes + 1, want, &more)) {
                got += more;
            }
        }
        {
            // Decoded before it is passed on, so that the decoder has seen a request
            // before the controller can answer it, and a reply before the host reacts.
            std::lock_guard guard(lock_);
            decoder_->Feed(direction, bytes, got, t);
        }
        uint32_t written = 0;
        if (!platform_.Write(out, bytes, got, &written) || written != got) {
            int none = -1;
            gone_.compare_exchange_strong(none, static_cast<int>(to));
            break;
        }
    }
    stop_.store(true);
}

void Tap::Stop() {
    stop_.store(true);
    if (toDevice_.joinable()) {
        toDevice_.join();
    }
    if (toHost_.joinable()) {
        toHost_.join();
    }
    if (decoder_) {
        std::lock_guard guard(lock_);
        decoder_->Finish(NowMicros());
        decoder_.reset();
    }
    if (host_ != zor::kNoPort) {
        zor::PortClose(platform_, host_);
        host_ = zor::kNoPort;
    }
    if (device_ != zor::kNoPort) {
        zor::PortClose(platform_, device_);
        device_ = zor::kNoPort;
    }
}

void Tap::Take(std::vector<Record>* out) {
    std::lock_guard guard(lock_);
    for (Record& r : queue_) {
        out->push_back(std::move(r));
    }
    queue_.clear();
}

}  // namespace linetap
