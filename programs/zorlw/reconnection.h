// zorlw poll's reconnection policy.
#ifndef ZORLW_RECONNECTION_H
#define ZORLW_RECONNECTION_H

#include <atomic>
#include <chrono>
#include <cstdint>

#include "programs/zorlw/session.h"

namespace zorlw {

// What a host does when a reading fails with 2 (no answer, or the device is gone):
// ClosePort, then ReopenPort after a pause that doubles from 0.5 s to 8 s, until a
// reading succeeds again. It says once that the port was lost and once that it is back.
class Reconnection {
  public:
    // stop: set by Ctrl-C, which ends a wait for the next try.
    Reconnection(Session& s, const std::atomic<bool>& stop) : s_(s), stop_(stop) {}

    // Whether a reading may be made now: true while connected; while lost, waits for the
    // next try (Ctrl-C ends the wait) and reopens the port.
    bool Ready();

    // Whether the port was opened again just before the reading now made.
    bool JustReopened() const { return justReopened_; }

    // Takes the result of a reading.
    void After(int32_t result);

  private:
    static constexpr std::chrono::milliseconds kFirstPause{500};
    static constexpr std::chrono::milliseconds kLongestPause{8000};

    void Later();

    Session& s_;
    const std::atomic<bool>& stop_;
    bool lost_ = false;
    bool reopened_ = false;
    bool justReopened_ = false;
    std::chrono::milliseconds pause_ = kFirstPause;
    std::chrono::steady_clock::time_point nextTry_{};
};

}  // namespace zorlw

#endif
