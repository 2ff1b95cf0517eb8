#include "linetap/tap.h"

#include <chrono>
#include <condition_variable>
#include <deque>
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

namespace {

using Clock = std::chrono::steady_clock;

// How long Stop waits for a writer to finish the write it is in.
constexpr auto kWriterStopWait = std::chrono::milliseconds(300);
// Bytes waiting for one side: about 5 s of a 115200 baud line.
constexpr size_t kOutboxBytes = 64 * 1024;

size_t RecordBytes(const Record& r) {
    return sizeof(Record) + r.chunk.bytes.size() + r.exchange.request.size() +
           r.exchange.reply.size() + r.exchange.received.size() + r.exchange.failure.size() +
           r.anomaly.bytes.size();
}

}  // namespace

// The bytes on their way to one side, and its writer's state. Shared with the writer
// thread, which may outlive the tap when a write never returns.
struct Tap::Outbox {
    struct Piece {
        Clock::time_point arrived;
        Bytes bytes;
    };
    std::mutex m;
    std::condition_variable work;  // a piece, or stop
    std::condition_variable room;  // the writer took a piece, or stop
    std::condition_variable ended;
    std::deque<Piece> pieces;
    size_t queued = 0;    // bytes in pieces
    size_t inFlight = 0;  // bytes of the write under way
    bool stop = false;
    bool done = false;       // the writer has ended
    bool abandoned = false;  // Stop gave up waiting for it
    bool failed = false;     // a write failed: the side has gone
    uint64_t lost = 0;
    std::chrono::milliseconds deadline{1000};

    // From the reader of the other side. A full queue holds the reader back (the line's
    // own flow) until the writer has room, but never past the deadline: then the bytes
    // are dropped, so that a side that takes nothing costs bytes, not the tap.
    void Push(const char* bytes, size_t count) {
        std::unique_lock lock(m);
        if (!room.wait_for(lock, deadline,
                           [&] { return stop || queued + count <= kOutboxBytes; }) ||
            stop) {
            lost += count;
            return;
        }
        pieces.push_back(Piece{Clock::now(), Bytes(bytes, count)});
        queued += count;
        work.notify_one();
    }
};

namespace {

// One side's writer: passes each piece on, drops what waited past the deadline.
void Deliver(std::shared_ptr<Tap::Outbox> box, const zor::SerialPlatform* platform,
             zor::PortHandle port) {
    std::unique_lock lock(box->m);
    for (;;) {
        box->work.wait(lock, [&] { return box->stop || !box->pieces.empty(); });
        if (box->pieces.empty()) {
            break;  // stopped, with everything passed on
        }
        Tap::Outbox::Piece piece = std::move(box->pieces.front());
        box->pieces.pop_front();
        box->queued -= piece.bytes.size();
        box->room.notify_all();
        if (Clock::now() - piece.arrived > box->deadline) {
            box->lost += piece.bytes.size();
            continue;
        }
        box->inFlight = piece.bytes.size();
        lock.unlock();
        uint32_t written = 0;
        const bool ok = platform->Write(port, piece.bytes.data(),
                                        static_cast<uint32_t>(piece.bytes.size()), &written);
        lock.lock();
        box->inFlight = 0;
        if (box->abandoned) {
            return;  // the tap has stopped and counted this write as lost
        }
        if (written < piece.bytes.size()) {
            box->lost += piece.bytes.size() - written;  // the write's own deadline passed
        }
        if (!ok) {
            box->failed = true;
            break;
        }
    }
    for (const Tap::Outbox::Piece& p : box->pieces) {
        box->lost += p.bytes.size();
    }
    box->pieces.clear();
    box->queued = 0;
    box->done = true;
    box->ended.notify_all();
}

}  // namespace

class Tap::QueueSink final : public Sink {
  public:
    explicit QueueSink(Tap& tap) : tap_(tap) {}
    void OnChunk(const Chunk& c) override {
        Record r;
        r.type = Record::kChunk;
        r.chunk = c;
        Queue(std::move(r));
    }
    void OnExchange(const Exchange& x) override {
        tap_.totals_.Add(x);
        Record r;
        r.type = Record::kExchange;
        r.exchange = x;
        Queue(std::move(r));
    }
    void OnAnomaly(const Anomaly& a) override {
        tap_.totals_.Add(a);
        Record r;
        r.type = Record::kAnomaly;
        r.anomaly = a;
        Queue(std::move(r));
    }

  private:
    // Called with the tap's lock held.
    void Queue(Record r) {
        const size_t bytes = RecordBytes(r);
        if (tap_.queue_.size() >= tap_.settings_.maxRecords ||
            tap_.queuedBytes_ + bytes > tap_.settings_.maxRecordBytes) {
            ++tap_.dropped_;
            return;
        }
        tap_.queuedBytes_ += bytes;
        tap_.queue_.push_back(std::move(r));
    }

    Tap& tap_;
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
    for (zor::PortHandle port : {host_, device_}) {
        // Each read returns at its first byte, or after the timeout with none.
        zor::PortSetReadTimeout(platform_, port, settings.readTimeoutUnits);
        // Where the platform bounds a write, it ends at the deadline; where it cannot,
        // the writer's queue drops what waited longer.
        zor::PortTimeouts t;
        if (platform_.GetTimeouts(port, &t)) {
            t.writeTotalMultiplier = 0;
            t.writeTotalConstant = static_cast<uint32_t>(settings.writeDeadlineMs);
            platform_.SetTimeouts(port, t);
        }
    }
    sink_ = std::make_unique<QueueSink>(*this);
    decoder_ = std::make_unique<LineDecoder>(*sink_, settings.decoder);
    return true;
}

