/*
 * Plays a serial device that takes framed requests and answers them with realistic timing and
 * injected faults. One thread reads the line, assembles bytes into a frame, has the controller
 * answer it, turns the answer into a plan of bytes and pauses, and sends that at paced times.
 * Callers on other threads queue faults, make the device vanish and wait for logged exchanges.
 * Shared state sits under one mutex, and one condition variable announces changes. A blocked line
 * read does not see that variable, so stopping or vanishing must also wake the line.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace zorsim {

using std::chrono::steady_clock;

// A byte takes ten bit times: start bit, eight data bits and stop bit. 9600 baud gives 1041666 ns,
// rounded down. A rate of zero or less means no pacing and avoids dividing by zero.
std::chrono::nanoseconds ByteTime(int baud) {
    if (baud <= 0) {
        return std::chrono::nanoseconds(0);
    }
    return std::chrono::nanoseconds(10LL * 1000000000LL / baud);
}

namespace {

// Length of the request that the address promises: codes 01 to 05 carry 9 characters,
// 06 five, everything else none. 0 while the address is not complete.
size_t ExpectedSize(const Bytes& frame) {
    // The STX is at index 0 and the address at 1 to 3, so the two code digits are known once four
    // bytes are in.
    if (frame.size() < 4) {
        return 0;
    }
    if (frame[2] == '0' && frame[3] >= '1' && frame[3] <= '5') {
        return kFloatWriteSize;
    }
    if (frame[2] == '0' && frame[3] == '6') {
        return kUnsigned16WriteSize;
    }
    return kReadFrameSize;
}

}  // namespace

// The state behind Simulator. Methods ending in Locked expect the caller to hold mutex; the others
// that need it take it themselves and must be called without it, as it is not recursive.
struct Simulator::Impl {
    // The initialisers read options, not o, which has been moved from. This relies on options
    // being declared before the members built from it.
    explicit Impl(Options o)
        : options(std::move(o)),
          clock(options.clock ? options.clock : std::make_shared<SteadyModelClock>(options.speed)),
          byteTime(options.pace ? ByteTime(options.baud) : std::chrono::nanoseconds(0)),
          controller(options.seed),
          faultRandom(options.seed ^ 0x5A17FA0175EEDULL),
          // Its own sequence, so that jitter leaves the faults of a seed as they were.
          turnaroundRandom(options.seed ^ 0x7A12A0D3D1E5ULL),
          probability(options.faultProbability) {}

    void Run();
    bool Feed(char c, SteadyTime arrival);
    bool Answer(const Bytes& request, SteadyTime receivedAt);
    void Transmit(const WirePlan& plan, SteadyTime start, uint64_t sequence);
    void DropFrame(const char* why);
    void GoAway(std::chrono::milliseconds forHowLong, bool retryUntilBack);
    bool Pause(SteadyTime until);
    Fault NextFaultLocked();
    void LogLocked(Exchange x);
    Exchange* FindLocked(uint64_t sequence);
    void TakeNamesLocked();
    std::chrono::microseconds DrawTurnaroundLocked();

    // Constant after construction, so both sides read it without the mutex.
    const Options options;
    const std::shared_ptr<ModelClock> clock;
    const std::chrono::nanoseconds byteTime;
    std::unique_ptr<Line> line;
    std::thread thread;

    // Everything below is shared with the caller's threads, under mutex.
    mutable std::mutex mutex;
    // Signals every kind of change: ready, presence, new log entries, finished replies, stop and
    // vanish. Each waiter has to test its own condition again after waking.
    mutable std::condition_variable changed;
    // Atomic, so that the thread can test it between bytes without locking. It is still set under
    // mutex, or a waiter that has just tested it could miss the notify and sleep on. The same
    // holds for vanishRequested.
    std::atomic<bool> stopping{false};
    std::atomic<bool> vanishRequested{false};
    bool started = false;
    bool ready = false;
    bool present = false;
    bool returnRequested = false;
    std::chrono::milliseconds vanishFor{0};
    std::string portName, devicePath, linkPath;
    Controller controller;
    Random faultRandom;
    Random turnaroundRandom;
    std::array<double, kFaultKinds> probability;
    std::deque<Fault> script;
    std::map<std::string, Fault> tagFaults;
    std::deque<Exchange> log;
    // Number of the next log entry and also the count of all entries so far; clearing or trimming
    // the log does not lower it.
    uint64_t nextSequence = 0;
    uint64_t finishedCount = 0;  // exchanges whose reply is out, in order of sequence
    Counters counters;

    // The simulator thread's own: the request being received.
    Bytes frame;
    // True from an STX until the request is complete or dropped. While it is false, any other byte
    // is counted as ignored.
    bool inFrame = false;
    // Arrival of the latest byte in the frame; the request gap is measured from here.
    SteadyTime lastByte{};
    // When the paced line has finished the last byte received; it may lie ahead of the real clock.
    SteadyTime lineFree{};
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
    Stop();
}

bool Simulator::Start(std::string* error) {
    std::string dummy;
    std::string& err = error ? *error : dummy;
    Impl& s = *impl_;
    std::unique_lock<std::mutex> lock(s.mutex);
    // A simulator starts once. A failed open uses up that start too, and so does a start followed
    // by Stop.
    if (s.started) {
        err = "the simulator was started before";
        return false;
    }
    s.started = true;
    if (s.options.device.empty()) {
        PtyOptions pty;
        pty.link = s.options.link;
        pty.linkName = s.options.linkName;
        pty.baud = s.options.baud;
        s.line = MakePtyLine(pty);
    } else {
        s.line = MakeDeviceLine(s.options.device, s.options.baud);
    }
    if (!s.line->Open(&err)) {
        return false;
    }
    s.present = true;
    s.TakeNamesLocked();
    try {
        s.thread = std::thread([&s] { s.Run(); });
    } catch (const std::system_error& e) {
        err = std::string("no thread for the simulator: ") + e.what();
        s.line->Close();
        s.present = false;
        return false;
    }
    // The wait releases the mutex, which Run needs in order to set ready. On return the names are
    // set and the thread is running.
    s.changed.wait(lock, [&s] { return s.ready; });
    return true;
}

void Simulator::Stop() {
    Impl& s = *impl_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Makes Stop harmless when the simulator never started and when called again, as the
        // destructor does after an explicit Stop.
        if (!s.started || s.stopping) {
            return;
        }
        s.stopping = true;
    }
    // The thread may be in a timed wait or blocked in a line read, so both the condition variable
    // and the line are signalled.
    s.changed.notify_all();
    if (s.line) {
        s.line->Wake();
    }
    if (s.thread.joinable()) {
        s.thread.join();
    }
    // Closed after the join, when no other thread reads or writes the line.
    if (s.line) {
        s.line->Close();
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.present = false;
    s.changed.notify_all();
}

std::string Simulator::PortName() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->portName;
}

std::string Simulator::DevicePath() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->devicePath;
}

std::string Simulator::LinkPath() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->linkPath;
}

void Simulator::QueueFaults(const std::vector<Fault>& faults) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Appended to what is still queued; each later answer without a tag fault takes one entry from
    // the front.
    impl_->script.insert(impl_->script.end(), faults.begin(), faults.end());
}

void Simulator::SetFaultProbability(Fault fault, double probability) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->probability[FaultIndex(fault)] = probability;
}

void Simulator::SetTagFault(const std::string& tag, Fault fault) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A tag fault holds for every request with that address until kNone removes it.
    if (fault == Fault::kNone) {
        impl_->tagFaults.erase(tag);
    } else {
        impl_->tagFaults[tag] = fault;
    }
}

void Simulator::ClearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->script.clear();
    impl_->tagFaults.clear();
    impl_->probability.fill(0.0);
}

void Simulator::Vanish(std::chrono::milliseconds forHowLong) {
    Impl& s = *impl_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.vanishFor = forHowLong;
        s.vanishRequested = true;
    }
    // As in Stop, either kind of wait may be going on. The thread does the closing itself, so this
    // returns before the device is gone; WaitPresent(false) can wait for that.
    s.changed.notify_all();
    if (s.line) {
        s.line->Wake();
    }
}

void Simulator::Return() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->returnRequested = true;
    }
    impl_->changed.notify_all();
}

bool Simulator::Present() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->present;
}

bool Simulator::WaitPresent(bool present, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Returns at once if the state already matches, and false if the timeout passes first.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->present == present; });
}

std::vector<Exchange> Simulator::Exchanges() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return std::vector<Exchange>(impl_->log.begin(), impl_->log.end());
}

uint64_t Simulator::ExchangeCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->nextSequence;
}

bool Simulator::WaitForExchanges(uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // True once the requests are logged, which is before their replies are sent; WaitForReplies
    // waits for the sending as well.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->nextSequence >= count; });
}

bool Simulator::WaitForReplies(uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->finishedCount >= count; });
}

void Simulator::ClearExchanges() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Sequence numbers and both counts go on, so waits by count still work. A reply being sent
    // just then finds its entry gone, which Transmit allows for.
    impl_->log.clear();
}

Counters Simulator::GetCounters() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters;
}

FeederSettings Simulator::Settings(int feeder) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->controller.Settings(feeder);
}

void Simulator::SetSettings(int feeder, const FeederSettings& settings) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->controller.SetSettings(feeder, settings);
}

FeederMeasurements Simulator::Measure(int feeder) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->controller.Measure(feeder, impl_->clock->Now());
}

// Copies the names so that callers never ask the line itself, which this thread may be closing or
// opening. Called after each successful Open, as a new pseudo-terminal can have another path.
void Simulator::Impl::TakeNamesLocked() {
    portName = line->PortName();
    devicePath = line->DevicePath();
    linkPath = line->LinkPath();
}

void Simulator::Impl::Run() {
#ifdef __linux__
    // The default 50 us timer slack would make every paced byte late by that much.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    {
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
    }
    changed.notify_all();
    Bytes chunk;
    while (!stopping) {
        if (vanishRequested) {
            std::chrono::milliseconds d;
            {
                // Copied out under the lock, which must be released before GoAway takes it.
                std::lock_guard<std::mutex> lock(mutex);
                d = vanishFor;
            }
            GoAway(d, false);
            continue;
        }
        // Inside a frame the read ends when the request gap runs out. Between frames there is no
        // deadline: data, a lost device or Wake ends the read.
        SteadyTime deadline = inFrame ? lastByte + options.requestGap : SteadyTime::max();
        chunk.clear();
        ReadStatus status = line->Read(&chunk, deadline);
        SteadyTime now = steady_clock::now();
        switch (status) {
            case ReadStatus::kData:
                for (char c : chunk) {
                    // The rest of the chunk is thrown away when the device stops or vanishes, as
                    // it would be lost with the device.
                    if (stopping || vanishRequested || !Feed(c, now)) {
                        break;
                    }
                }
                break;
            case ReadStatus::kTimeout:
                if (inFrame && now >= lastByte + options.requestGap) {
                    DropFrame("incomplete request: no byte for the request gap");
                }
                break;
            case ReadStatus::kWoken:
                break;
            case ReadStatus::kGone:
                // A device that failed underneath us: come back as soon as it opens again.
                GoAway(std::chrono::milliseconds(100), true);
                break;
        }
    }
}

// Takes one received byte. false when the rest of the bytes at hand are to be discarded
// (the device went away while answering).
bool Simulator::Impl::Feed(char c, SteadyTime arrival) {
    const auto b = static_cast<uint8_t>(c);
    // On a real line a byte ends one byte time after the line was free for it.
    SteadyTime onLine = arrival;
    if (byteTime.count() > 0) {
        // Bytes read in one chunk share an arrival time but are spread out here. With a byte time
        // of 1 ms, three bytes arriving at 0 end at 1, 2 and 3 ms, and the turnaround counts from
        // 3 ms.
        lineFree = std::max(arrival, lineFree) + byteTime;
        onLine = lineFree;
    }
    if (!inFrame) {
        if (b == kStx) {
            inFrame = true;
            frame.assign(1, c);
            lastByte = arrival;
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            ++counters.ignoredBytes;
        }
        return true;
    }
    lastByte = arrival;
    // The index the new byte gets. The checksum is the last but one byte, at expected - 2, and the
    // ETX follows it.
    const size_t at = frame.size();
    frame.push_back(c);
    const size_t expected = ExpectedSize(frame);
    // A checksum may take any value, ETX and STX included.
    const bool atChecksum = expected != 0 && at == expected - 2;
    if (b == kStx && !atChecksum) {
        // The new STX does not belong to the broken request, so it is removed before that is
        // logged and then opens the next frame.
        frame.pop_back();
        DropFrame("incomplete request: a new STX came");
        inFrame = true;
        frame.assign(1, c);
        return true;
    }
    // An ETX ends the frame even if it comes early, and the size limit ends one that never gets an
    // ETX. Either way the controller judges the result.
    if ((b == kEtx && !atChecksum) || frame.size() >= kMaxRequestSize) {
        inFrame = false;
        Bytes request;
        request.swap(frame);
        // Holds the request until its last byte would have ended on a real line. If the wait is
        // cut short, the request is neither handled nor logged.
        if (!Pause(onLine)) {
            return false;
        }
        return Answer(request, onLine);
    }
    return true;
}

void Simulator::Impl::DropFrame(const char* why) {
    Exchange x;
    x.received = steady_clock::now();
    x.finished = x.received;
    x.request = frame;
    x.dropped = true;
    x.problem = why;
    frame.clear();
    inFrame = false;
    std::lock_guard<std::mutex> lock(mutex);
    x.modelTime = clock->Now();
    ++counters.dropped;
    LogLocked(std::move(x));
    // A dropped request gets no reply and so counts as finished at once. The mutex is still held,
    // so a waiter woken by LogLocked sees both counts raised.
    ++finishedCount;
}

bool Simulator::Impl::Answer(const Bytes& request, SteadyTime receivedAt) {
    WirePlan plan;
    uint64_t sequence = 0;
    std::chrono::microseconds turnaround{0};
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The address characters follow the STX in every request.
        const auto tagFault =
            request.size() >= 5 ? tagFaults.find(request.substr(1, 3)) : tagFaults.end();
        // A tag fault takes precedence and uses up neither a scripted fault nor a random draw.
        Fault fault = tagFault != tagFaults.end() ? tagFault->second : NextFaultLocked();
        bool lost = LosesRequest(fault);
        Exchange x;
        x.received = receivedAt;
        x.modelTime = clock->Now();
        x.request = request;
        x.fault = fault;
        // The qualifier is needed because the member function Answer hides the type here. The last
        // argument tells the controller whether the request really reached it.
        zorsim::Answer a = controller.Handle(request, x.modelTime, !lost);
        x.kind = a.kind;
        x.tag = a.tag;
        // The log must not show a value read by a request that the device never received.
        x.valueText = lost && a.kind == RequestKind::kRead ? std::string() : a.valueText;
        x.problem = a.problem;
        x.applied = a.applied;
        // Draws from the same generator as the choice of fault, so the order of these two steps is
        // part of what a seed reproduces.
        plan = PlanReply(fault, a.reply, faultRandom, options.faultSettings);
        x.turnaround = DrawTurnaroundLocked();
        turnaround = x.turnaround;
        x.reply = lost ? Bytes() : a.reply;
        x.sent = plan.bytes;
        ++counters.requests;
        if (a.kind == RequestKind::kBad && !lost) {
            ++counters.refused;
        }
        ++counters.faults[FaultIndex(fault)];
        // Read before LogLocked hands out this number and raises it; both happen under one lock,
        // so Transmit finds the right entry later.
        sequence = nextSequence;
        LogLocked(std::move(x));
    }
    // Runs without the mutex, since Pause takes it and callers must be able to look in during a
    // slow reply.
    Transmit(plan, receivedAt + turnaround + plan.delay, sequence);
    if (plan.vanish) {
        GoAway(options.vanishFor, false);
        return false;
    }
    return true;
}

std::chrono::microseconds Simulator::Impl::DrawTurnaroundLocked() {
    const int64_t jitter = options.turnaroundJitter.count();
    // No draw is made without jitter.
    if (jitter <= 0) {
        return options.turnaround;
    }
    // Evenly spread over turnaround ± jitter, both ends included. With 500 and 200 there are 401
    // values, 300 to 700. With 100 and 300 the lowest is -200, and negative results become 0.
    const int64_t lowest = options.turnaround.count() - jitter;
    const int64_t drawn = lowest + static_cast<int64_t>(turnaroundRandom.Next() %
                                                        static_cast<uint64_t>(2 * jitter + 1));
    return std::chrono::microseconds(drawn < 0 ? 0 : drawn);
}

// Byte k of the reply ends on the line (k + 1) byte times after start, plus a piece gap
// for each break before it; every byte is released at that time, so that lateness of one
// wake-up never adds to the next.
void Simulator::Impl::Transmit(const WirePlan& plan, SteadyTime start, uint64_t sequence) {
    const size_t n = plan.bytes.size();
    // With a byte time of 1 ms, a piece gap of 5 ms and one pause at index 2, bytes 0, 1 and 2 are
    // due 1, 2 and 8 ms after start.
    auto due = [&](size_t k) {
        auto gaps =
            std::count_if(plan.pauses.begin(), plan.pauses.end(), [k](size_t p) { return p <= k; });
        return start + byteTime * static_cast<int64_t>(k + 1) +
               options.faultSettings.pieceGap * static_cast<int64_t>(gaps);
    };
    size_t written = 0;
    while (written < n) {
        if (!Pause(due(written))) {
            break;
        }
        SteadyTime now = steady_clock::now();
        size_t end = written + 1;
        // Bytes that came due during a late wake-up go out in the same write. Without pacing or
        // pauses this sends the whole reply at once.
        while (end < n && due(end) <= now) {
            ++end;
        }
        if (!line->Write(plan.bytes.data() + written, end - written)) {
            break;
        }
        written = end;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The entry may be gone already, trimmed by the capacity or cleared by a caller.
    if (Exchange* x = FindLocked(sequence)) {
        x->written = written;
        x->finished = steady_clock::now();
    }
    // Also counted when the reply was cut short, so that WaitForReplies does not hang; the entry's
    // written field tells how much went out.
    ++finishedCount;
    changed.notify_all();
}

// The device goes away: the line is closed (a pseudo-terminal and its link disappear)
// until the time is up or Return() is called, then it is opened anew.
void Simulator::Impl::GoAway(std::chrono::milliseconds forHowLong, bool retryUntilBack) {
    std::unique_lock<std::mutex> lock(mutex);
    // Absent before the line closes: whoever sees the hang-up finds Present() false.
    vanishRequested = false;
    // Changed under the same lock as the close, so callers see the device either present with its
    // names or absent.
    present = false;
    ++counters.vanishes;
    line->Close();
    frame.clear();
    inFrame = false;
    changed.notify_all();
    auto back = [&] { return stopping || returnRequested; };
    // The maximum duration means no time limit; adding it to the current time in wait_for would
    // overflow.
    if (forHowLong == std::chrono::milliseconds::max()) {
        changed.wait(lock, back);
    } else {
        changed.wait_for(lock, forHowLong, back);
    }
    for (;;) {
        // Uses up the request, so that another wait after a failed open needs a new Return().
        returnRequested = false;
        if (stopping) {
            return;
        }
        std::string error;
        if (line->Open(&error)) {
            present = true;
            TakeNamesLocked();
            changed.notify_all();
            return;
        }
        if (!retryUntilBack && forHowLong == std::chrono::milliseconds::max()) {
            // Asked back but cannot open: wait to be asked again.
            changed.wait(lock, back);
        } else {
            // Tries again every 100 ms, or at once when Return() or Stop comes.
            changed.wait_for(lock, std::chrono::milliseconds(100), back);
        }
    }
}

// Waits until the given time; false when the simulator stops or the device is to vanish.
bool Simulator::Impl::Pause(SteadyTime until) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition variable also wakes for log entries and other changes, so the time and the
    // flags are tested again after each wake-up.
    for (;;) {
        if (stopping || vanishRequested) {
            return false;
        }
        if (steady_clock::now() >= until) {
            return true;
        }
        changed.wait_until(lock, until);
    }
}

Fault Simulator::Impl::NextFaultLocked() {
    // Scripted faults come first and make no draw for the choice.
    if (!script.empty()) {
        Fault f = script.front();
        script.pop_front();
        return f;
    }
    // One draw per reply whatever the probabilities, so that a seed repeats exactly.
    double r = faultRandom.Uniform();
    for (size_t i = 1; i < kFaultKinds; ++i) {
        // Each kind takes its own slice of [0, 1). With 0.1 for kind 1 and 0.2 for kind 2, a draw
        // of 0.25 passes kind 1, leaves 0.15 and picks kind 2. What remains after the last slice
        // means no fault.
        if (r < probability[i]) {
            return static_cast<Fault>(i);
        }
        r -= probability[i];
    }
    return Fault::kNone;
}

void Simulator::Impl::LogLocked(Exchange x) {
    x.sequence = nextSequence++;
    log.push_back(std::move(x));
    // Oldest entries go first; a capacity of 0 keeps none, while numbering goes on.
    while (log.size() > options.logCapacity) {
        log.pop_front();
    }
    changed.notify_all();
}

Exchange* Simulator::Impl::FindLocked(uint64_t sequence) {
    // Searched from the newest end, where the exchange being answered sits. The pointer is valid
    // only while the mutex is held, as trimming or clearing the log may destroy the entry.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->sequence == sequence) {
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace zorsim
