// The simulated feeder controller: four feeders whose settings the requests write and
// read back, and whose measurements evolve with the model's clock in fixed steps, so
// that a given seed and a given sequence of clock readings always give the same answers.
#ifndef ZORSIM_CONTROLLER_H
#define ZORSIM_CONTROLLER_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "sim/frames.h"
#include "sim/random.h"

namespace zorsim {

inline constexpr int kFeeders = 4;

// Time of the model, counted from its clock's own origin.
using ModelTime = std::chrono::nanoseconds;

class ModelClock {
  public:
    virtual ~ModelClock() = default;
    virtual ModelTime Now() const = 0;
};

// Real time, from the clock's creation, optionally sped up (speed 60: a minute a second).
class SteadyModelClock : public ModelClock {
  public:
    explicit SteadyModelClock(double speed = 1.0);
    ModelTime Now() const override;

  private:
    std::chrono::steady_clock::time_point origin_;
    double speed_;
};

// A clock that moves only when told; safe to move from a test thread while the
// simulator's thread reads it.
class ManualClock : public ModelClock {
  public:
    ModelTime Now() const override { return ModelTime(now_.load()); }
    void Set(ModelTime t) { now_.store(t.count()); }
    void Advance(ModelTime dt) { now_.fetch_add(dt.count()); }

  private:
    std::atomic<int64_t> now_{0};
};

// What codes 01 to 06 write and 81 to 86 read back. Levels in kg, rates in kg/h.
struct FeederSettings {
    double feedRateSetpoint = 0;
    double highRefillLevel = 0;
    double lowRefillLevel = 0;
    double overfillShutdown = 0;
    double underlevelShutdown = 0;
    uint16_t learnFileNumber = 0;
};

// Bits of the output status word (code 55).
enum StatusBits : uint16_t {
    kStatusRunning = 0x0001,       // feeding
    kStatusRefilling = 0x0002,     // refill valve open
    kStatusAtLowRefill = 0x0004,   // level at or below the low refill level
    kStatusAtHighRefill = 0x0008,  // level at or above the high refill level
    kStatusOverfill = 0x0010,      // level at or above the overfill shutdown: refill blocked
    kStatusUnderlevel = 0x0020,    // level at or below the underlevel shutdown: feeder stopped
};

// What codes 51 to 59 read.
struct FeederMeasurements {
    double feedRate = 0;         // 51, kg/h, the latest sample
    double hopperLevel = 0;      // 52, kg
    double amountFed = 0;        // 53, kg since the last reset (07)
    double controlOutput = 0;    // 54, percent of the drive's range
    uint16_t outputStatus = 0;   // 55, StatusBits
    double averageFeedRate = 0;  // 56, kg/h: amount fed over running time since the reset
    double meanFeedRate = 0;     // 57, kg/h: mean of the last minute's samples
    double twoStd = 0;           // 58, kg/h: twice the standard deviation of the last minute
    double sigma = 0;            // 59, kg/h: the standard deviation of the last minute
};

enum class RequestKind { kRead, kWrite, kCommand, kBad };

const char* RequestKindName(RequestKind kind);

// The controller's answer to one request frame.
struct Answer {
    Bytes reply;  // the reply frame
    RequestKind kind = RequestKind::kBad;
    std::string tag;        // the three address characters, when the frame has them
    std::string valueText;  // a read: the text of the reply; a write: the text received
    std::string problem;    // why the request got "!"; empty otherwise
    bool applied = false;   // a write or command changed the model
};

// Defaults of feeder 1 to 4 (different per feeder so that mixed-up tags show).
FeederSettings DefaultSettings(int feeder);

class Controller {
  public:
    // One step of the model: measurements change only at whole steps.
    static constexpr ModelTime kStep = std::chrono::milliseconds(100);
    static constexpr double kHopperCapacity = 100.0;  // kg
    static constexpr double kRefillRate = 1.0;        // kg/s while refilling
    static constexpr double kDriveRange = 1000.0;     // kg/h at 100 % control output
    static constexpr size_t kWindow = 600;            // samples in a minute of steps

    explicit Controller(uint64_t seed = 1);

    // Judges one request frame, STX through ETX, received at model time now, and
    // answers it: ACK for writes and commands, the value for reads, "!" otherwise.
    // With apply false the request is judged but changes nothing (a lost request).
    Answer Handle(const Bytes& request, ModelTime now, bool apply = true);

    // feeder 1 to 4; any other number reads zeros and writes nothing.
    FeederSettings Settings(int feeder) const;
    void SetSettings(int feeder, const FeederSettings& settings);
    FeederMeasurements Measure(int feeder, ModelTime now);

    // Runs the model's steps up to now. The first call fixes the model's origin, with a
    // minute of running behind it.
    void AdvanceTo(ModelTime now);

  private:
    struct Feeder {
        FeederSettings settings;
        double level = 0;
        double total = 0;
        double runSeconds = 0;
        double rate = 0;
        double output = 0;
        bool refilling = false;
        std::array<double, kWindow> window{};
        size_t samples = 0;  // valid entries of window
        size_t next = 0;     // where the next sample goes
    };

    void Step(Feeder& f);
    FeederMeasurements MeasureFeeder(const Feeder& f) const;
    std::string ReadText(const Feeder& f, int code) const;
    static bool ApplyWrite(FeederSettings& s, int code, const std::string& text,
                           std::string* problem);

    std::array<Feeder, kFeeders> feeders_;
    Random random_;
    bool started_ = false;
    ModelTime modelTime_{0};
};

}  // namespace zorsim

#endif
