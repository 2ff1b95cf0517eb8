// `zorlw loopback`: with TX wired to RX (a loopback plug on the adapter, or at the far end
// of the cable), sends patterns through the driver's serial layer and checks that every
// byte comes back: every value the data bits allow, long runs of one value, the protocol's
// own frames; then the round-trip time of one byte and of a request frame, which is the
// adapter's latency. Every read waits within a bound, so the whole check does too.
#ifndef ZORLW_LOOPBACK_CHECK_H
#define ZORLW_LOOPBACK_CHECK_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "entry/zorlwdv.h"
#include "serial/port.h"

namespace zorlw {

// How what came back differs from what was sent.
struct EchoDifference {
    uint64_t lost = 0;     // sent bytes that did not come back
    uint64_t changed = 0;  // came back with another value
    uint64_t extra = 0;    // came back and were never sent
};

// Lines up `received` against `sent`, a lost byte or an extra one shifting the rest
// rather than making every later byte a changed one.
EchoDifference CompareEcho(const std::string& sent, const std::string& received);

struct LoopbackSettings {
    std::string port;  // as the serial layer opens it
    LineParams line{};
    uint16_t lineFlags = 8;
    // Round trips measured for one byte and for one frame each.
    int samples = 50;
    // How long past its line time each read waits for the echo.
    uint32_t waitMs = 100;
    // Called once the port is open, before the first byte goes out.
    std::function<void()> opened;
};

struct PatternResult {
    std::string name;  // "every value 00-FF", "run of 00", "protocol frames", ...
    uint64_t sent = 0;
    uint64_t received = 0;
    EchoDifference difference;
};

// Milliseconds of one round trip each; empty when none came back.
struct RoundTrips {
    std::vector<double> ms;
    double Percentile(double p) const;  // nearest rank; 0 when empty
};

struct LoopbackResult {
    std::vector<PatternResult> patterns;  // the round trips' bytes come last, as patterns too
    RoundTrips byte, frame;
    size_t frameLength = 0;
    bool nothingBack = false;  // the first bytes sent got no echo at all: the check stopped
    PatternResult Total() const;
};

// The longest the check can take at these settings, in ms.
uint64_t LoopbackBoundMs(const LoopbackSettings& settings);

// Opens the port, runs the check and closes it. False with *openResult (the serial
// layer's result) when the port did not open.
bool RunLoopback(const zor::SerialPlatform& platform, const LoopbackSettings& settings,
                 LoopbackResult* result, zor::PortResult* openResult);

}  // namespace zorlw

#endif
