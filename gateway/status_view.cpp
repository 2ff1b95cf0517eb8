/*
 * Gathers the gateway's state into a plain StatusSnapshot and turns that into text. TakeStatus is
 * the one place that touches the cache and the live counters; StatusJsonLine and StatusScreen work
 * from the snapshot alone, so one snapshot can feed either and give the same figures. An empty
 * listen text and a false mqtt flag, both set in TakeStatus, tell the two renderers which server's
 * part to leave out. The small helpers format numbers and lists of non-zero counts for the screen.
 */
#include "gateway/status_view.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "outcomes/failure_kind.h"

namespace zorgateway {
namespace {

using Json = nlohmann::ordered_json;

std::string Count(uint64_t n) {
    return std::to_string(n);
}

// Rounds as printf does, so 12.34 with one decimal gives "12.3"; text beyond 31 characters is cut.
std::string Fixed(double v, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// "3 d 04:05:06", "04:05:06".
std::string Duration(int64_t us) {
    // Part seconds are dropped. For example 273906000000 µs is 273906 s: 3 days take 259200, and
    // the 14706 left give 04:05:06. Under a day the day part is left out.
    const int64_t s = us / 1000000;
    char text[48];
    const int64_t days = s / 86400;
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600 % 24),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return days > 0 ? std::to_string(days) + " d " + text : text;
}

// A width of zero or less means no limit. The width is counted in bytes.
std::string Fit(std::string row, int columns) {
    if (columns > 0 && row.size() > static_cast<size_t>(columns)) {
        row.resize(static_cast<size_t>(columns));
    }
    return row;
}

// "name n, name n", of the non-zero entries only; "none" when all are zero.
template <size_t N, typename Namer>
std::string NonZero(const std::array<uint64_t, N>& counts, Namer name) {
    // The array index is itself the code passed to name, which has to return a std::string for the
    // joining to compile.
    std::string s;
    for (size_t i = 0; i < N; ++i) {
        if (counts[i] != 0) {
            s += (s.empty() ? "" : ", ") + name(static_cast<int>(i)) + " " + Count(counts[i]);
        }
    }
    return s.empty() ? "none" : s;
}

}  // namespace

// Its int parameter and std::string result let NonZero take it directly. A code without a name
// keeps its number, so 43 gives "function 43".
std::string FunctionName(int code) {
    switch (code) {
        case 1:
            return "read coils";
        case 2:
            return "read discrete inputs";
        case 3:
            return "read holding registers";
        case 4:
            return "read input registers";
        case 5:
            return "write coil";
        case 6:
            return "write register";
        case 15:
            return "write coils";
        case 16:
            return "write registers";
        default:
            return "function " + std::to_string(code);
    }
}

// Takes the plain number: 11 is the code that ExceptionsText writes as 0B.
std::string ExceptionName(int code) {
    switch (code) {
        case 1:
            return "illegal function";
        case 2:
            return "illegal data address";
        case 3:
            return "illegal data value";
        case 4:
            return "server device failure";
        case 6:
            return "server busy";
        case 10:
            return "gateway path unavailable";
        case 11:
            return "gateway target failed";
        default:
            return "exception " + std::to_string(code);
    }
}

std::string RequestsText(const StatusSnapshot::Modbus& m) {
    return NonZero(m.byFunction, FunctionName);
}

std::string ExceptionsText(const StatusSnapshot::Modbus& m) {
    // The code leads in hex here, while StatusJsonLine uses the decimal number as its key: 0B on
    // the screen is "11" in the JSON.
    return NonZero(m.exceptions, [](int code) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", code);
        return std::string(hex) + " " + ExceptionName(code);
    });
}

