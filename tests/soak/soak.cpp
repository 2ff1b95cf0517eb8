/*
 * Drives a feeder-controller driver against a simulated controller that injects faults, then
 * judges each call by the simulator's own log. RunPhase starts a simulator, lets a Poller take its
 * steps and calls Check once the polling is over. Step times one read or write and stores a
 * Record; Check pairs the records with the logged exchanges by time and tag address, and sorts the
 * outcomes into Totals. The judgement rests on both sides using the same steady clock and on the
 * log still holding the whole run. Table and CorruptionTable turn the finished results into
 * Markdown.
 */
#include "tests/soak/soak.h"
#include "bench/report_text.h"
#include "driverhost/value.h"
#include "tags/address.h"
#include "transactions/transactions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zorsoak {

namespace {

using Clock = std::chrono::steady_clock;
using zorsim::Exchange;
using zorsim::Fault;

using zorbench::Fixed;
using zorbench::Seconds;

// Bytes the host leaves in a ValueArea before a read, so that a read that stores nothing
// shows.
constexpr uint8_t kSentinel = 0xA5;

// The value of a read reply's text as the driver converts it into the ValueArea.
bool ConvertLikeTheDriver(const std::string& text, uint32_t dataType, ValueArea* out) {
    // The scan stops at the first character that is no digit, and the result is cut to 16 bits:
    // "70000" becomes 70000 - 65536 = 4464. When nothing can be scanned, out is left as it was.
    if (dataType == ZOR_TYPE_UNSIGNED16) {
        unsigned value = 0;
        if (std::sscanf(text.c_str(), "%u", &value) != 1) {
            return false;
        }
        *out = zordriverhost::Unsigned16Value(static_cast<uint16_t>(value));
        return true;
    }
    float value = 0;
    if (std::sscanf(text.c_str(), "%f", &value) != 1) {
        return false;
    }
    *out = zordriverhost::FloatValue(value);
    return true;
}

// Compares only the bytes that belong to the type, because the rest of the area differs by design:
// Step fills a read's area with the sentinel, while Check converts into a zeroed one. The
// comparison is of bits, so 0.0 and -0.0 count as different and a NaN can equal itself.
bool SameValue(const ValueArea& a, const ValueArea& b, uint32_t dataType) {
    const zordriverhost::ValueBytes at = zordriverhost::BytesOf(dataType);
    return std::memcmp(a.bytes + at.offset, b.bytes + at.offset, at.size) == 0;
}

std::string ValueText(const ValueArea& v, uint32_t dataType) {
    if (dataType == ZOR_TYPE_UNSIGNED16) {
        return std::to_string(zordriverhost::AsUnsigned16(v));
    }
    // Nine significant digits tell any two different floats apart, so two values that failed
    // SameValue do not print alike in an incident.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(zordriverhost::AsFloat(v)));
    return buf;
}

// True when every byte of the type's slot still holds the sentinel. A genuine unsigned 42405
// (0xA5A5) looks the same, which is why Check asks this only after no reply of the call has
// matched.
bool Unchanged(const ValueArea& v, uint32_t dataType) {
    const zordriverhost::ValueBytes at = zordriverhost::BytesOf(dataType);
    for (size_t i = at.offset; i < at.offset + at.size; ++i) {
        if (v.bytes[i] != kSentinel) {
            return false;
        }
    }
    return true;
}

// A corrupt-byte fault whose changed byte is one that ends the driver's frame.
bool CorruptionEndsFrame(const Exchange& x) {
    if (x.fault != Fault::kCorruptByte || x.sent.size() != x.reply.size()) {
        return false;
    }
    // The last byte is left out: it ends the frame anyway, so a change there cannot end it early.
    // The first byte that differs decides the answer.
    for (size_t i = 0; i + 1 < x.sent.size(); ++i) {
        if (x.sent[i] != x.reply[i]) {
            return x.sent[i] == '\x03' || x.sent[i] == '\0';
        }
    }
    return false;
}

// Where a corrupt-byte fault changed the reply: 0 the STX, 1 the text, 2 the checksum,
// 3 the ETX; -1 for any other reply.
int CorruptedPosition(const Exchange& x) {
    if (x.fault != Fault::kCorruptByte || x.sent.size() != x.reply.size() || x.reply.size() < 4) {
        return -1;
    }
    const size_t n = x.reply.size();
    for (size_t i = 0; i < n; ++i) {
        if (x.sent[i] != x.reply[i]) {
            // For a reply of 8 bytes, index 0 gives 0, indexes 1 to 5 give 1, index 6 gives 2 and
            // index 7 gives 3. The length check above keeps these positions from overlapping.
            return i == 0 ? 0 : i == n - 1 ? 3 : i == n - 2 ? 2 : 1;
        }
    }
    return -1;
}

// Judgement on one call: kNotAccepted when it returned anything but ZOR_OK, kTrue when the log
// bears out its success, kWrong when it reported success that the log or the model contradicts.
enum class Verdict { kNotAccepted, kTrue, kWrong };

// The setting that code 01 to 06 writes, as the model holds it.
double SettingOf(const zorsim::FeederSettings& s, int code) {
    switch (code) {
        case 1:
            return s.feedRateSetpoint;
        case 2:
            return s.highRefillLevel;
        case 3:
            return s.lowRefillLevel;
        case 4:
            return s.overfillShutdown;
        case 5:
            return s.underlevelShutdown;
        default:
            return s.learnFileNumber;
    }
}

}  // namespace

