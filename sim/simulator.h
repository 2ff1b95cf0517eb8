// The simulated feeder controller on a line, for tests, benchmarks and the zorsim
// program. It runs on a thread of its own: Start returns once it is ready to answer,
// Stop ends it. Nothing here throws to the caller.
//
//   zorsim::Options o;
//   o.baud = 9600;                       // pace replies like a 9600 baud line
//   zorsim::Simulator sim(o);
//   std::string error;
//   if (!sim.Start(&error)) ...
//   open sim.PortName() ("./zs1k2a0", or "pts/5" without a link) with the driver
//   sim.QueueFaults({zorsim::Fault::kSilence});   // the next reply is lost
//   sim.Exchanges()                               // what was asked and what was sent
#ifndef ZORSIM_SIMULATOR_H
#define ZORSIM_SIMULATOR_H

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/controller.h"
#include "sim/faults.h"
#include "sim/frames.h"
#include "sim/line.h"

namespace zorsim {

struct Options {
    // A serial device to answer on ("/dev/ttyUSB0"; Win32: "COM3"). Empty: a new
    // pseudo-terminal (POSIX only).
    std::string device;
    // For a pseudo-terminal: a symbolic link in the working directory that follows the
    // terminal when it vanishes and comes back. linkName empty: an 11-character
    // "./zs..." name of this process's own.
    bool link = true;
    std::string linkName;

    // Line speed, 8N1: 10 bits per byte. 0: as fast as possible.
    int baud = 0;
    // With pace false the baud is only set on the device (a real line paces itself).
    bool pace = true;
    // From the request's last byte to the reply's first.
    std::chrono::microseconds turnaround{0};
    // Each reply's turnaround is drawn uniformly from turnaround +/- this (never below 0),
    // from the seed: a controller whose answer times spread, as busy ones do.
    std::chrono::microseconds turnaroundJitter{0};
    // A request whose bytes stop for this long is dropped without a reply.
    std::chrono::milliseconds requestGap{50};

    // Seeds the model's noise and the faults' details.
    uint64_t seed = 1;
    // Chance of each fault per reply, by FaultIndex; together at most 1.
    std::array<double, kFaultKinds> faultProbability{};
    FaultSettings faultSettings;
    // How long the device stays away after a vanish fault.
    std::chrono::milliseconds vanishFor{500};

    // The model's clock; null: real time at the given speed (60: a minute a second).
    std::shared_ptr<ModelClock> clock;
    double speed = 1.0;

    // Exchanges kept in the log (about 250 bytes each); the oldest go first. Counters are
    // never dropped. A user that needs every exchange of a long run sets more.
    size_t logCapacity = 100000;
};

// One request and what became of it. An entry is logged just before its reply goes out,
// so finished and written are filled in a moment after the reply's last byte
// (WaitForReplies).
struct Exchange {
    uint64_t sequence = 0;  // 0, 1, 2, ... over the simulator's life
    SteadyTime received;    // when the request's last byte was on the line
    SteadyTime finished;    // when the reply's last byte was written
    ModelTime modelTime{};  // the model's time of the answer
    Bytes request;          // STX through ETX as received
    RequestKind kind = RequestKind::kBad;
    std::chrono::microseconds turnaround{0};  // the turnaround drawn for this reply
    std::string tag;                          // the three address characters, when present
    std::string valueText;       // read: the value text in the reply; write: the text received
    std::string problem;         // why "!" was the answer, or why the request was dropped
    bool applied = false;        // the write or command changed the model
    bool dropped = false;        // an incomplete request, neither answered nor judged
    Fault fault = Fault::kNone;  // the fault put on this reply
    Bytes reply;                 // the controller's correct reply (empty when the request was lost)
    Bytes sent;                  // the bytes that go on the line for it, in order
    size_t written = 0;          // how many of sent were written (less only on stop or failure)
};

struct Counters {
    uint64_t requests = 0;                       // complete requests answered (or lost to a fault)
    uint64_t refused = 0;                        // of them answered "!" by the controller itself
    uint64_t dropped = 0;                        // incomplete requests
    uint64_t ignoredBytes = 0;                   // bytes outside any request
    uint64_t vanishes = 0;                       // times the device went away
    std::array<uint64_t, kFaultKinds> faults{};  // requests by the fault put on their reply
};

class Simulator {
  public:
    explicit Simulator(Options options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Creates the pseudo-terminal (or opens the device) and starts answering; returns
    // once the simulator is ready. false with *error when it could not start.
    bool Start(std::string* error = nullptr);
    // Stops answering, closes the line and removes the link. Also done by the destructor.
    void Stop();

    // The name to give the driver; stays the same over vanish and return with a link.
    std::string PortName() const;
    // The device currently under it ("/dev/pts/7").
    std::string DevicePath() const;
    // The link's absolute path; empty without one.
    std::string LinkPath() const;

    // Faults for the next replies, in this order, before any chosen by chance.
    void QueueFaults(const std::vector<Fault>& faults);
    void SetFaultProbability(Fault fault, double probability);
    // Every reply to a request for this tag ("152") gets the fault, before the queue and
    // the chances: one address that keeps failing while the others answer. kNone ends it.
    void SetTagFault(const std::string& tag, Fault fault);
    // Empties the queue, ends the tags' faults and sets every probability to 0.
    void ClearFaults();

    // The device goes away (pseudo-terminal closed, link removed) now, and comes back
    // after the given time, or on Return() when that is milliseconds::max().
    void Vanish(std::chrono::milliseconds forHowLong = std::chrono::milliseconds::max());
    void Return();
    bool Present() const;
    // Waits until the device is present (or absent); false on timeout.
    bool WaitPresent(bool present, std::chrono::milliseconds timeout) const;

    // The log of exchanges, oldest first (at most logCapacity of them).
    std::vector<Exchange> Exchanges() const;
    // Requests seen so far, answered or dropped: the next exchange's sequence number.
    uint64_t ExchangeCount() const;
    // Waits until ExchangeCount() reaches count; false on timeout.
    bool WaitForExchanges(uint64_t count, std::chrono::milliseconds timeout) const;
    // Waits until the first count exchanges are finished: their replies written (or cut
    // short), so that finished and written hold; false on timeout.
    bool WaitForReplies(uint64_t count, std::chrono::milliseconds timeout) const;
    void ClearExchanges();
    Counters GetCounters() const;

    // The model: settings as written by 01 to 06, and the measurements of this moment.
    FeederSettings Settings(int feeder) const;
    void SetSettings(int feeder, const FeederSettings& settings);
    FeederMeasurements Measure(int feeder) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Time one byte takes on the line at a baud rate, 10 bits at 8N1; 0 for baud 0.
std::chrono::nanoseconds ByteTime(int baud);

}  // namespace zorsim

#endif
