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
#include "media/text_media.h"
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

// The fields of a line that the reader takes, found in one pass over the object.
enum Field : size_t {
    kLine,
    kSummary,
    kTime,
    kTag,
    kResult,
    kSweep,
    kRtt,
    kAttempts,
    kLost,
    kAnswer,
    kFailure,
    kDetail,
    kValue,
    kLastValue,
    kEvent,
    kLostS,
    kReason,
    kFields
};
constexpr std::string_view kFieldNames[kFields] = {
    "line",      "summary", "time",   "tag",   "result",     "sweep", "rtt_ms", "attempts", "lost",
    "answer_ms", "failure", "detail", "value", "last_value", "event", "lost_s", "reason"};

struct Fields {
    element at[kFields];
    bool has[kFields] = {};

    explicit Fields(const object& o) {
        for (const simdjson::dom::key_value_pair field : o) {
            for (size_t i = 0; i < kFields; ++i) {
                const std::string_view name = kFieldNames[i];
                if (field.key.size() == name.size() && field.key[0] == name[0] &&
                    field.key.substr(1) == name.substr(1)) {
                    at[i] = field.value;
                    has[i] = true;
                    break;
                }
            }
        }
    }
};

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
        const Fields f(o);
        if (f.has[kLine]) {
            return ReadLine(f.at[kLine], why);
        }
        if (f.has[kSummary]) {
            return true;  // computed again from the readings
        }
        if (f.has[kEvent]) {
            return ReadPortChange(f, why);
        }
        return ReadReading(f, why);
    }

  private:
    // A number within [lo, hi]; absent or null: *out unchanged. false with *why when it
    // is present and not such a number.
    static bool Number(const element* v, std::string_view key, double lo, double hi, double* out,
                       std::string* why) {
        if (v == nullptr || v->is_null()) {
            return true;
        }
        double d = 0;
        if (v->get_double().get(d) != simdjson::SUCCESS) {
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
    // A whole number within [lo, hi].
    static bool Whole(const element* v, std::string_view key, double lo, double hi, double* out,
                      std::string* why) {
        if (!Number(v, key, lo, hi, out, why)) {
            return false;
        }
        if (*out != std::floor(*out)) {
            *why = Quoted(key) + " " + NumberText(*out) + " is not a whole number";
            return false;
        }
        return true;
    }
    static const element* Get(const Fields& f, Field which) {
        return f.has[which] ? &f.at[which] : nullptr;
    }
    static std::string_view View(const element* v) {
        std::string_view s;
        return v != nullptr && v->get_string().get(s) == simdjson::SUCCESS ? s : std::string_view();
    }
    // A string's bytes, as the writer escaped them; empty when absent.
    static std::string Text(const element* v) { return JsonStringBytes(View(v)); }

    bool ReadLine(const element& e, std::string* why) {
        object line;
        if (e.get_object().get(line) != simdjson::SUCCESS) {
            *why = "\"line\" is not an object";
            return false;
        }
        auto field = [&](std::string_view key, element* out) {
            return line[key].get(*out) == simdjson::SUCCESS ? out : nullptr;
        };
        element port, simulated, baud, dataBits, parity, stopBits, timeout;
        LineSettings s;
        s.port = Text(field("port", &port));
        bool sim = false;
        s.simulated = field("simulated", &simulated) != nullptr &&
                      simulated.get_bool().get(sim) == simdjson::SUCCESS && sim;
        double b = 0, bits = 0, t = 0;
        if (!Whole(field("baud", &baud), "baud", 0, 4000000, &b, why) ||
            !Whole(field("data_bits", &dataBits), "data_bits", 0, 8, &bits, why) ||
            !Whole(field("timeout_ms", &timeout), "timeout_ms", 0, 600000, &t, why)) {
            return false;
        }
        s.baud = static_cast<int>(b);
        s.dataBits = static_cast<int>(bits);
        s.timeoutMs = static_cast<int>(t);
        s.parity = Text(field("parity", &parity));
        s.stopBits = Text(field("stop_bits", &stopBits));
        sink_.OnLine(s);
        return true;
    }

    bool ReadPortChange(const Fields& f, std::string* why) {
        PortChange c;
        if (!ParseRfc3339(View(Get(f, kTime)), &c.timeUs)) {
            *why = "a port change without an RFC 3339 \"time\"";
            return false;
        }
        const std::string_view event = View(Get(f, kEvent));
        if (!ParsePortEventName(event, &c.event)) {
            *why = "\"event\" " + VisibleBytes(JsonStringBytes(event)) +
                   " is not port_lost or port_back";
            return false;
        }
        if (!Number(Get(f, kLostS), "lost_s", 0, kMaxRttMs / 1000, &c.lostS, why)) {
            return false;
        }
        c.reason = Text(Get(f, kReason));
        sink_.OnPortChange(c);
        return true;
    }

    bool ReadReading(const Fields& f, std::string* why) {
        Reading r;
        if (!ParseRfc3339(View(Get(f, kTime)), &r.timeUs)) {
            *why = "a reading without an RFC 3339 \"time\"";
            return false;
        }
        const std::string_view tag = View(Get(f, kTag));
        r.tag.assign(tag.data(), tag.size());
        if (r.tag.size() != 3 || !zor::ValidateAddress(r.tag.c_str())) {
            *why = "\"tag\" " + VisibleBytes(JsonStringBytes(tag)) + " is not an address";
            return false;
        }
        double result = 0;
        if (!f.has[kResult] || f.at[kResult].get_double().get(result) != simdjson::SUCCESS) {
            *why = "a reading without a numeric \"result\"";
            return false;
        }
        if (result != 0 && result != 1 && result != 2) {
            *why = "\"result\" " + NumberText(result) + " is not 0, 1 or 2";
            return false;
        }
        r.result = static_cast<int32_t>(result);
        double sweep = 0, rtt = 0, attempts = 0;
        if (!Whole(Get(f, kSweep), "sweep", 0, kMaxSweep, &sweep, why) ||
            !Number(Get(f, kRtt), "rtt_ms", 0, kMaxRttMs, &rtt, why) ||
            !Whole(Get(f, kAttempts), "attempts", r.result == 0 ? 1 : 0, 5, &attempts, why)) {
            return false;
        }
        r.sweep = static_cast<uint64_t>(sweep);
        r.rttMs = rtt;
        r.attempts = static_cast<int>(attempts);
        // A log written before "lost": every retry of an answered call, and every attempt
        // of one that got no reply.
        double lost = -1;
        if (!Whole(Get(f, kLost), "lost", 0, attempts, &lost, why)) {
            return false;
        }
        std::string_view failure;
        if (f.has[kFailure] && f.at[kFailure].get_string().get(failure) == simdjson::SUCCESS &&
            !ParseFailureName(failure, &r.failure)) {
            *why = "an unknown \"failure\" kind";
            return false;
        }
        if (r.result != 0 && r.failure == FailureKind::kNone) {
            r.failure = FailureKind::kUnexplained;  // an older log without kinds
        }
        r.lost = lost >= 0                            ? static_cast<int>(lost)
                 : r.failure == FailureKind::kNoReply ? r.attempts
                 : Answered(r.failure)                ? std::max(r.attempts - 1, 0)
                                                      : 0;
        // "answer_ms" null: no answer time; absent (an older log): the call's time at a
        // first attempt, the request's line time unknown.
        if (const element* answer = Get(f, kAnswer); answer == nullptr) {
            r.hasAnswer = AnswerTimeOf(r, 0, &r.answerMs);
        } else if (!answer->is_null()) {
            if (!Number(answer, "answer_ms", 0, kMaxRttMs, &r.answerMs, why)) {
                return false;
            }
            r.hasAnswer = true;
        }
        r.detail = Text(Get(f, kDetail));
        double value = 0, last = 0;
        if (!Number(Get(f, kValue), "value", -FLT_MAX, FLT_MAX, &value, why) ||
            !Number(Get(f, kLastValue), "last_value", -FLT_MAX, FLT_MAX, &last, why)) {
            return false;
        }
        r.hasValue = f.has[kValue] && f.at[kValue].is_number();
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