// Counts and seconds are summed, but maxCall takes the larger of the two, so a total still states
// the longest single call. A new counter in Totals has to be added here too, or the total row
// misses it.
void Totals::Add(const Totals& o) {
    transactions += o.transactions;
    reads += o.reads;
    writes += o.writes;
    faults += o.faults;
    for (size_t i = 0; i < results.size(); ++i) {
        results[i] += o.results[i];
    }
    otherResults += o.otherResults;
    wrongValues += o.wrongValues;
    staleValues += o.staleValues;
    nothingStored += o.nothingStored;
    endedEarly += o.endedEarly;
    falseAcceptances += o.falseAcceptances;
    appliedLater += o.appliedLater;
    appliedButFailed += o.appliedButFailed;
    reopens += o.reopens;
    maxCall = std::max(maxCall, o.maxCall);
    seconds += o.seconds;
    for (size_t i = 0; i < corruptions.size(); ++i) {
        for (size_t j = 0; j < corruptions[i].size(); ++j) {
            corruptions[i][j] += o.corruptions[i][j];
        }
    }
}

// Builds one phase without faults, one for each fault kind at probability p, one with corrupt
// bytes that may not end the frame, and one mixing all kinds. Index 0 is skipped throughout
// because it stands for no fault.
std::vector<Phase> StandardPhases(double p) {
    std::vector<Phase> phases;
    phases.push_back(Phase{"none", {}, true});
    for (size_t i = 1; i < zorsim::kFaultKinds; ++i) {
        Phase phase{zorsim::FaultName(static_cast<Fault>(i)), {}, true};
        phase.probability[i] = p;
        phases.push_back(phase);
    }
    Phase kept{"corrupt-byte, frame kept", {}, false};
    kept.probability[zorsim::FaultIndex(Fault::kCorruptByte)] = p;
    phases.push_back(kept);
    Phase all{"every kind at once", {}, true};
    for (size_t i = 1; i < zorsim::kFaultKinds; ++i) {
        // Sharing p among the kinds keeps the sum of the probabilities at p, so the mixed phase is
        // about as faulty as a single-kind one. With p = 0.1 and five kinds, each would get 0.02.
        all.probability[i] = p / static_cast<double>(zorsim::kFaultKinds - 1);
    }
    phases.push_back(all);
    return phases;
}

// Open, Reopen and CallBound all take their line settings from here, so the bound is worked out
// for the same line that Init is given. The simulator's own baud rate is set separately, through
// its options.
LineParams DriverLine() {
    return zordriverhost::Line8N1(9600);
}