// nowUs serves both as the snapshot's time and as the moment at which the tags' quality is judged.
// It must come from the same clock as startUs, or upUs means nothing.
StatusSnapshot TakeStatus(const GatewayConfig& config, const std::string& listen,
                          const Cache& cache, const GatewayCounters& counters, int64_t nowUs,
                          int64_t startUs) {
    StatusSnapshot s;
    s.timeUs = nowUs;
    s.upUs = nowUs - startUs;
    s.lineName = config.line.name;
    s.port = config.line.port.port;
    // Empty is the mark for "Modbus off" that the renderers test, so the caller's address is
    // dropped when the configuration disables the server.
    s.listen = config.modbus.enabled ? listen : "";
    s.mqtt = !config.mqtt.url.empty();
    s.line = cache.Line();
    // Quality depends on the time as well as on the tag, so it is worked out afresh for each
    // snapshot; a tag adds to the total and to the count of its quality.
    for (const TagState& t : cache.Tags()) {
        ++s.tags;
        switch (cache.QualityOf(t, nowUs)) {
            case Quality::kGood:
                ++s.good;
                break;
            case Quality::kStale:
                ++s.stale;
                break;
            case Quality::kBad:
                ++s.bad;
                break;
        }
    }
    // Each counter is loaded by itself, so figures that belong together can be an event or so
    // apart when the servers count in between.
    const ModbusCounters& m = counters.modbus;
    s.modbus.connected = m.connected.load();
    s.modbus.accepted = m.accepted.load();
    s.modbus.overLimit = m.overLimit.load();
    s.modbus.denied = m.denied.load();
    s.modbus.idleClosed = m.idleClosed.load();
    s.modbus.badFrames = m.badFrames.load();
    s.modbus.reads = m.reads.load();
    s.modbus.writes = m.writes.load();
    // This loop and the next run to the size of the source array. The snapshot's arrays, 256 and
    // 12 long, must be at least that long, or the copy would write past their end.
    for (size_t i = 0; i < m.byFunction.size(); ++i) {
        s.modbus.byFunction[i] = m.byFunction[i].load();
    }
    for (size_t i = 0; i < m.exceptions.size(); ++i) {
        s.modbus.exceptions[i] = m.exceptions[i].load();
    }
    const MqttCounters& q = counters.mqtt;
    s.mqttCounts.connected = q.connected.load();
    s.mqttCounts.connects = q.connects.load();
    s.mqttCounts.refusals = q.refusals.load();
    s.mqttCounts.published = q.published.load();
    s.mqttCounts.buffered = q.buffered.load();
    s.mqttCounts.dropped = q.dropped.load();
    s.mqttCounts.commands = q.commands.load();
    s.mqttCounts.rejected = q.rejected.load();
    return s;
}

std::string StatusJsonLine(const StatusSnapshot& s) {
    const LineState& l = s.line;
    // Made an object at once because a default Json is null: without failures the line then shows
    // {} and not null.
    Json failures = Json::object();
    // Starts at 1 to pass over kNone, which is no failure.
    for (int k = 1; k < zorhealth::kFailureKinds; ++k) {
        const uint64_t n = l.counts.byKind[static_cast<size_t>(k)];
        if (n != 0) {
            failures[zorhealth::FailureName(static_cast<zorhealth::FailureKind>(k))] = n;
        }
    }
    // ordered_json keeps the order of insertion, so the keys come out in the order they are set
    // here.
    Json j;
    j["status"] = "gateway";
    j["time_us"] = s.timeUs;
    // Whole seconds, the rest dropped: 90500000 µs gives 90.
    j["up_s"] = s.upUs / 1000000;
    j["line"] = {
        {"name", s.lineName},
        {"port", s.port},
        {"port_up", l.portUp},
        {"reconnects", l.reconnects},
        {"sweeps", l.sweeps},
        {"last_sweep_ms", l.lastSweepMs},
        {"readings", l.counts.readings},
        {"ok", l.counts.ok},
        {"failed", l.counts.Failed()},
        {"failures", failures},
        {"p95_ms", l.p95Ms},
        {"tags", {{"good", s.good}, {"stale", s.stale}, {"bad", s.bad}}},
        {"writes",
         {{"queued", l.writesQueued}, {"done", l.writesDone}, {"failed", l.writesFailed}}},
    };
    // With Modbus off the whole "modbus" member is absent, not zero, so a script has to test for
    // the key; "mqtt" below works the same way.
    if (!s.listen.empty()) {
        Json requests = Json::object(), exceptions = Json::object();
        for (size_t f = 0; f < s.modbus.byFunction.size(); ++f) {
            if (s.modbus.byFunction[f] != 0) {
                // JSON keys are strings, so function code 4 becomes the key "4".
                requests[std::to_string(f)] = s.modbus.byFunction[f];
            }
        }
        for (size_t e = 0; e < s.modbus.exceptions.size(); ++e) {
            if (s.modbus.exceptions[e] != 0) {
                exceptions[std::to_string(e)] = s.modbus.exceptions[e];
            }
        }
        j["modbus"] = {
            {"listen", s.listen},
            {"connected", s.modbus.connected},
            {"accepted", s.modbus.accepted},
            {"over_limit", s.modbus.overLimit},
            {"denied", s.modbus.denied},
            {"idle_closed", s.modbus.idleClosed},
            {"bad_frames", s.modbus.badFrames},
            {"reads", s.modbus.reads},
            {"writes", s.modbus.writes},
            {"requests", requests},
            {"exceptions", exceptions},
        };
    }
    if (s.mqtt) {
        const StatusSnapshot::Mqtt& q = s.mqttCounts;
        j["mqtt"] = {{"connected", q.connected}, {"connects", q.connects}, {"refusals", q.refusals},
                     {"published", q.published}, {"buffered", q.buffered}, {"dropped", q.dropped},
                     {"commands", q.commands},   {"rejected", q.rejected}};
    }
    // Without an indent dump writes no line breaks and escapes those inside strings, which keeps
    // the object on one line. By default it throws on text that is not valid UTF-8, so the names
    // taken from the configuration must be valid.
    return j.dump();
}

