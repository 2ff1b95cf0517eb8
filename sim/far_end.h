// The far end of a pseudo-terminal played by a test or benchmark that misbehaves in time,
// as no controller model does: it answers every request with a reply that trickles and
// never ends, or it takes nothing at all. POSIX only: elsewhere Ready() is false.
#ifndef ZORSIM_FAR_END_H
#define ZORSIM_FAR_END_H

#include <atomic>
#include <string>
#include <thread>

namespace zorsim {

#if !defined(_WIN32)
// Writes into a non-blocking descriptor of a terminal's driver side until no write, of any
// size, finds room: its far end then takes nothing more. False when it did not fill.
bool FillLine(int fd);
#endif

class FarEnd {
  public:
    FarEnd();
    ~FarEnd();
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }
    // The port name for the driver ("pts/7"), short enough for its name field.
    const std::string& Name() const { return name_; }

    // To every request: STX, then a byte every `gapMs`, never an ETX; it starts over when
    // the next request comes. Until StopTrickle, or at most 10 minutes.
    void StartTrickle(int gapMs);
    void StopTrickle();
    // Requests seen by the trickle so far.
    int Requests() const { return requests_.load(); }

    // Takes nothing: fills the line from the driver's side until no write, of any size,
    // finds room. False when it did not fill.
    bool Fill();
    // Takes what the line holds, until it is quiet for 100 ms.
    void Drain();

  private:
    // Waits up to `ms` for a request and reads it whole (its bytes come together).
    bool Asked(int ms);

    int master_ = -1;
    // The driver's side, opened before the driver opens it for exclusive use.
    int filler_ = -1;
    std::string name_;
    bool ready_ = false;
    std::string why_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread trickle_;
};

}  // namespace zorsim

#endif