double CallBound(const Options& o) {
    // One timeout unit is 10 ms, so 20 units give T = 200 ms. CallBoundMs answers in milliseconds
    // and the result is returned in seconds, the unit of Totals::maxCall.
    const auto t = static_cast<uint32_t>(o.timeoutUnits) * 10u;
    return static_cast<double>(zor::CallBoundMs(DriverLine(), t)) / 1000.0;
}

// The order of the tags is the order in which Step polls them. On a refused address the function
// stops at once, leaving in tags those parsed so far.
bool ParseAllTags(const zordriverhost::Driver& driver, std::vector<zordriverhost::Tag>* tags,
                  std::string* error) {
    tags->clear();
    // The 88 addresses, feeder by feeder, each feeder's operations in the table's order.
    for (char feeder = '1'; feeder <= '4'; ++feeder) {
        for (const zor::Operation& op : zor::kOperations) {
            const std::string address = std::string(1, feeder) + op.code;
            zordriverhost::Tag tag;
            if (!zordriverhost::ParseTag(driver, address.c_str(), &tag)) {
                *error = "the driver's Parse refuses " + address;
                return false;
            }
            tags->push_back(tag);
        }
    }
    return true;
}

// What Step keeps of one call for Check to judge later. The start and end times pick the call's
// exchanges out of the log, and tag is an index into tags_, so that list must not change between
// polling and checking.
struct Poller::Record {
    Clock::time_point start, end;
    size_t tag = 0;
    bool write = false;
    int32_t result = 0;
    ValueArea value{};    // read: as the driver left it; write: as written
    std::string request;  // write: the frame the controller must receive
    // Stays true for reads, commands and failed writes, which have no setting to compare; for
    // those writes the log alone decides.
    bool modelHeld = true;
};

Poller::Poller(const zordriverhost::Driver& driver, const std::vector<zordriverhost::Tag>& tags,
               zorsim::Simulator& sim, const Options& options, uint64_t seed)
    : driver_(driver), tags_(tags), sim_(sim), options_(options), conn_(driver), random_(seed) {
    records_.reserve(static_cast<size_t>(options.transactions));
}

Poller::~Poller() {
    if (conn_.area().port != 0) {
        conn_.ClosePort();
    }
}

bool Poller::Open(std::string* error) {
    const int32_t rc = conn_.Init(sim_.PortName(), DriverLine(), options_.timeoutUnits);
    if (rc != ZOR_OK) {
        *error = "Init of " + sim_.PortName() + " returned " + std::to_string(rc);
        return false;
    }
    return true;
}

// What a host does after a communication failure: close the port and open it again,
// waiting for the device to be back when it has gone away.
int32_t Poller::Reopen() {
    ++reopens_;
    conn_.ClosePort();
    int32_t rc = conn_.Init(sim_.PortName(), DriverLine(), options_.timeoutUnits);
    // Up to three further attempts follow the first, each after waiting at most 5 seconds for the
    // device. The code of the last attempt is returned, so a caller sees ZOR_OK as soon as one of
    // them succeeds.
    for (int tries = 0; rc != ZOR_OK && tries < 3; ++tries) {
        sim_.WaitPresent(true, std::chrono::seconds(5));
        rc = conn_.Init(sim_.PortName(), DriverLine(), options_.timeoutUnits);
    }
    return rc;
}

