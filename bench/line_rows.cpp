// The paced and the unpaced line: back-to-back reads and writes on one port.
#include "bench/sections.h"

#include <array>

#include "bench/report_text.h"
#include "driverhost/value.h"

namespace zorbench {
namespace {

// Line time of the exchanges logged since the last ClearExchanges: request and reply
// bytes at 10 bits each.
double LineTimePerExchange(const zorsim::Simulator& sim, int baud) {
    // Gives the simulator up to 5 s to finish the replies to the exchanges counted so far, so that
    // the log copied next holds their sent bytes.
    sim.WaitForReplies(sim.ExchangeCount(), std::chrono::seconds(5));
    const std::vector<zorsim::Exchange> log = sim.Exchanges();
    // Zero tells the caller that no line time is known; PacedRows then reports a limit rate and a
    // ratio of 0.
    if (log.empty() || baud <= 0) {
        return 0;
    }
    uint64_t bytes = 0;
    for (const zorsim::Exchange& x : log) {
        bytes += x.request.size() + x.sent.size();
    }
    // Seconds per exchange: one of 8 request and 9 reply bytes at 9600 baud takes 17 * 10 / 9600 =
    // 17.7 ms.
    return static_cast<double>(bytes) * 10.0 / baud / static_cast<double>(log.size());
}

// Where the time beyond the line goes, per transaction, from the calls and the exchanges
// the simulator logged for them (one each, in order): until the simulator had the request
// in hand, the lateness of the reply's last byte against its schedule, and from that
// byte's write to the call's return.
struct Breakdown {
    // Stays false when the calls could not be matched to the exchanges; PacedRows then leaves out
    // the breakdown row.
    bool valid = false;
    // In seconds: sums while Split walks the calls, means per transaction once it divides by their
    // number.
    double toSimulator = 0, simulatorLate = 0, fromSimulator = 0;
};

// Pairs call i with exchange i. When the counts differ, for instance because one call took two
// exchanges, the pairs would be shifted, so the result is returned as not valid. For a matched
// pair the three parts add up to the call's duration less the line time of its request and reply.
Breakdown Split(const std::vector<Call>& calls, const zorsim::Simulator& sim, int baud) {
    Breakdown b;
    const std::vector<zorsim::Exchange> log = sim.Exchanges();
    if (log.size() != calls.size() || calls.empty() || baud <= 0) {
        return b;
    }
    const auto byte = zorsim::ByteTime(baud);
    for (size_t i = 0; i < calls.size(); ++i) {
        const zorsim::Exchange& x = log[i];
        const auto requestLine = byte * static_cast<int64_t>(x.request.size());
        const auto replyLine = byte * static_cast<int64_t>(x.sent.size());
        // Taking the request's line time off its arrival leaves the delay before the bytes went
        // out. With 8 bytes at 9600 baud (8.33 ms) received 8.50 ms after the call began, this
        // part is 0.17 ms.
        b.toSimulator += Seconds((x.received - requestLine) - calls[i].start);
        b.simulatorLate += Seconds(x.finished - (x.received + replyLine));
        b.fromSimulator += Seconds(calls[i].end - x.finished);
    }
    const double n = static_cast<double>(calls.size());
    b.toSimulator /= n;
    b.simulatorLate /= n;
    b.fromSimulator /= n;
    b.valid = true;
    return b;
}

// The two transactions the rows measure on one line: a read of the read tag, and a
// write whose setpoint alternates, so that every write carries a new value.
struct ReadWrite {
    // Both transactions keep references to line and tags, which must outlive this object.
    ReadWrite(Line& line, const Tags& tags)
        : read([this, &line, &tags] { return line.conn->SingleRead(tags.read, &value); }),
          write([this, &line, &tags] {
              // The setpoint starts at 100, so the first write carries 101.25, the next 100, and
              // so on.
              setpoint = setpoint == 100.0f ? 101.25f : 100.0f;
              return line.conn->SingleWrite(tags.writeFloat, zordriverhost::FloatValue(setpoint));
          }) {}
    // The lambdas hold this object's address; a copy's transactions would still change the value
    // and setpoint of the original.
    ReadWrite(const ReadWrite&) = delete;
    ReadWrite& operator=(const ReadWrite&) = delete;

    // Pairs of both, before anything is measured.
    void WarmUp(int pairs) const {
        for (int i = 0; i < pairs; ++i) {
            read();
            write();
        }
    }

    struct Row {
        const char* name;
        const Transaction* tx;
    };
    // The rows point at the members read and write, so they may be used only while this object
    // lives.
    std::array<Row, 2> Rows() const { return {Row{"read 152", &read}, Row{"write 101", &write}}; }

