/*
 * Plans and walks a search for the line settings a controller answers at. PlanScan checks the
 * rates and framings asked for and multiplies them into an ordered list; ScanBoundMs sums the
 * worst case over that list; RunScan hands each setting in turn to the probe and prints what came
 * of it, as text or as one JSON object per line. Answers is the one test of success, used both to
 * stop the walk and to fill the JSON. The walk touches the port only through the probe, which must
 * open it at the given line and read the tag.
 */
#include "programs/zorlw/scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "media/json_writer.h"
#include "programs/zorlw/cli.h"
#include "programs/zorlw/line_options.h"
#include "transactions/transactions.h"

namespace zorlw {
namespace {

// The order here is the order of a default scan. The numbers are data bits, parity code and stop
// bits code, so 8N2 ends in 2 and 8N1 in 0.
constexpr Framing kFramings[] = {
    {"8N1", 8, 0, 0}, {"8E1", 8, 2, 0}, {"8O1", 8, 1, 0},
    {"7E1", 7, 2, 0}, {"7O1", 7, 1, 0}, {"8N2", 8, 0, 2},
};

// "1.2 s", "3 min 05 s": a bound as a person reads it.
std::string Duration(uint64_t ms) {
    char text[48];
    if (ms < 60000) {
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    } else {
        // Rounded up to whole seconds so that the text does not fall below the bound: 60001 ms
        // gives 61 s, shown as "1 min 01 s".
        const uint64_t s = (ms + 999) / 1000;
        std::snprintf(text, sizeof text, "%llu min %02llu s",
                      static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    }
    return text;
}

std::string Options(const LineParams& line) {
    return "--baud " + std::to_string(line.baudRate) + " --data-bits " +
           std::to_string(line.dataBits) + " --parity " + ParityName(line.parity) +
           " --stop-bits " + StopBitsName(line.stopBits);
}

// What became of a setting, for people.
std::string Outcome(const Probe& p) {
    // Tested first, since the result of a port that did not open is still the default 0 and tells
    // nothing of a read.
    if (!p.opened) {
        return "the port would not take this setting";
    }
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f ms", p.ms);
    const std::string tries =
        p.attempts > 1 ? " (" + std::to_string(p.attempts) + " attempts)" : std::string();
    if (p.result == ZOR_OK) {
        return "answered in " + std::string(ms) + tries + ": " + p.value;
    }
    if (p.failure == zorhealth::FailureKind::kRefused) {
        return "answered \"!\" in " + std::string(ms) + tries + " (it hears this setting)";
    }
    return std::string(zorhealth::FailureText(p.failure)) +
           (zorhealth::Answered(p.failure) ? " (bytes came back: a setting near this one?)" : "");
}

// Writes the same keys whatever happened, with null where one does not apply, so that a reader of
// the output can rely on them. A setting that did not open has null for result, failure, ms and
// value, and its reason in detail; one that was read has a value and a null failure; one that
// opened and failed has a failure name and a null value.
std::string SettingJson(const LineParams& line, const Probe& p) {
    zorhealth::JsonWriter w;
    w.Object().Key("baud").Int(line.baudRate).Key("framing").String(FramingName(line));
    w.Key("data_bits").Int(line.dataBits).Key("parity").String(ParityName(line.parity));
    w.Key("stop_bits").String(StopBitsName(line.stopBits));
    w.Key("opened").Bool(p.opened).Key("answered").Bool(Answers(p));
    w.Key("result");
    p.opened ? w.Int(p.result) : w.Null();
    w.Key("failure");
    const bool failed = p.opened && p.result != ZOR_OK;
    failed ? w.String(zorhealth::FailureName(p.failure)) : w.Null();
    w.Key("ms");
    p.opened ? w.Fixed(p.ms, 3) : w.Null();
    w.Key("attempts").Int(p.attempts).Key("value");
    const bool read = p.opened && p.result == ZOR_OK;
    read ? w.Number(p.value) : w.Null();
    w.Key("detail");
    p.opened ? w.Null() : w.String(p.why);
    return w.End().Text();
}

}  // namespace

std::span<const Framing> ScanFramings() {
    return kFramings;
}

std::string FramingName(const LineParams& line) {
    for (const Framing& f : kFramings) {
        // Compares the low byte of each field alone: a parity of 0x0102 matches as 2, even.
        if (f.dataBits == (line.dataBits & 0xFF) && f.parity == (line.parity & 0xFF) &&
            f.stopBits == (line.stopBits & 0xFF)) {
            return f.name;
        }
    }
    return "?";
}

bool PlanScan(const ScanOptions& o, std::vector<LineParams>* plan, std::string* error) {
    const std::vector<uint32_t> rates = DriverRates();
    std::vector<uint32_t> chosen;
    // LineFromOptions runs here to reject a rate, with the reason left in *error; the line it
    // builds is dropped and the rate alone is kept.
    for (int baud : o.bauds) {
        LineOptions asked;
        asked.baud = baud;
        LineParams line;
        if (!LineFromOptions(asked, LineParams{}, &line, error)) {
            return false;
        }
        chosen.push_back(static_cast<uint32_t>(baud));
    }
    if (chosen.empty()) {
        chosen = rates;
    }
    // Fastest first: a slow rate's attempts take longest, and few controllers use them.
    std::sort(chosen.rbegin(), chosen.rend());
    // unique removes neighbours only, so it relies on the sort above: 9600, 19200, 9600 becomes
    // 19200, 9600, 9600 and then 19200, 9600.
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    std::vector<Framing> framings;
    for (const std::string& name : o.framings) {
        const auto f = std::find_if(std::begin(kFramings), std::end(kFramings),
                                    [&](const Framing& k) { return name == k.name; });
        if (f == std::end(kFramings)) {
            std::string known;
            for (const Framing& k : kFramings) {
                known += (known.empty() ? "" : ", ") + std::string(k.name);
            }
            *error = "--framing " + name + ": not a framing the scan tries; give one of " + known;
            return false;
        }
        // A framing given twice is tried once, at its first place; unlike the rates, framings keep
        // the order the user gave.
        if (std::none_of(framings.begin(), framings.end(),
                         [&](const Framing& k) { return name == k.name; })) {
            framings.push_back(*f);
        }
    }
    if (framings.empty()) {
        framings.assign(std::begin(kFramings), std::end(kFramings));
    }
    // Cleared after the last check, so a call that returns false leaves the caller's plan as it
    // was.
    plan->clear();
    for (uint32_t rate : chosen) {
        for (const Framing& f : framings) {
            // The line takes stop bits before parity, the reverse of Framing's order; swapping the
            // two would turn 8E1 into 8N2. The framings vary fastest: rates 19200 and 9600 with
            // 8N1 and 7E1 give 19200 8N1, 19200 7E1, 9600 8N1, 9600 7E1.
            plan->push_back(
                LineParams{static_cast<uint16_t>(rate), f.dataBits, f.stopBits, f.parity});
        }
    }
    return true;
}

// Counts the whole plan, though a scan without --all may stop early, so the figure is an upper
// limit on the driver's reads. An empty plan gives 0.
uint64_t ScanBoundMs(std::span<const LineParams> plan, uint32_t timeoutInForceMs) {
    uint64_t total = 0;
    for (const LineParams& line : plan) {
        total += zor::CallBoundMs(line, timeoutInForceMs);
    }
    return total;
}

// A refusal counts only when the result and the failure kind agree; ZOR_REFUSED with another kind
// is not taken as an answer.
bool Answers(const Probe& p) {
    return p.opened && (p.result == ZOR_OK ||
                        (p.result == ZOR_REFUSED && p.failure == zorhealth::FailureKind::kRefused));
}

int RunScan(const ScanOptions& o, std::span<const LineParams> plan, uint32_t timeoutInForceMs,
            const Prober& probe, std::FILE* out) {
    const uint64_t bound = ScanBoundMs(plan, timeoutInForceMs);
    if (o.json) {
        zorhealth::JsonWriter w;
        w.Object().Key("scan").Object().Key("port").String(o.port).Key("tag").String(o.tag);
        w.Key("timeout_ms").Int(timeoutInForceMs).Key("settings").Int(plan.size());
        w.Key("bound_ms").Int(bound).Key("all").Bool(o.all).End();
        std::fprintf(out, "%s\n", w.End().Text().c_str());
    } else {
        std::fprintf(out,
                     "scanning %s: %zu settings, tag %s, read timeout %u ms; at most %s "
                     "(the driver's bound on a read, at each setting)\n",
                     o.port.c_str(), plan.size(), o.tag.c_str(), timeoutInForceMs,
                     Duration(bound).c_str());
    }
    // Flushed so that the bound is seen before the first probe, which may take long, even when the
    // output is a pipe.
    std::fflush(out);
    const auto start = std::chrono::steady_clock::now();
    std::vector<LineParams> answered;
    size_t tried = 0;
    size_t opened = 0;
    for (const LineParams& line : plan) {
        const Probe p = probe(line);
        ++tried;
        // Once one setting has opened, a later one that does not is just reported and the walk
        // goes on. If the first does not open, the scan ends here, with no line for that setting
        // and no summary.
        if (!p.opened && opened == 0) {
            // The port itself, not this setting: no other setting would open it either.
            Fail("scan " + o.port + ": " + p.why);
            return kExitComm;
        }
        opened += p.opened ? 1 : 0;
        if (o.json) {
            std::fprintf(out, "%s\n", SettingJson(line, p).c_str());
        } else {
            std::fprintf(out, "%6u %s  %s\n", line.baudRate, FramingName(line).c_str(),
                         Outcome(p).c_str());
        }
        std::fflush(out);
        if (Answers(p)) {
            answered.push_back(line);
            if (!o.all) {
                break;
            }
        }
    }
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (o.json) {
        zorhealth::JsonWriter w;
        w.Object().Key("summary").Object().Key("tried").Int(tried).Key("answered").Array();
        // Without --all this list holds one setting at most, because the walk stops at the first
        // answer.
        for (const LineParams& line : answered) {
            w.Object().Key("baud").Int(line.baudRate).Key("framing").String(FramingName(line));
            w.End();
        }
        w.End().Key("elapsed_ms").Fixed(elapsedMs, 1).End();
        std::fprintf(out, "%s\n", w.End().Text().c_str());
    } else {
        for (const LineParams& line : answered) {
            std::fprintf(out, "found: %u %s (%s)\n", line.baudRate, FramingName(line).c_str(),
                         Options(line).c_str());
        }
    }
    std::fflush(out);
    if (answered.empty()) {
        Fail("scan " + o.port + ": no answer to a read of " + o.tag + " at any of the " +
             std::to_string(tried) +
             " settings tried: check the cable (TX and RX crossed once, ground connected), "
             "that the controller is powered and on this port, and its address; a loopback "
             "plug on the adapter shows whether bytes leave and come back");
        return kExitComm;
    }
    return kExitOk;
}

}  // namespace zorlw
