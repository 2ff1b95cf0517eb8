// zorlw poll's reconnection policy.
#ifndef ZORLW_RECONNECTION_H
#define ZORLW_RECONNECTION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "health/line_health.h"
#include "programs/zorlw/session.h"

namespace zorlw {

// What a host does when a reading fails with 2 (no answer, or the device is gone):
// ClosePort, then Init again with the same settings, --timeout included, after a pause
// that doubles from 0.5 s to 8 s, until a reading succeeds again. (ReopenPort would leave
// the port at its own 1 s.) It says once that the port was lost and once that it is back,
// and gives each as a record for the poll's outputs.
class Reconnection {
  public:
    // stop: set by Ctrl-C, which ends a wait for the next try.
    Reconnection(Session& s, const std::atomic<bool>& stop) : s_(s), stop_(stop) {}

    // Whether a reading may be made now: true while connected; while lost, waits for the
    // next try (Ctrl-C ends the wait) and opens the port again.
    bool Ready();

    // Whether the port was opened again just before the reading now made.
    bool JustReopened() const { return justReopened_; }

    // Takes a reading; the port lost or back, when it was.
    std::optional<zorhealth::PortChange> After(const zorhealth::MeasuredCall& m);

    // The port did not open at the start (a host that keeps running, unlike the poll):
    // lost from now, tried again as after a loss. Its record, with the reason.
    zorhealth::PortChange LostAtStart(const std::string& reason);
    // Whether the port is lost now, and when Ready will try to open it again: a caller
    // with other work waits for that itself rather than in Ready.
    bool Lost() const { return lost_; }
    std::chrono::steady_clock::time_point NextTry() const { return nextTry_; }

  private:
    static constexpr std::chrono::milliseconds kFirstPause{500};
    static constexpr std::chrono::milliseconds kLongestPause{8000};

    void Later();

    Session& s_;
    const std::atomic<bool>& stop_;
    bool lost_ = false;
    bool reopened_ = false;
    bool justReopened_ = false;
    int64_t lostAtUs_ = 0;
    std::chrono::milliseconds pause_ = kFirstPause;
    std::chrono::steady_clock::time_point nextTry_{};
};

}  // namespace zorlw

#endif
