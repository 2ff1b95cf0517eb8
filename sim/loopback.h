// A loopback plug made of a process: every byte that arrives on the line goes straight
// back out on it, as a plug wiring TX to RX does. On demand it loses or changes every Nth
// byte, so that the tests of a loopback check see what a bad cable or adapter does.
//
//   zorsim::LoopbackOptions o;     // a new pseudo-terminal with a link, as the simulator's
//   o.flipEvery = 100;             // every 100th byte goes back with its lowest bit changed
//   zorsim::Loopback plug(o);
//   if (!plug.Start(&error)) ...
//   open plug.PortName() at any settings; everything written comes back
#ifndef ZORSIM_LOOPBACK_H
#define ZORSIM_LOOPBACK_H

#include <cstdint>
#include <memory>
#include <string>

namespace zorsim {

struct LoopbackOptions {
    // A serial device to echo on ("/dev/ttyUSB1"; Win32: "COM3"). Empty: a new
    // pseudo-terminal (POSIX only), with a link unless `link` is false.
    std::string device;
    bool link = true;
    std::string linkName;
    int baud = 9600;  // set on the device; a pseudo-terminal only reports it
    // Every Nth byte received (counting from the plug's start) is not sent back; 0: none.
    uint64_t dropEvery = 0;
    // Every Nth byte received goes back with its lowest bit inverted; 0: none. A byte
    // that is dropped is not also changed.
    uint64_t flipEvery = 0;
};

struct LoopbackCounters {
    uint64_t received = 0;
    uint64_t dropped = 0;
    uint64_t flipped = 0;
};

class Loopback {
  public:
    explicit Loopback(LoopbackOptions options);
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    // Opens the line and starts echoing; false with *error when the line cannot be opened.
    bool Start(std::string* error = nullptr);
    // Stops, closes the line and removes the link. Also done by the destructor.
    void Stop();

    std::string PortName() const;    // the name to give the driver
    std::string DevicePath() const;  // the device under it
    LoopbackCounters Counters() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorsim

#endif
