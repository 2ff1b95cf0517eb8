// The fault soak: the real driver polls all 88 tags through ZorMain (reads of the
// readable codes, writes of the settings 01 to 06, the reset 07) while the simulator puts
// faults on its replies, and every call is checked against what the simulator did.
//
// What counts, per call:
//   wrong value      a read returned 0, but the value it stored is not the value of any
//                    reply the simulator made to this call's requests (the value text of
//                    the reply, converted as the driver converts it: "%f" into a float,
//                    "%u" into 32 bits of which the low 16 are kept);
//   false acceptance a write or the reset returned 0, but the simulator had not applied
//                    this call's request when the call returned (exchange log; for
//                    settings the model's value is checked too);
//   max call         the longest read or write, against the driver's bound on a call
//                    (CallBoundMs) at the line given to Init and T.
// A corruption of one byte of a reply is detected when it never leads to a wrong value
// or a false acceptance: rejected (result 1 or another attempt), or harmless (the value
// came through intact, or an acceptance's checksum byte, which a write does not judge).
#ifndef ZORSOAK_SOAK_H
#define ZORSOAK_SOAK_H

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "driverhost/session.h"
#include "sim/simulator.h"

namespace zorsoak {

struct Options {
    uint64_t seed = 1;
    int transactions = 200;  // per phase
    int32_t timeoutUnits = 10;
    int baud = 115200;  // the simulator's pacing
    std::chrono::milliseconds lateDelay{1500};
    std::chrono::milliseconds vanishFor{200};
};

struct Phase {
    std::string name;
    std::array<double, zorsim::kFaultKinds> probability{};
    bool corruptMayEndFrame = true;
};

// One phase per fault kind with that kind alone at probability p per reply, a phase
// without faults, corrupt-byte once more with the corruptions a checksum can catch
// ("frame kept"), and every kind at once, each at p / 11.
std::vector<Phase> StandardPhases(double p);

struct Totals {
    uint64_t transactions = 0;
    uint64_t reads = 0;
    uint64_t writes = 0;  // writes and resets
    uint64_t faults = 0;  // replies the simulator faulted
    std::array<uint64_t, 3> results{};
    uint64_t otherResults = 0;
    uint64_t wrongValues = 0;
    uint64_t staleValues = 0;    // of them: the value of a reply to an earlier request
    uint64_t nothingStored = 0;  // of them: the ValueArea kept what the host had put there
    uint64_t endedEarly = 0;     // of them: a corrupted byte became ETX or 00 and ended the
                                 // frame where a shorter text passes its checksum
    uint64_t falseAcceptances = 0;
    uint64_t appliedLater = 0;      // of them: applied after the call had returned
    uint64_t appliedButFailed = 0;  // writes that returned 1 or 2 although applied
    uint64_t reopens = 0;           // ClosePort and Init after a result 2
    double maxCall = 0;             // seconds
    double seconds = 0;             // the whole phase
    // Corrupted replies by the byte changed (STX, text, checksum, ETX) and by outcome:
    // rejected (another attempt followed, or the call failed), accepted with the true
    // value or as an applied write, accepted wrongly (undetected).
    std::array<std::array<uint64_t, 3>, 4> corruptions{};
    void Add(const Totals& other);
};

struct PhaseResult {
    std::string name;
    Totals totals;
    std::vector<std::string> incidents;  // the first wrong values and false acceptances
};

// The line the soak gives Init: 9600 baud 8N1 (the simulator paces at options.baud).
LineParams DriverLine();
// The driver's bound on one call (CallBoundMs) at DriverLine() and T, in seconds.
double CallBound(const Options& options);

// One connection and its simulator: polls the tags in turn and keeps a record of every
// call; Check waits for the simulator to settle and judges the records against its log.
class Poller {
  public:
    Poller(const zordriverhost::Driver& driver, const std::vector<zordriverhost::Tag>& tags,
           zorsim::Simulator& sim, const Options& options, uint64_t seed);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    bool Open(std::string* error);
    // One transaction on the next tag; after a result 2 the port is opened again.
    void Step();
    // ClosePort and Init, waiting for the device when it has gone away; Init's result.
    int32_t Reopen();
    // Closes the port and checks every call. Call once, after the last Step.
    PhaseResult Check(const std::string& name);

  private:
    struct Record;
    const zordriverhost::Driver& driver_;
    const std::vector<zordriverhost::Tag>& tags_;
    zorsim::Simulator& sim_;
    Options options_;
    zordriverhost::Session conn_;
    zorsim::Random random_;
    std::vector<Record> records_;
    size_t next_ = 0;
    uint64_t reopens_ = 0;
    std::array<double, 6 * 4> lastWritten_{};
};

// Parses the 88 tags through the driver.
bool ParseAllTags(const zordriverhost::Driver& driver, std::vector<zordriverhost::Tag>* tags,
                  std::string* error);

// Runs one phase on a fresh simulator and connection.
bool RunPhase(const zordriverhost::Driver& driver, const std::vector<zordriverhost::Tag>& tags,
              const Options& options, const Phase& phase, uint64_t seed, PhaseResult* result,
              std::string* error);

// The markdown table of the phases, with a total row.
std::string Table(const std::vector<PhaseResult>& results, const Options& options);
// The corrupted replies of the phases that had any, by byte changed and outcome.
std::string CorruptionTable(const std::vector<PhaseResult>& results);

}  // namespace zorsoak

#endif
