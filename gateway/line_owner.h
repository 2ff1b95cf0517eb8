// The one thread that owns the line: the driver's InstanceArea and the port are touched
// by it alone. It polls the configured tags into the Cache, sweep after sweep, and does
// the writes clients ask for, each before the next poll call. A port missing or lost is
// opened again with backoff, as zorlw poll does.
#ifndef ZOR_GATEWAY_LINE_OWNER_H
#define ZOR_GATEWAY_LINE_OWNER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gateway/cache.h"
#include "gateway/config.h"
#include "outcomes/failure_kind.h"
#include "tags/address.h"

namespace zorgateway {

// A write a client asks for: a setting (01-06) with its value, or the reset (07).
struct WriteRequest {
    int feeder = 0;
    const zor::Operation* op = nullptr;  // the written operation (ZOR_KIND_WRITE_* or COMMAND)
    double value = 0;                    // unused for the reset
};

struct WriteResult {
    int32_t result = 0;     // the driver's SingleWrite result: 0 done, 1 refused, 2 no answer
    bool portDown = false;  // not tried: the port is lost
    bool notSent = false;   // the driver would not build the frame (out of range...)
    zorhealth::FailureKind failure = zorhealth::FailureKind::kNone;
    std::string written;  // the value as the driver sent it ("12.5"); empty when none
    std::string detail;   // the driver's reason, escaped for any medium; empty when none
};

enum class Submitted { kQueued, kMerged, kQueueFull, kReadOnly };

// The settings of zorlw's session with the driver that the line's settings make.
zorlw::GlobalOptions HostOptionsOf(const LineConfig& line);

class LineOwner {
  public:
    static constexpr size_t kWriteQueue = 16;

    LineOwner(const GatewayConfig& config, Cache& cache);
    ~LineOwner();  // Stop()
    LineOwner(const LineOwner&) = delete;
    LineOwner& operator=(const LineOwner&) = delete;

    // Loads the driver and starts the thread; a port missing at start is not an error
    // (it is tried again with backoff). false with *error naming the problem and the fix.
    bool Start(std::string* error);
    // After Start returned false, zorlw's exit code for it: kExitUsage (a tag, port or
    // line the command line cannot name), kExitSetup (the driver did not load),
    // kExitCannotWrite (the log or --json-log cannot be written).
    int StartExitCode() const;
    // Ends the thread after its current call and closes the port. Writes still queued
    // are answered as not tried (portDown false, result 2, detail "stopping").
    void Stop();

    // Queues a write; done is called once, on the line owner's thread, with its result.
    // A write equal to one already waiting (same tag and value) is merged with it and
    // both are answered by the one result. Never blocks. kQueueFull and kReadOnly are the
    // answer itself: done is then not called.
    Submitted SubmitWrite(const WriteRequest& request,
                          std::function<void(const WriteResult&)> done);

    // The driver's bound on one call at the line's settings, in ms: how long a write can
    // wait behind one poll call before taking its own.
    uint64_t CallBoundMs() const;

    // The host library's log and the --json-log opened again by their names before the
    // next call (SIGHUP, for logrotate): what was moved away keeps what it has, and the
    // next readings go to the files of those names. Never blocks.
    void ReopenLogs();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorgateway

#endif
