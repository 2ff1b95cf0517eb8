#include "gateway/line_owner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "driverhost/value.h"
#include "entry/zorlwdv.h"
#include "media/time_stamp.h"
#include "programs/zorlw/poll_health.h"
#include "programs/zorlw/poll_reading.h"
#include "programs/zorlw/reconnection.h"
#include "programs/zorlw/session.h"
#include "programs/zorlw/tag_checks.h"
#include "programs/zorlw/write_value.h"
#include "tags/operation_text.h"
#include "transactions/transactions.h"

namespace zorgateway {
namespace {

using Clock = std::chrono::steady_clock;
using zorhealth::FailureKind;

// A tag whose readings keep failing while the line answers is read less often, so that
// its retries (every attempt waits the timeout) do not slow the tags that answer: after
// its second failure in a row it waits 1 s, then twice as long after each further one,
// up to 30 s. One good reading puts it back on every sweep.
constexpr auto kFirstTagPause = std::chrono::seconds(1);
constexpr auto kLongestTagPause = std::chrono::seconds(30);

Clock::duration TagPause(int failuresInARow) {
    if (failuresInARow < 2) {
        return Clock::duration::zero();
    }
    const int doublings = std::min(failuresInARow - 2, 5);
    return std::min<Clock::duration>(kFirstTagPause * (1 << doublings), kLongestTagPause);
}

// The value a write sends, as the driver's ValueArea; false with *why when no frame of
// the setting can carry it.
bool WriteValue(const zor::Operation& op, double value, ValueArea* area, std::string* why) {
    if (op.tagKind == ZOR_KIND_WRITE_FLOAT) {
        *area = zordriverhost::FloatValue(static_cast<float>(value));
    } else if (op.tagKind == ZOR_KIND_WRITE_UNSIGNED16) {
        if (!(value >= 0 && value <= 65535 && value == std::floor(value))) {
            *why = "not a whole number from 0 to 65535";
            return false;
        }
        *area = zordriverhost::Unsigned16Value(static_cast<uint16_t>(value));
    } else {
        *area = ValueArea{};
    }
    return true;
}

bool Writable(const WriteRequest& r) {
    return r.op != nullptr && r.feeder >= 1 && r.feeder <= zor::kFeederCount &&
           (r.op->tagKind == ZOR_KIND_WRITE_FLOAT || r.op->tagKind == ZOR_KIND_WRITE_UNSIGNED16 ||
            r.op->tagKind == ZOR_KIND_COMMAND);
}

// Two writes a client cannot tell apart once sent: the same setting of the same feeder
// with the value its frame carries (a Float as a float), or the same command.
bool SameWrite(const WriteRequest& a, const WriteRequest& b) {
    if (a.feeder != b.feeder || a.op != b.op) {
        return false;
    }
    if (a.op != nullptr && a.op->tagKind == ZOR_KIND_WRITE_FLOAT) {
        return static_cast<float>(a.value) == static_cast<float>(b.value);
    }
    return a.op != nullptr && a.op->tagKind == ZOR_KIND_COMMAND ? true : a.value == b.value;
}

}  // namespace

zorlw::GlobalOptions HostOptionsOf(const LineConfig& line) {
    zorlw::GlobalOptions g;
    g.driver = line.driver;
    g.logFile = line.logFile;
    g.logLevel = line.logLevel;
    g.port = line.port;
    return g;
}

struct LineOwner::Impl {
    struct Pending {
        WriteRequest request;
        std::vector<std::function<void(const WriteResult&)>> done;
    };
    // A polled tag, as the line owner's thread keeps it.
    struct Polled {
        zorlw::TagStats stats;
        TagState state;
        Clock::duration interval{};
        Clock::time_point due{};
        int failuresInARow = 0;
    };

    Impl(const GatewayConfig& c, Cache& cache)
        : config(c), cache(cache), session(HostOptionsOf(c.line)) {}

    void Run();
    void PollOne(size_t index, uint64_t sweep);
    // Every queued write, each before the next poll call; while the port is lost each is
    // answered at once as not tried.
    void ServeWrites();
    WriteResult Write(const WriteRequest& request);
    // Waits until `until` or Stop, doing the writes that come meanwhile.
    void WaitServing(Clock::time_point until);
    void Publish();
    void NoteChange(const std::optional<zorhealth::PortChange>& change);
    void Recorded(bool ok, const std::string& error);
    void AnswerAll(const WriteResult& result);
    // The logs opened again, when ReopenLogs asked: on this thread, which alone writes
    // the JSON log, between two calls.
    void ReopenIfAsked();

