// ReadPollLog: the poll's JSON log read back through simdjson, a stream of documents, one
// per line, from a buffer of bounded size. Every field that is taken is checked on the
// way in, so that nothing later meets a number it cannot draw or count.
#include <simdjson.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "health/poll_log.h"
#include "health/text_media.h"
#include "tags/address.h"

namespace zorhealth {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// Read this much at a time, more while a line does not fit.
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kMaxChunk = 2 * kMaxPollLogLine;
constexpr double kMaxRttMs = 86400000;            // a day
constexpr double kMaxSweep = 9007199254740992.0;  // 2^53: every whole number below is exact

std::string Quoted(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

// A number's text as it stands in the log, for the message.
std::string NumberText(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

class LineReader {
  public:
    explicit LineReader(PollLogSink& sink) : sink_(sink) {}

    // One line (no line end); false with *why.
    bool Read(const char* data, size_t size, std::string* why) {
        element doc;
        if (auto e = parser_.parse(data, size, false).get(doc); e != simdjson::SUCCESS) {
            *why = std::string("not a JSON object: ") + simdjson::error_message(e);
            return false;
        }
        object o;
        if (doc.get_object().get(o) != simdjson::SUCCESS) {
            *why = "not a JSON object";
            return false;
        }
        element line;
        if (o["line"].get(line) == simdjson::SUCCESS) {
            return ReadLine(line, why);
        }
        element summary;
        if (o["summary"].get(summary) == simdjson::SUCCESS) {
            return true;  // computed again from the readings
        }
        return ReadReading(o, why);
    }

  private:
    // A number field within [lo, hi]; absent: *out unchanged. false with *why when it is
    // present and not such a number (null counts as absent where nullOk).
    bool Number(const object& o, std::string_view key, double lo, double hi, double* out,
                std::string* why, bool nullOk = true) {
        element v;
        if (o[key].get(v) != simdjson::SUCCESS || (nullOk && v.is_null())) {
            return true;
        }
        double d = 0;
        if (v.get_double().get(d) != simdjson::SUCCESS) {
            *why = Quoted(key) + " is not a number";
            return false;
        }
        if (!(d >= lo && d <= hi)) {
            *why = Quoted(key) + " " + NumberText(d) + " is outside " + NumberText(lo) + " to " +
                   NumberText(hi);
            return false;
        }
        *out = d;
        return true;
    }
    // A whole number field within [lo, hi].
    bool Whole(const object& o, std::string_view key, double lo, double hi, double* out,
               std::string* why) {
        if (!Number(o, key, lo, hi, out, why)) {
            return false;
        }
        if (*out != std::floor(*out)) {
            *why = Quoted(key) + " " + NumberText(*out) + " is not a whole number";
            return false;
        }
        return true;
    }
    // A string field's bytes, as the writer escaped them; empty when absent.
    static std::string Text(const object& o, std::string_view key) {
        std::string_view s;
        return o[key].get_string().get(s) == simdjson::SUCCESS ? JsonStringBytes(s) : std::string();
    }

    bool ReadLine(const element& e, std::string* why) {
        object line;
        if (e.get_object().get(line) != simdjson::SUCCESS) {
            *why = "\"line\" is not an object";
            return false;
        }
        LineSettings s;
        s.port = Text(line, "port");
        bool simulated = false;
        s.simulated = line["simulated"].get_bool().get(simulated) == simdjson::SUCCESS && simulated;
        double baud = 0, dataBits = 0, timeout = 0;
        if (!Whole(line, "baud", 0, 4000000, &baud, why) ||
            !Whole(line, "data_bits", 0, 8, &dataBits, why) ||
            !Whole(line, "timeout_ms", 0, 600000, &timeout, why)) {
            return false;
        }
        s.baud = static_cast<int>(baud);
        s.dataBits = static_cast<int>(dataBits);
        s.timeoutMs = static_cast<int>(timeout);
        s.parity = Text(line, "parity");
        s.stopBits = Text(line, "stop_bits");
        sink_.OnLine(s);
        return true;
    }

    bool ReadReading(const object& o, std::string* why) {
        Reading r;
        if (!ParseRfc3339(Text(o, "time"), &r.timeUs)) {
            *why = "a reading without an RFC 3339 \"time\"";
            return false;
        }
        r.tag = Text(o, "tag");
        if (r.tag.size() != 3 || !zor::ValidateAddress(r.tag.c_str())) {
            *why = "\"tag\" " + VisibleBytes(r.tag) + " is not an address";
            return false;
        }
        element resultField;
        double result = 0;
        if (o["result"].get(resultField) != simdjson::SUCCESS ||
            resultField.get_double().get(result) != simdjson::SUCCESS) {
            *why = "a reading without a numeric \"result\"";
            return false;
        }
        if (result != 0 && result != 1 && result != 2) {
            *why = "\"result\" " + NumberText(result) + " is not 0, 1 or 2";
            return false;
        }
        r.result = static_cast<int32_t>(result);
        double sweep = 0, rtt = 0, attempts = 0;
        if (!Whole(o, "sweep", 0, kMaxSweep, &sweep, why) ||
            !Number(o, "rtt_ms", 0, kMaxRttMs, &rtt, why) ||
            !Whole(o, "attempts", r.result == 0 ? 1 : 0, 5, &attempts, why)) {
            return false;
        }
        r.sweep = static_cast<uint64_t>(sweep);
        r.rttMs = rtt;
        r.attempts = static_cast<int>(attempts);
        std::string_view failure;
        if (o["failure"].get_string().get(failure) == simdjson::SUCCESS &&
            !ParseFailureName(failure, &r.failure)) {
            *why = "an unknown \"failure\" kind";
            return false;
        }
        if (r.result != 0 && r.failure == FailureKind::kNone) {
            r.failure = FailureKind::kUnexplained;  // an older log without kinds
        }
        r.detail = Text(o, "detail");
        double value = 0, last = 0;
        if (!Number(o, "value", -FLT_MAX, FLT_MAX, &value, why) ||
            !Number(o, "last_value", -FLT_MAX, FLT_MAX, &last, why)) {
            return false;
        }
        element v;
        r.hasValue = o["value"].get(v) == simdjson::SUCCESS && v.is_number();
        r.value = r.hasValue ? value : 0;
        sink_.OnReading(r);
        return true;
    }

    PollLogSink& sink_;
    simdjson::dom::parser parser_{kMaxPollLogLine};
};

}  // namespace

bool ReadPollLog(std::istream& in, PollLogSink& sink, PollLogError* error) {
    LineReader reader(sink);
    // The lines read so far and not yet taken, with room for the parser's padding: it
    // grows, to kMaxChunk at most, only while a line does not fit. Not cleared as a
    // whole: only what was read is looked at, and the padding simdjson reads after the
    // last line is cleared after each read.
    size_t capacity = kFirstChunk;
    std::unique_ptr<char[]> storage(new char[capacity + simdjson::SIMDJSON_PADDING]);
    char* buffer = storage.get();
    size_t held = 0;
    size_t number = 0;
    bool atEnd = false;
    while (!atEnd || held > 0) {
        if (!atEnd) {
            in.read(buffer + held, static_cast<std::streamsize>(capacity - held));
            held += static_cast<size_t>(in.gcount());
            atEnd = !in;
            std::memset(buffer + held, 0, simdjson::SIMDJSON_PADDING);
        }
        size_t at = 0;
        for (;;) {
            const char* start = buffer + at;
            const void* nl = std::memchr(start, '\n', held - at);
            if (nl == nullptr && !atEnd) {
                break;  // the rest comes with the next read
            }
            const size_t length = nl != nullptr
                                      ? static_cast<size_t>(static_cast<const char*>(nl) - start)
                                      : held - at;
            if (nl == nullptr && length == 0) {
                break;
            }
            ++number;
            size_t text = length;
            if (text > 0 && start[text - 1] == '\r') {
                --text;
            }
            bool blank = true;
            for (size_t i = 0; i < text && blank; ++i) {
                blank = start[i] == ' ' || start[i] == '\t';
            }
            std::string why;
            bool read = true;
            if (text > kMaxPollLogLine) {
                why = "a line longer than " + std::to_string(kMaxPollLogLine) + " bytes";
                read = false;
            } else if (!blank) {
                read = reader.Read(start, text, &why);
            }
            if (!read) {
                error->line = number;
                error->what = nl != nullptr ? why : why + "; the log ends in this line: truncated?";
                return false;
            }
            at += length + (nl != nullptr ? 1 : 0);
            if (at >= held) {
                break;
            }
        }
        if (at == 0 && held == capacity) {
            if (capacity == kMaxChunk) {
                error->line = number + 1;
                error->what = "a line longer than " + std::to_string(kMaxPollLogLine) + " bytes";
                return false;
            }
            capacity = std::min(2 * capacity, kMaxChunk);
            std::unique_ptr<char[]> larger(new char[capacity + simdjson::SIMDJSON_PADDING]);
            std::memcpy(larger.get(), buffer, held);
            storage = std::move(larger);
            buffer = storage.get();
            continue;
        }
        std::memmove(buffer, buffer + at, held - at);
        held -= at;
        if (atEnd && held == 0) {
            break;
        }
    }
    return true;
}

}  // namespace zorhealth
