/*
 * Carries a polling loop across a lost serial port. Ready runs before a reading: while the port is
 * lost, it waits for nextTry_ and opens the port again. After runs behind the reading and judges
 * from its result whether the port was lost or is back. A successful Reopen does not end the loss:
 * lost_ stays set until a reading gives something other than ZOR_COMM_FAIL. Both work on lost_,
 * reopened_ and pause_, so they have to be called in turn.
 */
#include "programs/zorlw/reconnection.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "entry/zorlwdv.h"
#include "health/line_health.h"
#include "media/time_stamp.h"
#include "outcomes/failure_kind.h"

namespace zorlw {

bool Reconnection::Ready() {
    if (!lost_) {
        return true;
    }
    // Sleeps 20 ms at a time so that a stop is noticed soon, not after a pause of up to 8 s.
    while (!stop_.load() && std::chrono::steady_clock::now() < nextTry_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (stop_.load()) {
        return false;
    }
    if (!reopened_) {
        reopened_ = s_.Reopen();
        justReopened_ = reopened_;
        if (!reopened_) {
            Later();
            return false;
        }
    }
    return true;
}

std::optional<zorhealth::PortChange> Reconnection::After(const zorhealth::MeasuredCall& m) {
    justReopened_ = false;
    std::optional<zorhealth::PortChange> change;
    if (m.result == ZOR_COMM_FAIL) {
        if (!lost_) {
            std::fprintf(stderr,
                         "zorlw: lost the port %s (no answer, or the device is gone); "
                         "opening it again, every 0.5 s to 8 s\n",
                         s_.options().port.port.c_str());
            lost_ = true;
            pause_ = kFirstPause;
            lostAtUs_ = zorhealth::NowUnixMicros();
            change = zorhealth::PortChange{
                lostAtUs_, zorhealth::PortEvent::kLost, 0,
                std::string(zorhealth::FailureText(m.outcome.failure)) +
                    (m.outcome.detail.empty() ? "" : ": " + m.outcome.detail)};
        } else {
            Later();
        }
        s_.ClosePortOnly();
        reopened_ = false;
        nextTry_ = std::chrono::steady_clock::now() + pause_;
    } else if (lost_) {
        // Reached with any result but ZOR_COMM_FAIL, so a request the controller refused also
        // shows that the port is back.
        const int64_t now = zorhealth::NowUnixMicros();
        const double lostS = static_cast<double>(now - lostAtUs_) / 1e6;
        const std::string how = "opened again with Init, read timeout " +
                                std::to_string(s_.LineInForce().timeoutMs) + " ms";
        std::fprintf(stderr, "zorlw: the port %s is back after %s (%s)\n",
                     s_.options().port.port.c_str(), zorhealth::SecondsText(lostS).c_str(),
                     how.c_str());
        lost_ = false;
        change = zorhealth::PortChange{now, zorhealth::PortEvent::kBack, lostS,
                                       "back after " + zorhealth::SecondsText(lostS) + ": " + how};
    }
    return change;
}

zorhealth::PortChange Reconnection::LostAtStart(const std::string& reason) {
    // With lost_ set here, a failure seen later by After goes to Later and gives no second record
    // of the same loss.
    lost_ = true;
    reopened_ = false;
    pause_ = kFirstPause;
    lostAtUs_ = zorhealth::NowUnixMicros();
    nextTry_ = std::chrono::steady_clock::now() + pause_;
    return zorhealth::PortChange{lostAtUs_, zorhealth::PortEvent::kLost, 0, reason};
}

void Reconnection::Later() {
    // From 0.5 s, repeated failures give 1, 2, 4 and 8 s, then 8 s again.
    pause_ = std::min(pause_ * 2, kLongestPause);
    nextTry_ = std::chrono::steady_clock::now() + pause_;
}

}  // namespace zorlw
