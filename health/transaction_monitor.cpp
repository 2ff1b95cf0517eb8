/*
 * Times one read or write at a time and gathers the driver's log messages for it into a trace,
 * from which the outcome is worked out. Read and Write both go through Measure, which opens a
 * window in which Sink passes on messages. The trace is thus filled during the call and read after
 * it.
 */
#include "health/transaction_monitor.h"

#include <chrono>

namespace zorhealth {

TransactionMonitor::TransactionMonitor(const zordriverhost::Driver& driver) : driver_(driver) {
    // The driver's per-attempt messages are traces: the sink takes level 8 whatever the
    // log's own level.
    attached_ = driver_.SetLogSink(&TransactionMonitor::Sink, this, 8);
}

TransactionMonitor::~TransactionMonitor() {
    // The sink holds a pointer to this object, so it is taken out before the members go.
    if (attached_) {
        driver_.SetLogSink(nullptr, nullptr, 8);
    }
}

void HOL_API TransactionMonitor::Sink(void* context, int32_t level, const char* format,
                                      const char* text) {
    auto* self = static_cast<TransactionMonitor*>(context);
    // The acquire load pairs with Measure's release store: once the flag is seen as true, caller_
    // is already set.
    if (self->measuring_.load(std::memory_order_acquire) &&
        std::this_thread::get_id() == self->caller_) {
        self->trace_.OnMessage(level, format, text);
    }
}

template <typename Call>
MeasuredCall TransactionMonitor::Measure(zordriverhost::Session& session, Call call) {
    MeasuredCall m;
    // Taken before the call, because Finish needs the port's state as the call began.
    const bool portOpen = session.area().port != 0;
    trace_.Begin();
    caller_ = std::this_thread::get_id();
    measuring_.store(true, std::memory_order_release);
    const auto start = std::chrono::steady_clock::now();
    m.result = call();
    const auto end = std::chrono::steady_clock::now();
    measuring_.store(false, std::memory_order_release);
    m.ms = std::chrono::duration<double, std::milli>(end - start).count();
    m.outcome = trace_.Finish(m.result, portOpen);
    return m;
}

MeasuredCall TransactionMonitor::Read(zordriverhost::Session& session, const char* address,
                                      uint32_t dataType, ValueArea* value) {
    return Measure(session, [&] { return session.SingleRead(address, dataType, value); });
}

MeasuredCall TransactionMonitor::Write(zordriverhost::Session& session, const char* address,
                                       uint32_t tagKind, uint32_t dataType, ValueArea* value) {
    return Measure(session, [&] { return session.SingleWrite(address, tagKind, dataType, value); });
}

}  // namespace zorhealth