// The number of rows depends on listen and mqtt alone: 9 with both off, 11 with Modbus, and one
// more with MQTT. Snapshots under one configuration therefore fill the same rows when the screen
// is redrawn in place.
std::vector<std::string> StatusScreen(const StatusSnapshot& s, int columns) {
    const LineState& l = s.line;
    std::vector<std::string> rows;
    rows.push_back("zorlw gateway  line " + s.lineName + "  up " + Duration(s.upUs) +
                   "  (Ctrl-C stops)");
    rows.push_back("");
    rows.push_back("port    " + s.port + ": " + (l.portUp ? "open" : "LOST, opening it again") +
                   ", " + Count(l.reconnects) + " reconnects");
    // A p95 of zero or less counts as "no figure yet" and shows as a dash; the JSON line gives the
    // number as it is.
    rows.push_back("line    " + Count(l.sweeps) + " sweeps (last " + Fixed(l.lastSweepMs, 0) +
                   " ms), readings " + Count(l.counts.readings) + ": ok " + Count(l.counts.ok) +
                   ", failed " + Count(l.counts.Failed()) + ", p95 " +
                   (l.p95Ms > 0 ? Fixed(l.p95Ms, 1) + " ms" : "-"));
    std::string kinds;
    for (int k = 1; k < zorhealth::kFailureKinds; ++k) {
        const uint64_t n = l.counts.byKind[static_cast<size_t>(k)];
        if (n != 0) {
            // The screen uses the text for people where the JSON uses FailureName. One side must
            // be a std::string, since two C strings cannot be joined with +.
            kinds += (kinds.empty() ? "" : ", ") +
                     std::string(zorhealth::FailureText(static_cast<zorhealth::FailureKind>(k))) +
                     " " + Count(n);
        }
    }
    // The row stays when there are no failures, so the rows below it do not move.
    rows.push_back("        failures: " + (kinds.empty() ? std::string("none") : kinds));
    rows.push_back("tags    " + Count(s.tags) + ": good " + Count(s.good) + ", stale " +
                   Count(s.stale) + ", bad " + Count(s.bad));
    rows.push_back("writes  queued " + Count(l.writesQueued) + ", done " + Count(l.writesDone) +
                   ", failed " + Count(l.writesFailed));
    rows.push_back("");
    if (s.listen.empty()) {
        rows.push_back("modbus  off");
    } else {
        // The reads and writes totals are not shown here; they are in the JSON line, as are the
        // broker connects and refusals.
        const StatusSnapshot::Modbus& m = s.modbus;
        rows.push_back("modbus  " + s.listen + ": " + Count(m.connected) + " clients now, " +
                       Count(m.accepted) + " in all (" + Count(m.overLimit) + " over the limit, " +
                       Count(m.denied) + " not allowed, " + Count(m.idleClosed) + " idle, " +
                       Count(m.badFrames) + " bad frames)");
        rows.push_back("        requests: " + RequestsText(m));
        rows.push_back("        exceptions: " + ExceptionsText(m));
    }
    if (s.mqtt) {
        const StatusSnapshot::Mqtt& q = s.mqttCounts;
        rows.push_back("mqtt    " + std::string(q.connected ? "connected" : "NOT CONNECTED") +
                       ", published " + Count(q.published) + ", buffered " + Count(q.buffered) +
                       ", dropped " + Count(q.dropped) + ", commands " + Count(q.commands) + " (" +
                       Count(q.rejected) + " rejected)");
    }
    // Cutting comes last, so the rows above can be built without regard to the width.
    for (std::string& row : rows) {
        row = Fit(row, columns);
    }
    return rows;
}

}  // namespace zorgateway