void Poller::Step() {
    // Goes round the tag list, starting again after the last one. The list must not be empty,
    // since the remainder of a division by zero is undefined.
    const size_t index = next_++ % tags_.size();
    const zordriverhost::Tag& tag = tags_[index];
    Record r;
    r.tag = index;
    if (tag.kind == ZOR_KIND_READ_ONLY) {
        // Filled before the clock starts, so that a read returning success without storing
        // anything is caught by Unchanged in Check.
        std::memset(r.value.bytes, kSentinel, sizeof r.value.bytes);
        r.start = Clock::now();
        r.result = conn_.SingleRead(tag, &r.value);
        r.end = Clock::now();
    } else {
        r.write = true;
        std::string text;
        const int code = tag.code();
        double expected = 0;
        if (tag.kind == ZOR_KIND_WRITE_FLOAT || tag.kind == ZOR_KIND_WRITE_UNSIGNED16) {
            // Six slots for each feeder, one per setting code: feeder 1 code 1 is slot 0, and
            // feeder 4 code 6 is slot 3 * 6 + 5 = 23.
            double& last = lastWritten_[static_cast<size_t>((tag.feeder() - 1) * 6 + code - 1)];
            // A value the setting does not hold yet, in a range that keeps the model sane.
            static const double kLow[] = {50, 60, 10, 91, 1};
            // Both tables are indexed by code - 1 and cover codes 1 to 5, the float settings. The
            // ranges are 50 to 500, 60 to 90, 10 to 40, 91 to 99 and 1 to 9, so the low refill
            // level stays below the high one, and that below the overfill shutdown.
            static const double kSpan[] = {450, 30, 30, 8, 8};
            char buf[32];
            // Draws again while the value equals the last one sent for this setting. Were it
            // repeated, the model could already hold it and a write that was never applied would
            // pass the modelHeld test.
            do {
                if (tag.kind == ZOR_KIND_WRITE_UNSIGNED16) {
                    const auto u = static_cast<uint16_t>(random_.Between(0, 65535));
                    r.value = zordriverhost::Unsigned16Value(u);
                    std::snprintf(buf, sizeof buf, "%05u", static_cast<unsigned>(u));
                    text = buf;
                } else {
                    const double v =
                        kLow[code - 1] +
                        random_.Between(0, static_cast<uint32_t>(kSpan[code - 1] * 1000)) / 1000.0;
                    const auto f = static_cast<float>(v);
                    r.value = zordriverhost::FloatValue(f);
                    // Pads to nine characters and then cuts to nine: 1.5 gives "01.500000", while
                    // 123.456 as a float prints as "123.456001" and is cut to "123.45600".
                    std::snprintf(buf, sizeof buf, "%09f", static_cast<double>(f));
                    text.assign(buf, 9);
                }
                // Taken from the text and not from r.value, because the cut can drop a digit and
                // the model is later compared for exact equality.
                expected = std::strtod(text.c_str(), nullptr);
            } while (expected == last);
            last = expected;
        }
        r.request = zorsim::WriteRequest(tag.address, text);
        r.start = Clock::now();
        r.result = conn_.SingleWrite(tag, r.value);
        r.end = Clock::now();
        if (r.result == ZOR_OK && tag.kind != ZOR_KIND_COMMAND) {
            // One client, requests answered in order: once this call's request is applied
            // nothing else can have changed the setting since.
            r.modelHeld = SettingOf(sim_.Settings(tag.feeder()), code) == expected;
        }
    }
    const int32_t result = r.result;
    records_.push_back(std::move(r));
    // The reopening falls outside the start and end times of the record, so it does not count
    // towards maxCall.
    if (result == ZOR_COMM_FAIL) {
        Reopen();
    }
}