    GatewayConfig config;
    Cache& cache;
    zorlw::Session session;
    zorlw::PollHealth health;
    std::unique_ptr<zorlw::Reconnection> reconnection;
    std::atomic<bool> stop{false};
    std::atomic<bool> reopen{false};  // ReopenLogs asked, not yet done
    std::thread thread;
    uint64_t callBoundMs = 0;
    int startExit = zorlw::kExitOk;
    bool openAtStart = false;
    std::string startProblem;  // why the port did not open at the start

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Pending> queue;  // under mutex
    std::atomic<uint64_t> writesQueued{0};

    // The line owner's thread alone.
    std::vector<Polled> tags;
    LineState line;
    bool logFailed = false;
};

void LineOwner::Impl::Publish() {
    line.portUp = !reconnection->Lost();
    line.counts = health.health().overall();
    line.p95Ms = health.health().times().Quantile(0.95);
    line.writesQueued = writesQueued.load();
    cache.UpdateLine(line);
}

void LineOwner::Impl::Recorded(bool ok, const std::string& error) {
    if (!ok && !logFailed) {
        // The line is served all the same: the log's lines before are whole.
        logFailed = true;
        zorlw::Fail("gateway: " + error + "; the gateway goes on without it");
    }
}

void LineOwner::Impl::ReopenIfAsked() {
    if (!reopen.exchange(false)) {
        return;
    }
    std::string error;
    if (!session.ReopenLog(&error) || !health.ReopenJson(&error)) {
        zorlw::Fail("gateway: " + error);
        return;
    }
    logFailed = false;  // a file that failed takes lines again
}

void LineOwner::Impl::NoteChange(const std::optional<zorhealth::PortChange>& change) {
    if (change && change->event == zorhealth::PortEvent::kBack) {
        ++line.reconnects;
    }
}

WriteResult LineOwner::Impl::Write(const WriteRequest& request) {
    WriteResult r;
    ValueArea value{};
    std::string why;
    if (!Writable(request)) {
        why = "no setting or command of a feeder 1 to " + std::to_string(zor::kFeederCount);
    }
    if (!why.empty() || !WriteValue(*request.op, request.value, &value, &why)) {
        r.result = ZOR_REFUSED;
        r.notSent = true;
        r.failure = FailureKind::kNotSent;
        r.detail = why;
        ++line.writesFailed;
        return r;
    }
    const std::string tag = std::to_string(request.feeder) + request.op->code;
    const zorhealth::MeasuredCall m =
        session.MeasuredWrite(tag, request.op->tagKind, request.op->dataType, &value);
    r.result = m.result;
    r.failure = m.outcome.failure;
    r.notSent = m.outcome.failure == FailureKind::kNotSent;
    if (m.result == ZOR_OK) {
        ++line.writesDone;
        if (request.op->tagKind == ZOR_KIND_WRITE_FLOAT) {
            r.written = zorlw::TravellingText(zordriverhost::AsFloat(value));
        } else if (request.op->tagKind == ZOR_KIND_WRITE_UNSIGNED16) {
            r.written = std::to_string(zordriverhost::AsUnsigned16(value));
        }
    } else {
        ++line.writesFailed;
        r.detail = session.LastReason();
    }
    // A write that got no answer lost the port as a reading would.
    const std::optional<zorhealth::PortChange> change = reconnection->After(m);
    NoteChange(change);
    std::string error;
    Recorded(!change || health.Record(*change, &error), error);
    return r;
}

void LineOwner::Impl::ServeWrites() {
    for (;;) {
        Pending p;
        {
            std::lock_guard lock(mutex);
            if (queue.empty()) {
                return;
            }
            p = std::move(queue.front());
            queue.pop_front();
        }
        WriteResult r;
        if (reconnection->Lost()) {
            r.result = ZOR_COMM_FAIL;
            r.portDown = true;
            r.failure = FailureKind::kPortNotOpen;
            r.detail = "the port " + config.line.port.port + " is lost";
            ++line.writesFailed;
        } else {
            r = Write(p.request);
        }
        Publish();
        for (auto& done : p.done) {
            done(r);
        }
    }
}

void LineOwner::Impl::WaitServing(Clock::time_point until) {
    while (!stop.load()) {
        ServeWrites();
        std::unique_lock lock(mutex);
        if (Clock::now() >= until) {
            return;
        }
        wake.wait_until(lock, until, [this] { return stop.load() || !queue.empty(); });
    }
}

void LineOwner::Impl::PollOne(size_t index, uint64_t sweep) {
    Polled& t = tags[index];
    zorlw::PolledReading polled;
    std::string error;
    Recorded(zorlw::PollTag(session, *reconnection, health, t.stats, sweep, &polled, &error),
             error);
    NoteChange(polled.change);
    const zorhealth::Reading& reading = polled.reading;
    TagState& s = t.state;
    s.readTimeUs = reading.timeUs;
    s.lastResult = reading.result;
    s.lastFailure = reading.failure;
    const Clock::time_point now = Clock::now();
    if (reading.result == ZOR_OK) {
        s.changes += s.hasValue && s.valueText != t.stats.value ? 1 : 0;
        s.hasValue = true;
        s.value = reading.value;
        s.valueText = t.stats.value;
        s.valueTimeUs = reading.timeUs;
        ++s.good;
        t.failuresInARow = 0;
    } else {
        ++s.failed;
        // A reading that lost the port says nothing of the tag: the line is down.
        if (!reconnection->Lost()) {
            ++t.failuresInARow;
        }
    }
    t.due = now + std::max(t.interval, TagPause(t.failuresInARow));
    cache.Update(index, s);
    Publish();
}

void LineOwner::Impl::AnswerAll(const WriteResult& result) {
    std::deque<Pending> left;
    {
        std::lock_guard lock(mutex);
        left.swap(queue);
    }
    for (Pending& p : left) {
        for (auto& done : p.done) {
            done(result);
        }
    }
}

void LineOwner::Impl::Run() {
    if (!openAtStart) {
        std::string error;
        Recorded(health.Record(reconnection->LostAtStart(startProblem), &error), error);
    }
    Publish();
    const auto interval = std::chrono::milliseconds(config.line.intervalMs);
    while (!stop.load()) {
        // A pass that read nothing (every tag waiting out its pause, or the port lost) is
        // no sweep: the log's sweeps are the ones made.
        const uint64_t sweep = line.sweeps + 1;
        const Clock::time_point start = Clock::now();
        bool readAny = false;
        for (size_t i = 0; i < tags.size() && !stop.load(); ++i) {
            ReopenIfAsked();
            ServeWrites();
            if (reconnection->Lost()) {
                Publish();
                WaitServing(reconnection->NextTry());
                if (!reconnection->Ready()) {
                    continue;  // not open again yet: the next try comes with the next tag
                }
            }
            if (Clock::now() < tags[i].due) {
                continue;
            }
            PollOne(i, sweep);
            readAny = true;
        }
        if (stop.load()) {
            break;
        }
        if (readAny) {
            ++line.sweeps;
            line.lastSweepMs =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (config.line.staleAfterMs <= 0) {
                // Three sweeps, at least 5 s: a value is stale once it missed two updates.
                const double sweepMs =
                    std::max(line.lastSweepMs, static_cast<double>(config.line.intervalMs));
                cache.SetStaleAfterUs(
                    std::max<int64_t>(5000000, static_cast<int64_t>(sweepMs * 3000)));
            }
            Publish();
        }
        Clock::time_point next = start + interval;
        if (!readAny && !reconnection->Lost()) {
            // Every tag waits out its pause: nothing to read before the first is due.
            Clock::time_point due = Clock::time_point::max();
            for (const Polled& t : tags) {
                due = std::min(due, t.due);
            }
            next = std::max(next, due);
        }
        WaitServing(next);
    }
    WriteResult stopping;
    stopping.result = ZOR_COMM_FAIL;
    stopping.detail = "stopping";
    AnswerAll(stopping);
    session.ClosePort();
    line.portUp = false;
    line.counts = health.health().overall();
    cache.UpdateLine(line);
    std::string error;
    if (!health.Finish(&error) && !logFailed) {
        zorlw::Fail("gateway: " + error);
    }
}

LineOwner::LineOwner(const GatewayConfig& config, Cache& cache)
    : impl_(std::make_unique<Impl>(config, cache)) {}

LineOwner::~LineOwner() {
    Stop();
}

bool LineOwner::Start(std::string* error) {
    Impl& m = *impl_;
    if (m.thread.joinable()) {
        return true;
    }
    // The tags: those configured, else every readable tag of the feeders.
    std::vector<TagConfig> configured = m.config.line.tags;
    if (configured.empty()) {
        for (const std::string& tag : zorlw::ReadableTags(m.config.line.feeders)) {
            TagConfig c;
            c.tag = tag;
            configured.push_back(c);
        }
    }
    m.tags.clear();
    m.startExit = zorlw::kExitUsage;
    std::vector<TagState> states;
    for (const TagConfig& c : configured) {
        const zor::Operation* op =
            zor::ValidateAddress(c.tag.c_str()) ? zor::OperationOfTag(c.tag) : nullptr;
        if (op == nullptr) {
            *error = zorlw::AddressProblem(c.tag);
            return false;
        }
        if (!zor::IsRead(*op)) {
            *error = "tag " + c.tag + " is not read: codes " + zor::CodeRanges(zor::IsRead) +
                     " are (a setting reads back as 8N)";
            return false;
        }
        Impl::Polled p;
        p.stats.tag = c.tag;
        p.stats.op = op;
        p.interval = std::chrono::milliseconds(std::max(0, c.intervalMs));
        p.state.staleAfterUs = 3 * int64_t{std::max(0, c.intervalMs)} * 1000;
        p.state.feeder = zor::FeederOfTag(c.tag);
        p.state.op = op;
        std::snprintf(p.state.tag, sizeof p.state.tag, "%s", c.tag.c_str());
        states.push_back(p.state);
        m.tags.push_back(std::move(p));
    }
    if (const int rc = m.session.LoadDriver(error); rc != zorlw::kExitOk) {
        m.startExit = rc;
        return false;
    }
    LineParams asked;
    if (!zorlw::LineFromOptions(m.config.line.port.line, m.session.Info().defaults, &asked,
                                error)) {
        return false;
    }
    const zorhealth::LineSettings settings = m.session.LineAsked();
    m.callBoundMs = zor::CallBoundMs(asked, static_cast<uint32_t>(settings.timeoutMs));
    std::string why;
    const int rc = m.session.Open(&why);
    if (rc == zorlw::kExitUsage) {
        *error = why;
        return false;
    }
    m.openAtStart = rc == zorlw::kExitOk;
    // Opened once the port's name is known good, so that a bad command line leaves the
    // log as it was; an unwritable one stops the gateway before it begins.
    if (!m.health.Open(zorlw::PollOutputs{false, "", "", m.config.line.jsonLog}, error)) {
        m.session.ClosePort();
        m.startExit = zorlw::kExitCannotWrite;
        return false;
    }
    m.startExit = zorlw::kExitOk;
    m.health.Start(m.openAtStart ? m.session.LineInForce() : settings);
    if (!m.openAtStart) {
        m.startProblem = why;
        zorlw::Fail("gateway: " + why + "; opening it again every 0.5 s to 8 s");
    }
    m.cache.SetTags(states);
    m.cache.SetStaleAfterUs(m.config.line.staleAfterMs > 0
                                ? static_cast<int64_t>(m.config.line.staleAfterMs) * 1000
                                : 5000000);
    m.reconnection = std::make_unique<zorlw::Reconnection>(m.session, m.stop);
    m.stop.store(false);
    m.thread = std::thread([&m] { m.Run(); });
    return true;
}

void LineOwner::Stop() {
    Impl& m = *impl_;
    if (!m.thread.joinable()) {
        return;
    }
    {
        std::lock_guard lock(m.mutex);
        m.stop.store(true);
    }
    m.wake.notify_all();
    m.thread.join();
}

Submitted LineOwner::SubmitWrite(const WriteRequest& request,
                                 std::function<void(const WriteResult&)> done) {
    Impl& m = *impl_;
    if (m.config.readOnly) {
        return Submitted::kReadOnly;
    }
    {
        std::lock_guard lock(m.mutex);
        for (Impl::Pending& p : m.queue) {
            if (SameWrite(p.request, request)) {
                p.done.push_back(std::move(done));
                return Submitted::kMerged;
            }
        }
        if (m.queue.size() >= kWriteQueue) {
            return Submitted::kQueueFull;
        }
        m.queue.push_back(Impl::Pending{request, {std::move(done)}});
        ++m.writesQueued;
    }
    m.wake.notify_all();
    return Submitted::kQueued;
}

int LineOwner::StartExitCode() const {
    return impl_->startExit;
}

uint64_t LineOwner::CallBoundMs() const {
    return impl_->callBoundMs;
}

void LineOwner::ReopenLogs() {
    impl_->reopen.store(true);
}

}  // namespace zorgateway
