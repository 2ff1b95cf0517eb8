// The tap itself: two serial ports, one towards the host and one towards the controller,
// opened through the driver's serial layer, and a thread per direction that forwards
// every byte the moment it arrives, unchanged and in order, after handing it to the
// decoder. What the decoder makes of the bytes waits in a queue for the caller.
#ifndef ZOR_LINETAP_TAP_H
#define ZOR_LINETAP_TAP_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entry/zorlwdv.h"
#include "linetap/decoder.h"
#include "linetap/records.h"
#include "serial/port.h"

namespace linetap {

// Microseconds since 1970 UTC, from a steady clock set against the system clock once,
// so that stamps never go back.
Micros NowMicros();

// One decoded record, in the order the decoder produced it.
struct Record {
    enum Type { kChunk, kExchange, kAnomaly } type = kChunk;
    Chunk chunk;
    Exchange exchange;
    Anomaly anomaly;
};

enum class Side { kHost, kDevice };
const char* SideName(Side side);  // "host side", "device side"

struct TapSettings {
    std::string hostPort;  // as the serial layer opens it ("./zs1k2a0", "\\.\COM21")
    std::string devicePort;
    LineParams line{2400, 8, 0, 0};
    uint16_t lineFlags = 8;
    // How long one read waits for a byte, in 10 ms units: how soon a stop is noticed.
    int32_t readTimeoutUnits = 10;
    DecoderOptions decoder;
};

class Tap {
  public:
    explicit Tap(const zor::SerialPlatform& platform = zor::NativeSerial());
    ~Tap();
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // Opens and configures both ports. On failure nothing stays open, and *side and
    // *result (the serial layer's result) say which port failed and how.
    bool Open(const TapSettings& settings, Side* side, int32_t* result);
    // Starts forwarding both ways.
    void Start();
    // False once a side has gone (a read or write failed) or Stop was called.
    bool Running() const { return !stop_.load(); }
    // The side whose port failed, when one did.
    bool SideGone(Side* side) const;
    // Ends the threads, closes both ports and lets the decoder finish what is open.
    void Stop();
    // Moves the records decoded so far into *out (appended).
    void Take(std::vector<Record>* out);

  private:
    class QueueSink;
    void Forward(Side from);

    const zor::SerialPlatform& platform_;
    TapSettings settings_;
    zor::PortHandle host_ = zor::kNoPort;
    zor::PortHandle device_ = zor::kNoPort;
    std::atomic<bool> stop_{false};
    std::atomic<int> gone_{-1};  // a Side, or -1
    std::mutex lock_;            // the decoder and the queue
    std::vector<Record> queue_;
    std::unique_ptr<QueueSink> sink_;
    std::unique_ptr<LineDecoder> decoder_;
    std::thread toDevice_, toHost_;
};

}  // namespace linetap

#endif