// Closes the port, waits for the simulator to finish, then judges the records in the order they
// were made. It belongs after the last Step, since it ends the connection.
PhaseResult Poller::Check(const std::string& name) {
    conn_.ClosePort();
    // Requests queued behind a late reply are answered after the polling stopped: wait
    // until the simulator has gone quiet, so that the log holds everything it did.
    for (;;) {
        const uint64_t n = sim_.ExchangeCount();
        sim_.WaitForReplies(n, std::chrono::seconds(10));
        // The loop ends only when no further exchange arrives within the late delay plus 200 ms.
        // With 12 exchanges logged, a 13th in that time starts another round. The options'
        // lateDelay must therefore match the simulator's, as RunPhase arranges.
        if (!sim_.WaitForExchanges(n + 1, options_.lateDelay + std::chrono::milliseconds(200))) {
            break;
        }
    }
    const std::vector<Exchange> log = sim_.Exchanges();
    const zorsim::Counters counters = sim_.GetCounters();

    PhaseResult out;
    out.name = name;
    Totals& t = out.totals;
    for (size_t i = 1; i < zorsim::kFaultKinds; ++i) {
        t.faults += counters.faults[i];
    }
    t.reopens = reopens_;

    // Limits the incident texts to 20 for each Check. The counters are raised before this is
    // asked, so the totals stay complete.
    auto noting = [&out] { return out.incidents.size() < 20; };
    // The faults the simulator put on replies between two moments, for the incidents.
    auto faultsBetween = [&log](Clock::time_point from, Clock::time_point to) {
        std::string s;
        for (const Exchange& x : log) {
            if (!x.dropped && x.received >= from && x.received <= to && x.fault != Fault::kNone) {
                s += std::string(s.empty() ? "" : ",") + zorsim::FaultName(x.fault);
            }
        }
        return s.empty() ? std::string("none") : s;
    };

    size_t first = 0;  // the log's first exchange not before the current call
    for (size_t k = 0; k < records_.size(); ++k) {
        const Record& r = records_[k];
        const zordriverhost::Tag& tag = tags_[r.tag];
        ++t.transactions;
        ++(r.write ? t.writes : t.reads);
        // Only results 0 to 2 have a slot in the array; anything else, negative codes included,
        // goes to otherResults and so cannot index outside it.
        if (r.result >= 0 && r.result <= 2) {
            ++t.results[static_cast<size_t>(r.result)];
        } else {
            ++t.otherResults;
        }
        t.maxCall = std::max(t.maxCall, Seconds(r.end - r.start));
        // Moves forward only, which works because records and log are both in time order: an
        // exchange before this call's start is also before the start of every later call.
        while (first < log.size() && (log[first].dropped || log[first].received < r.start)) {
            ++first;
        }
        // This call's requests as the simulator received them.
        std::vector<const Exchange*> mine;
        // A call that retries has several exchanges here. The address test leaves out requests for
        // other tags that the simulator received within the same time.
        for (size_t i = first; i < log.size() && log[i].received <= r.end; ++i) {
            if (!log[i].dropped && log[i].tag == tag.address) {
                mine.push_back(&log[i]);
            }
        }
        // Reaches back to the start of the previous call, because a fault on that call's reply,
        // such as a late one, may be what upset this call.
        const Clock::time_point since = k > 0 ? records_[k - 1].start : r.start;
        // Run once, on the spot. Besides giving the verdict it raises the counters and notes the
        // incident, so it must not be evaluated a second time for the same record.
        const Verdict verdict = [&]() -> Verdict {
            if (!r.write) {
                if (r.result != ZOR_OK) {
                    return Verdict::kNotAccepted;
                }
                bool matched = false;
                std::string seen;
                for (const Exchange* x : mine) {
                    ValueArea v{};
                    if (x->kind == zorsim::RequestKind::kRead && !zorsim::LosesRequest(x->fault) &&
                        ConvertLikeTheDriver(x->valueText, tag.dataType, &v)) {
                        // A match with any reply of the call is enough, since the log does not say
                        // which attempt the driver accepted. If the replies were 12.5 and 12.7 and
                        // the read gave 12.7, the second one matches.
                        matched = matched || SameValue(v, r.value, tag.dataType);
                        seen += " " + x->valueText;
                    }
                }
                if (matched) {
                    return Verdict::kTrue;
                }
                ++t.wrongValues;
                std::string stale;
                // The causes are tried in order, and a wrong value is put under one of them at
                // most: frame ended early, nothing stored, then stale. One that fits none is
                // counted in wrongValues alone.
                bool early = false;
                for (const Exchange* x : mine) {
                    early = early || CorruptionEndsFrame(*x);
                }
                if (early) {
                    ++t.endedEarly;
                    stale = "a corrupted byte became ETX or 00 and ended the frame early";
                } else if (Unchanged(r.value, tag.dataType)) {
                    ++t.nothingStored;
                    stale = "nothing stored";
                } else {
                    // Looks for a reply to another tag, or to this tag before the call began, that
                    // carries the value returned. The search runs to the end of the log, so the
                    // latest such reply is the one named.
                    for (const Exchange& x : log) {
                        ValueArea v{};
                        if (x.kind == zorsim::RequestKind::kRead && x.received <= r.end &&
                            (x.tag != tag.address || x.received < r.start) &&
                            ConvertLikeTheDriver(x.valueText, tag.dataType, &v) &&
                            SameValue(v, r.value, tag.dataType)) {
                            stale = "the reply to " + x.tag + " #" + std::to_string(x.sequence);
                        }
                    }
                }
                if (!early && !stale.empty() && stale != "nothing stored") {
                    ++t.staleValues;
                }
                if (!noting()) {
                    return Verdict::kWrong;
                }
                out.incidents.push_back(
                    "read " + std::string(tag.address) + " returned 0 with " +
                    ValueText(r.value, tag.dataType) + " (" +
                    (stale.empty() ? std::string("no reply carried it") : stale) +
                    "); the simulator's replies to this call:" + (seen.empty() ? " none" : seen) +
                    "; faults since the previous call: " + faultsBetween(since, r.end));
                return Verdict::kWrong;
            }

            bool applied = false;
            for (const Exchange* x : mine) {
                // The whole request frame must match, so an applied write of another value to the
                // same address does not count.
                applied = applied || (x->applied && x->request == r.request);
            }
            if (r.result != ZOR_OK) {
                // The controller took the value but the call reported failure, as can happen when
                // the reply is spoilt. This is counted on its own and is not a false acceptance.
                t.appliedButFailed += applied ? 1 : 0;
                return Verdict::kNotAccepted;
            }
            // Both are needed: the log shows that the request was applied at some time, and
            // modelHeld that the setting had the value when the call returned.
            if (applied && r.modelHeld) {
                return Verdict::kTrue;
            }
            ++t.falseAcceptances;
            // Applied, but not yet when the call returned: the simulator times a request by
            // its last byte on the line and applies it a moment later, so a request timed
            // just before the return may still have been applied after it.
            bool later = false;
            for (const Exchange& x : log) {
                later = later || (x.applied && x.request == r.request && x.received >= r.start);
            }
            t.appliedLater += later ? 1 : 0;
            if (!noting()) {
                return Verdict::kWrong;
            }
            out.incidents.push_back(
                "write " + std::string(tag.address) + " returned 0 but was " +
                (later ? "applied only after the call returned" : "never applied") +
                "; faults since the previous call: " + faultsBetween(since, r.end));
            return Verdict::kWrong;
        }();
        // Each corrupted reply of this call: rejected when another attempt followed it or
        // the call failed; otherwise it is the reply the call accepted.
        for (size_t i = 0; i < mine.size(); ++i) {
            const Exchange& x = *mine[i];
            const int where = CorruptedPosition(x);
            if (where < 0) {
                continue;
            }
            const bool last = i + 1 == mine.size();
            // The index is 0 for rejected, 1 for accepted and true, 2 for accepted and wrong, the
            // column order of CorruptionTable. If a call has three exchanges, the first two with a
            // corrupted text byte, corruptions[1][0] rises by 2.
            const size_t outcome = !last || verdict == Verdict::kNotAccepted ? 0
                                   : verdict == Verdict::kTrue               ? 1
                                                                             : 2;
            ++t.corruptions[static_cast<size_t>(where)][outcome];
        }
    }
    return out;
}

