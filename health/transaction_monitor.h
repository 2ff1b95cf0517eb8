// Measures a connection's reads and writes through the host-side library: the call's
// time from the host's side, and its outcome read from the driver's own messages, which
// the host library hands to this monitor's log sink at the trace level.
//
//   zorhealth::TransactionMonitor monitor(driver);    // installs the sink
//   zorhealth::MeasuredCall m = monitor.Read(session, "151", ZOR_TYPE_FLOAT, &value);
//   m.result, m.ms, m.outcome.failure, m.outcome.attempts
//
// One monitor per process: the host library has one sink. The monitor takes the messages
// logged on the thread of the call it measures and no others.
#ifndef ZOR_HEALTH_TRANSACTION_MONITOR_H
#define ZOR_HEALTH_TRANSACTION_MONITOR_H

#include <atomic>
#include <cstdint>
#include <thread>

#include "driverhost/driver.h"
#include "driverhost/session.h"
#include "health/transaction_trace.h"

namespace zorhealth {

struct MeasuredCall {
    int32_t result = 0;
    double ms = 0;  // from just before ZorMain to just after, steady clock
    TransactionOutcome outcome;
};

class TransactionMonitor {
  public:
    explicit TransactionMonitor(const zordriverhost::Driver& driver);
    ~TransactionMonitor();
    TransactionMonitor(const TransactionMonitor&) = delete;
    TransactionMonitor& operator=(const TransactionMonitor&) = delete;

    // false when the host library offers no sink: kinds and attempts are then unknown.
    bool attached() const { return attached_; }

    MeasuredCall Read(zordriverhost::Session& session, const char* address, uint32_t dataType,
                      ValueArea* value);
    MeasuredCall Write(zordriverhost::Session& session, const char* address, uint32_t tagKind,
                       uint32_t dataType, ValueArea* value);

  private:
    static void HOL_API Sink(void* context, int32_t level, const char* format, const char* text);
    template <typename Call>
    MeasuredCall Measure(zordriverhost::Session& session, Call call);

    const zordriverhost::Driver& driver_;
    bool attached_ = false;
    TransactionTrace trace_;
    std::atomic<bool> measuring_{false};
    std::thread::id caller_;
};

}  // namespace zorhealth

#endif
