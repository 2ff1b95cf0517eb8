// The tap itself: two serial ports, one towards the host and one towards the controller,
// opened through the driver's serial layer. A reader thread per side takes every byte the
// moment it arrives, hands it to the decoder and passes it on, unchanged and in order, to
// a writer thread of the other side; what the decoder makes of the bytes waits in a queue
// for the caller.
//
// Forwarding comes first and everything else is bounded: the queue holds at most
// maxRecords records or maxRecordBytes bytes (beyond that records are dropped and
// counted); bytes that a side has not taken within writeDeadlineMs are dropped and
// counted per side, so that a side that stops taking bytes never holds up the other
// direction; and Stop returns within a fraction of a second whatever the ports do.
#ifndef ZOR_LINETAP_TAP_H
#define ZOR_LINETAP_TAP_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entry/slots.h"
#include "entry/zorlwdv.h"
#include "linetap/decoder.h"
#include "linetap/records.h"
#include "linetap/report.h"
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
    LineParams line = zor::kDefaultLine;
    uint16_t lineFlags = 8;
    // How long one read waits for a byte, in 10 ms units: how soon a stop is noticed.
    int32_t readTimeoutUnits = 10;
    DecoderOptions decoder;
    // The queue of records for the caller.
    size_t maxRecords = 4096;
    size_t maxRecordBytes = 8u << 20;
    // Bytes a side has not taken by then are dropped.
    int writeDeadlineMs = 1000;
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
    // Takes what waited in both ports (passed on, one stray run each), then starts
    // forwarding both ways.
    void Start();
    // False once a side has gone (a read or write failed) or Stop was called.
    bool Running() const { return !stop_.load(); }
    // The side whose port failed, when one did.
    bool SideGone(Side* side) const;
    // Ends the threads, closes both ports and lets the decoder finish what is open. A
    // writer still stuck in a write after a short wait is left to it, and its port open.
    void Stop();
    // Moves the records decoded so far into *out (appended).
    void Take(std::vector<Record>* out);

    // The whole run's counts and response times, dropped records or not.
    Summary Totals() const;
    // Records the queue had no room for.
    uint64_t Dropped() const;
    // Bytes not passed on to a side: not taken within the deadline, or still waiting when
    // the tap stopped.
    uint64_t LostTo(Side side) const;

    // Towards one side: the bytes its writer thread has yet to pass on (tap.cpp).
    struct Outbox;

  private:
    class QueueSink;
    void PassOnWaiting(Side from);
    void Forward(Side from);

    const zor::SerialPlatform& platform_;
    TapSettings settings_;
    zor::PortHandle host_ = zor::kNoPort;
    zor::PortHandle device_ = zor::kNoPort;
    std::atomic<bool> stop_{false};
    std::atomic<int> gone_{-1};  // a Side, or -1
    mutable std::mutex lock_;    // the decoder, the queue and the totals
    std::vector<Record> queue_;
    size_t queuedBytes_ = 0;
    uint64_t dropped_ = 0;
    Summary totals_;
    std::unique_ptr<QueueSink> sink_;
    std::unique_ptr<LineDecoder> decoder_;
    // Towards each side: its writer's queue, shared with the writer thread, which may
    // outlive the tap when a write never returns.
    std::shared_ptr<Outbox> toHostBox_, toDeviceBox_;
    std::thread toDevice_, toHost_;  // the readers
    std::thread hostWriter_, deviceWriter_;
};

}  // namespace linetap

#endif