bool RunPhase(const zordriverhost::Driver& driver, const std::vector<zordriverhost::Tag>& tags,
              const Options& options, const Phase& phase, uint64_t seed, PhaseResult* result,
              std::string* error) {
    zorsim::Options o;
    o.baud = options.baud;
    o.seed = seed;
    o.faultProbability = phase.probability;
    o.faultSettings.lateDelay = options.lateDelay;
    o.faultSettings.corruptMayEndFrame = phase.corruptMayEndFrame;
    o.vanishFor = options.vanishFor;
    // Check needs every exchange of the run, and a call can take several attempts, so the log has
    // room for six per transaction and never less than 100000. At 20000 transactions that is
    // 120000.
    o.logCapacity = std::max<size_t>(100000, static_cast<size_t>(options.transactions) * 6);
    zorsim::Simulator sim(o);
    if (!sim.Start(error)) {
        return false;
    }
    // Declared after the simulator and therefore destroyed before it, so the poller can still
    // close its port while the simulator it refers to exists. The changed seed keeps its random
    // values from starting at the simulator's own seed.
    Poller poller(driver, tags, sim, options, seed ^ 0x50AC);
    if (!poller.Open(error)) {
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < options.transactions; ++i) {
        poller.Step();
    }
    *result = poller.Check(phase.name);
    // Set after Check, whose result replaces the whole of *result. The time therefore includes the
    // wait for the simulator to go quiet, but not the opening of the port.
    result->totals.seconds = Seconds(std::chrono::steady_clock::now() - start);
    return true;
}

