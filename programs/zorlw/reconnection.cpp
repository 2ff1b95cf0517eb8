#include "programs/zorlw/reconnection.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "entry/zorlwdv.h"

namespace zorlw {

bool Reconnection::Ready() {
    if (!lost_) {
        return true;
    }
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

void Reconnection::After(int32_t result) {
    justReopened_ = false;
    if (result == ZOR_COMM_FAIL) {
        if (!lost_) {
            std::fprintf(stderr,
                         "zorlw: lost the port %s (no answer, or the device is gone); "
                         "reopening it, every 0.5 s to 8 s\n",
                         s_.options().port.port.c_str());
            lost_ = true;
            pause_ = kFirstPause;
        } else {
            Later();
        }
        s_.ClosePortOnly();
        reopened_ = false;
        nextTry_ = std::chrono::steady_clock::now() + pause_;
    } else if (lost_) {
        std::fprintf(stderr, "zorlw: the port %s is back\n", s_.options().port.port.c_str());
        lost_ = false;
    }
}

void Reconnection::Later() {
    pause_ = std::min(pause_ * 2, kLongestPause);
    nextTry_ = std::chrono::steady_clock::now() + pause_;
}

}  // namespace zorlw