    // Mutable because the callers declare the object const while its transactions change these two
    // fields.
    mutable ValueArea value{};
    mutable float setpoint = 100.0f;
    const Transaction read;
    const Transaction write;
};

}  // namespace

// Opens a fresh line for each baud rate and compares the rate reached with the rate at which the
// bytes alone would fill the line. Only a line that cannot be opened ends the run with false; a
// missed target is put in the row's verdict and the remaining rows still run.
bool PacedRows(const zordriverhost::Driver& driver, const Tags& tags, const Settings& s,
               Report& report, std::string* error) {
    for (int baud : {2400, 9600, 115200}) {
        Line line;
        if (!OpenLine(driver, baud, true, 100, &line, error)) {
            return false;
        }
        // The fastest line has the lower target: the fixed cost of a transaction weighs more when
        // the bytes themselves take less time.
        const double target = baud >= 115200 ? 0.90 : 0.98;
        const ReadWrite rw(line, tags);
        rw.WarmUp(3);
        for (const ReadWrite::Row& row : rw.Rows()) {
            Progress(std::to_string(baud) + " baud, " + row.name);
            // Drops the warm-up's and the previous row's exchanges, so that the log matches the
            // calls collected below one for one, as Split requires.
            line.sim->ClearExchanges();
            std::vector<Call> calls;
            Run r = Measure(*row.tx, s.seconds, 20, 0, &calls);
            r.lineTime = LineTimePerExchange(*line.sim, baud);
            const Breakdown b = Split(calls, *line.sim, baud);
            if (b.valid) {
                // Times in microseconds: first the mean latency beyond the line time, then its
                // three parts, and last what remains of the first figure after the floor's round
                // trip and late wake-up are taken off.
                report.breakdown.push_back("| " + std::to_string(baud) + " | " + row.name + " | " +
                                           Fixed((r.meanLatency - r.lineTime) * 1e6, 1) + " | " +
                                           Fixed(b.toSimulator * 1e6, 1) + " | " +
                                           Fixed(b.simulatorLate * 1e6, 1) + " | " +
                                           Fixed(b.fromSimulator * 1e6, 1) + " | " +
                                           Fixed((r.meanLatency - r.lineTime -
                                                  report.floor.roundTrip - report.floor.wakeLate) *
                                                     1e6,
                                                 1) +
                                           " |");
            }
            const double limitRate = r.lineTime > 0 ? 1.0 / r.lineTime : 0;
            // A line time of 17.7 ms allows 56.5 transactions/s; 55.9 measured gives a ratio of
            // 0.99, which meets 0.98. The verdict also needs every transaction to have succeeded.
            const double ratio = limitRate > 0 ? r.rate() / limitRate : 0;
            report.paced.push_back(
                "| " + std::to_string(baud) + " | " + row.name + " | " + std::to_string(r.count) +
                " | " + std::to_string(r.notOk) + " | " + Fixed(r.rate(), 1) + " | " +
                Fixed(r.meanLatency * 1e3, 3) + " | " + Fixed(r.maxLatency * 1e3, 3) + " | " +
                Fixed(r.lineTime * 1e3, 3) + " | " + Fixed(limitRate, 1) + " | " + Fixed(ratio, 4) +
                " | >= " + Fixed(target, 2) + " " +
                Verdict(ratio >= target && r.notOk == 0, report) + " |");
            AllocationRow(std::string(row.name) + ", paced " + std::to_string(baud), r, report);
        }
    }
    return true;
}

bool UnpacedRows(const zordriverhost::Driver& driver, const Tags& tags, const Settings& s,
                 Report& report, std::string* error) {
    Line line;
    // Baud 0 with pacing off: there is no line time to compare with, so these rows give costs per
    // transaction and carry no target.
    if (!OpenLine(driver, 0, false, 100, &line, error)) {
        return false;
    }
    const ReadWrite rw(line, tags);
    rw.WarmUp(100);
    for (const ReadWrite::Row& row : rw.Rows()) {
        Progress(std::string("unpaced, ") + row.name);
        const Run r = Measure(*row.tx, s.seconds, 100);
        // The test on count keeps a run without transactions from dividing by zero.
        const double cpuPer = r.count ? r.cpu / static_cast<double>(r.count) : 0;
        report.unpaced.push_back("| " + std::string(row.name) + " | " + std::to_string(r.count) +
                                 " | " + std::to_string(r.notOk) + " | " + Fixed(r.rate(), 0) +
                                 " | " + Fixed(r.meanLatency * 1e6, 1) + " | " +
                                 Fixed(r.maxLatency * 1e6, 1) + " | " + Fixed(cpuPer * 1e6, 1) +
                                 " | " + Fixed(r.count ? r.elapsed / r.count * 1e6 : 0, 1) + " |");
        AllocationRow(std::string(row.name) + ", unpaced", r, report);
    }
    return true;
}

}  // namespace zorbench