// Gives one row per phase, a total row, and the bound against which the longest call can be read.
// Calls counted in otherResults have no column, so the three result columns can add up to less
// than the transactions.
std::string Table(const std::vector<PhaseResult>& results, const Options& options) {
    std::string s;
    s += "| faults | transactions | faults injected | result 0 | result 1 | result 2 | "
         "wrong values accepted | false acceptances | max call ms | reopens | seconds |\n";
    s += "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    Totals all;
    auto row = [&s](const std::string& name, const Totals& t) {
        s += "| " + name + " | " + std::to_string(t.transactions) + " | " +
             std::to_string(t.faults) + " | " + std::to_string(t.results[0]) + " | " +
             std::to_string(t.results[1]) + " | " + std::to_string(t.results[2]) + " | " +
             std::to_string(t.wrongValues) + " | " + std::to_string(t.falseAcceptances) + " | " +
             Fixed(t.maxCall * 1e3, 1) + " | " + std::to_string(t.reopens) + " | " +
             Fixed(t.seconds, 1) + " |\n";
    };
    for (const PhaseResult& r : results) {
        row(r.name, r.totals);
        all.Add(r.totals);
    }
    row("**total**", all);
    s += "\nBound on one call, the driver's 5 x (450 ms drain + write bound (L15 + T) + first "
         "byte (T + L15) + rest of the reply (2 T + L29) + 50 ms), L15 and L29 the line time "
         "of 15 and 29 bytes at the 9600 baud given to Init, with T = " +
         std::to_string(options.timeoutUnits * 10) + " ms: " + Fixed(CallBound(options) * 1e3, 1) +
         " ms.\n";
    return s;
}

// Gives one row for each phase and byte position at which a reply was corrupted, leaving out the
// rest. The names in kWhere follow the numbers returned by CorruptedPosition, so the two must
// change together.
std::string CorruptionTable(const std::vector<PhaseResult>& results) {
    static const char* const kWhere[] = {"STX", "text", "checksum", "ETX"};
    std::string s;
    s += "| faults | byte changed | corrupted replies | rejected | accepted, true | "
         "accepted, wrong |\n";
    s += "|---|---|---:|---:|---:|---:|\n";
    for (const PhaseResult& r : results) {
        for (size_t where = 0; where < 4; ++where) {
            const auto& c = r.totals.corruptions[where];
            const uint64_t n = c[0] + c[1] + c[2];
            if (n == 0) {
                continue;
            }
            s += "| " + r.name + " | " + kWhere[where] + " | " + std::to_string(n) + " | " +
                 std::to_string(c[0]) + " | " + std::to_string(c[1]) + " | " +
                 std::to_string(c[2]) + " |\n";
        }
    }
    return s;
}

}  // namespace zorsoak