void Tap::Start() {
    stop_.store(false);
    for (auto* box : {&toHostBox_, &toDeviceBox_}) {
        *box = std::make_shared<Outbox>();
        (*box)->deadline = std::chrono::milliseconds(settings_.writeDeadlineMs);
    }
    hostWriter_ = std::thread(Deliver, toHostBox_, &platform_, host_);
    deviceWriter_ = std::thread(Deliver, toDeviceBox_, &platform_, device_);
    // Before Start returns, so that whatever the caller then says (that the tap forwards)
    // comes after the waiting bytes were taken: nothing sent after it can join them.
    PassOnWaiting(Side::kHost);
    PassOnWaiting(Side::kDevice);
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

// What waited in the port before the tap began is passed on as it is, and shown as one
// stray run: its frames went out before anyone watched their requests.
void Tap::PassOnWaiting(Side from) {
    const zor::PortHandle in = from == Side::kHost ? host_ : device_;
    Outbox& box = *(from == Side::kHost ? toDeviceBox_ : toHostBox_);
    const Direction direction = from == Side::kHost ? Direction::kToDevice : Direction::kToHost;
    char bytes[256];
    uint32_t waiting = 0;
    if (!platform_.ClearError(in, &waiting)) {
        return;
    }
    while (waiting > 0) {
        uint32_t got = 0;
        const uint32_t want = waiting < sizeof bytes ? waiting : sizeof bytes;
        if (!platform_.Read(in, bytes, want, &got) || got == 0) {
            break;
        }
        {
            std::lock_guard guard(lock_);
            decoder_->FeedWaiting(direction, bytes, got, NowMicros());
        }
        box.Push(bytes, got);
        waiting -= got < waiting ? got : waiting;
    }
}

void Tap::Forward(Side from) {
    const zor::PortHandle in = from == Side::kHost ? host_ : device_;
    const Side to = from == Side::kHost ? Side::kDevice : Side::kHost;
    Outbox& box = *(from == Side::kHost ? toDeviceBox_ : toHostBox_);
    const Direction direction = from == Side::kHost ? Direction::kToDevice : Direction::kToHost;
    char bytes[256];
    while (!stop_.load()) {
        {
            std::lock_guard guard(box.m);
            if (box.failed) {
                int none = -1;
                gone_.compare_exchange_strong(none, static_cast<int>(to));
                break;
            }
        }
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
        box.Push(bytes, got);
    }
    stop_.store(true);
}

void Tap::Stop() {
    stop_.store(true);
    // A reader held back by a full queue lets go.
    for (Outbox* box : {toHostBox_.get(), toDeviceBox_.get()}) {
        if (box != nullptr) {
            std::lock_guard guard(box->m);
            box->stop = true;
            box->room.notify_all();
            box->work.notify_all();
        }
    }
    if (toDevice_.joinable()) {
        toDevice_.join();
    }
    if (toHost_.joinable()) {
        toHost_.join();
    }
    bool hostHeld = false, deviceHeld = false;
    struct Writer {
        Outbox* box;
        std::thread* thread;
        bool* held;
    };
    for (const Writer& w : {Writer{toHostBox_.get(), &hostWriter_, &hostHeld},
                            Writer{toDeviceBox_.get(), &deviceWriter_, &deviceHeld}}) {
        Outbox* box = w.box;
        std::thread* writer = w.thread;
        if (box == nullptr || !writer->joinable()) {
            continue;
        }
        std::unique_lock lock(box->m);
        box->stop = true;
        box->work.notify_all();
        if (box->ended.wait_for(lock, kWriterStopWait, [&] { return box->done; })) {
            lock.unlock();
            writer->join();
            continue;
        }
        // A side that takes no bytes holds its writer in the write: what it was writing
        // and what waited behind it are lost, and the port stays open with the writer.
        box->abandoned = true;
        box->lost += box->inFlight + box->queued;
        box->pieces.clear();
        box->queued = 0;
        lock.unlock();
        writer->detach();
        *w.held = true;
    }
    if (decoder_) {
        std::lock_guard guard(lock_);
        decoder_->Finish(NowMicros());
        decoder_.reset();
    }
    if (host_ != zor::kNoPort && !hostHeld) {
        zor::PortClose(platform_, host_);
    }
    if (device_ != zor::kNoPort && !deviceHeld) {
        zor::PortClose(platform_, device_);
    }
    host_ = device_ = zor::kNoPort;
}

void Tap::Take(std::vector<Record>* out) {
    std::lock_guard guard(lock_);
    for (Record& r : queue_) {
        out->push_back(std::move(r));
    }
    queue_.clear();
    queuedBytes_ = 0;
}

Summary Tap::Totals() const {
    std::lock_guard guard(lock_);
    return totals_;
}

uint64_t Tap::Dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

uint64_t Tap::LostTo(Side side) const {
    const std::shared_ptr<Outbox>& box = side == Side::kHost ? toHostBox_ : toDeviceBox_;
    if (!box) {
        return 0;
    }
    std::lock_guard guard(box->m);
    return box->lost;
}

}  // namespace linetap
