#include "health/poll_log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "health/text_media.h"

namespace zorhealth {
namespace {

std::string Number(double v, int decimals) {
    if (!std::isfinite(v)) {
        return "null";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// True when text is a JSON number as it stands (to_chars may give "inf" or "nan").
bool IsJsonNumber(const std::string& t) {
    size_t i = 0;
    if (i < t.size() && t[i] == '-') {
        ++i;
    }
    const size_t intStart = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
        ++i;
    }
    if (i == intStart || (t[intStart] == '0' && i - intStart > 1)) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        const size_t f = ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
            ++i;
        }
        if (i == f) {
            return false;
        }
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            ++i;
        }
        const size_t e = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
            ++i;
        }
        if (i == e) {
            return false;
        }
    }
    return i == t.size();
}

std::string ValueJson(const std::string& text) {
    return IsJsonNumber(text) ? text : "null";
}

std::string TimesJson(const ResponseTimes& t) {
    if (t.count == 0) {
        return "{\"count\":0,\"min\":null,\"median\":null,\"p95\":null,\"max\":null}";
    }
    return "{\"count\":" + std::to_string(t.count) + ",\"min\":" + Number(t.min, 3) +
           ",\"median\":" + Number(t.median, 3) + ",\"p95\":" + Number(t.p95, 3) +
           ",\"max\":" + Number(t.max, 3) + "}";
}

std::string CountsJson(const Counts& c) {
    std::string s = "\"readings\":" + std::to_string(c.readings) +
                    ",\"ok\":" + std::to_string(c.ok) +
                    ",\"retried\":" + std::to_string(c.retried) +
                    ",\"attempts\":" + std::to_string(c.attempts) + ",\"failures\":{";
    for (int k = 1; k < kFailureKinds; ++k) {
        s += (k > 1 ? ",\"" : "\"") + std::string(FailureName(static_cast<FailureKind>(k))) +
             "\":" + std::to_string(c.byKind[static_cast<size_t>(k)]);
    }
    return s + "}";
}

// ---- a small JSON reader, enough for the log's own lines --------------------------

struct Json {
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
    bool boolean = false;
    double number = 0;
    std::string text;  // a string's bytes; a number's text
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json* Get(const char* key) const {
        for (const auto& m : members) {
            if (m.first == key) {
                return &m.second;
            }
        }
        return nullptr;
    }
};

class JsonParser {
  public:
    explicit JsonParser(const std::string& text) : t_(text) {}

    bool ParseDocument(Json* out, std::string* error) {
        if (!Value(out, 0)) {
            *error = error_ + " at column " + std::to_string(at_ + 1);
            return false;
        }
        Space();
        if (at_ != t_.size()) {
            *error = "text after the object at column " + std::to_string(at_ + 1);
            return false;
        }
        return true;
    }

  private:
    static constexpr int kDepth = 16;

    void Space() {
        while (at_ < t_.size() &&
               (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\r' || t_[at_] == '\n')) {
            ++at_;
        }
    }
    bool Fail(const char* why) {
        error_ = at_ >= t_.size() ? "the line ends before its object does" : why;
        return false;
    }
    bool Literal(const char* word) {
        for (size_t i = 0; word[i]; ++i) {
            if (at_ + i >= t_.size() || t_[at_ + i] != word[i]) {
                return Fail("unknown word");
            }
        }
        at_ += std::char_traits<char>::length(word);
        return true;
    }

    bool Value(Json* v, int depth) {
        if (depth > kDepth) {
            return Fail("nested too deep");
        }
        Space();
        if (at_ >= t_.size()) {
            return Fail("");
        }
        const char c = t_[at_];
        if (c == '{') {
            v->type = Json::kObject;
            ++at_;
            Space();
            if (at_ < t_.size() && t_[at_] == '}') {
                ++at_;
                return true;
            }
            for (;;) {
                Space();
                std::string key;
                if (at_ >= t_.size() || t_[at_] != '"' || !String(&key)) {
                    return Fail("expected a quoted name");
                }
                Space();
                if (at_ >= t_.size() || t_[at_] != ':') {
                    return Fail("expected ':'");
                }
                ++at_;
                Json member;
                if (!Value(&member, depth + 1)) {
                    return false;
                }
                v->members.emplace_back(std::move(key), std::move(member));
                Space();
                if (at_ < t_.size() && t_[at_] == ',') {
                    ++at_;
                    continue;
                }
                if (at_ < t_.size() && t_[at_] == '}') {
                    ++at_;
                    return true;
                }
                return Fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v->type = Json::kArray;
            ++at_;
            Space();
            if (at_ < t_.size() && t_[at_] == ']') {
                ++at_;
                return true;
            }
            for (;;) {
                Json item;
                if (!Value(&item, depth + 1)) {
                    return false;
                }
                v->items.push_back(std::move(item));
                Space();
                if (at_ < t_.size() && t_[at_] == ',') {
                    ++at_;
                    continue;
                }
                if (at_ < t_.size() && t_[at_] == ']') {
                    ++at_;
                    return true;
                }
                return Fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v->type = Json::kString;
            return String(&v->text);
        }
        if (c == 't' || c == 'f') {
            v->type = Json::kBool;
            v->boolean = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            v->type = Json::kNull;
            return Literal("null");
        }
        const size_t start = at_;
        while (at_ < t_.size() &&
               std::string_view("+-.eE0123456789").find(t_[at_]) != std::string_view::npos) {
            ++at_;
        }
        v->text = t_.substr(start, at_ - start);
        if (!IsJsonNumber(v->text)) {
            at_ = start;
            return Fail("not a JSON value");
        }
        v->type = Json::kNumber;
        v->number = std::strtod(v->text.c_str(), nullptr);
        return true;
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // A \u00XX escape gives back the byte XX (the writer's escape of a line byte); a
    // higher code point is kept as UTF-8.
    bool String(std::string* out) {
        ++at_;  // the opening quote
        while (at_ < t_.size()) {
            const unsigned char c = static_cast<unsigned char>(t_[at_++]);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                --at_;
                return Fail("a control byte inside a string");
            }
            if (c != '\\') {
                out->push_back(static_cast<char>(c));
                continue;
            }
            if (at_ >= t_.size()) {
                break;
            }
            const char e = t_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out->push_back(e);
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    unsigned code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int d = at_ < t_.size() ? HexDigit(t_[at_]) : -1;
                        if (d < 0) {
                            return Fail("a bad \\u escape");
                        }
                        code = code * 16 + static_cast<unsigned>(d);
                        ++at_;
                    }
                    if (code < 0x100) {
                        out->push_back(static_cast<char>(code));
                    } else if (code < 0x800) {
                        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
                        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
                    } else {
                        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
                        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
                    }
                    break;
                }
                default:
                    --at_;
                    return Fail("a bad escape");
            }
        }
        return Fail("");
    }

    const std::string& t_;
    size_t at_ = 0;
    std::string error_;
};

bool GetNumber(const Json& o, const char* key, double* out) {
    const Json* v = o.Get(key);
    if (v == nullptr || v->type != Json::kNumber) {
        return false;
    }
    *out = v->number;
    return true;
}

std::string GetString(const Json& o, const char* key) {
    const Json* v = o.Get(key);
    return v != nullptr && v->type == Json::kString ? v->text : std::string();
}

bool ReadLine(const Json& o, PollLog* log, std::string* error) {
    const Json& line = *o.Get("line");
    if (line.type != Json::kObject) {
        *error = "\"line\" is not an object";
        return false;
    }
    LineSettings& s = log->line;
    s.port = GetString(line, "port");
    const Json* sim = line.Get("simulated");
    s.simulated = sim != nullptr && sim->type == Json::kBool && sim->boolean;
    double n = 0;
    s.baud = GetNumber(line, "baud", &n) ? static_cast<int>(n) : 0;
    s.dataBits = GetNumber(line, "data_bits", &n) ? static_cast<int>(n) : 0;
    s.parity = GetString(line, "parity");
    s.stopBits = GetString(line, "stop_bits");
    s.timeoutMs = GetNumber(line, "timeout_ms", &n) ? static_cast<int>(n) : 0;
    log->hasLine = true;
    return true;
}

bool ReadReading(const Json& o, Reading* r, std::string* error) {
    const std::string time = GetString(o, "time");
    if (!ParseRfc3339(time, &r->timeUs)) {
        *error = "a reading without an RFC 3339 \"time\"";
        return false;
    }
    r->tag = GetString(o, "tag");
    if (r->tag.size() != 3) {
        *error = "a reading without a three-character \"tag\"";
        return false;
    }
    double n = 0;
    if (!GetNumber(o, "result", &n)) {
        *error = "a reading without a numeric \"result\"";
        return false;
    }
    r->result = static_cast<int32_t>(n);
    r->sweep = GetNumber(o, "sweep", &n) && n >= 0 ? static_cast<uint64_t>(n) : 0;
    r->rttMs = GetNumber(o, "rtt_ms", &n) ? n : 0;
    r->attempts = GetNumber(o, "attempts", &n) ? static_cast<int>(n) : 0;
    const Json* failure = o.Get("failure");
    r->failure = FailureKind::kNone;
    if (failure != nullptr && failure->type == Json::kString &&
        !ParseFailureName(failure->text, &r->failure)) {
        *error = "an unknown \"failure\" kind";
        return false;
    }
    if (r->result != 0 && r->failure == FailureKind::kNone) {
        r->failure = FailureKind::kUnexplained;  // an older log without kinds
    }
    r->detail = GetString(o, "detail");
    const Json* value = o.Get("value");
    r->hasValue = value != nullptr && value->type == Json::kNumber;
    r->value = r->hasValue ? value->number : 0;
    r->valueText = r->hasValue ? value->text : std::string();
    return true;
}

}  // namespace

std::string LineJson(const LineSettings& s, int64_t startUs) {
    return "{\"line\":{\"port\":" + JsonString(s.port) +
           ",\"simulated\":" + (s.simulated ? "true" : "false") +
           ",\"baud\":" + std::to_string(s.baud) + ",\"data_bits\":" + std::to_string(s.dataBits) +
           ",\"parity\":" + JsonString(s.parity) + ",\"stop_bits\":" + JsonString(s.stopBits) +
           ",\"timeout_ms\":" + std::to_string(s.timeoutMs) +
           "},\"start\":" + JsonString(Rfc3339(startUs)) + "}";
}

std::string ReadingJson(const Reading& r, const ReadingContext& c) {
    std::string s =
        "{\"time\":" + JsonString(Rfc3339(r.timeUs)) + ",\"sweep\":" + std::to_string(r.sweep) +
        ",\"tag\":" + JsonString(r.tag) + ",\"result\":" + std::to_string(r.result) +
        ",\"value\":" + (r.hasValue ? ValueJson(r.valueText) : "null") +
        ",\"rtt_ms\":" + Number(r.rttMs, 3) + ",\"attempts\":" + std::to_string(r.attempts) +
        ",\"failure\":" +
        (r.failure == FailureKind::kNone ? "null" : JsonString(FailureName(r.failure))) +
        ",\"detail\":" + (r.detail.empty() ? "null" : JsonString(r.detail));
    s += ",\"last_value\":" + (c.hasLast ? ValueJson(c.lastValueText) : std::string("null"));
    s += ",\"last_age_s\":" + (c.hasLast ? Number(c.lastAgeS, 3) : std::string("null"));
    s += ",\"ok\":" + std::to_string(c.ok) + ",\"refused\":" + std::to_string(c.refused) +
         ",\"failed\":" + std::to_string(c.failed) + "}";
    return s;
}

std::string SummaryJson(const LineHealth& health, const TimeoutAdvice& a) {
    std::string s = "{\"summary\":{" + CountsJson(health.overall()) +
                    ",\"rtt_ms\":" + TimesJson(health.times().Compute());
    s += ",\"timeout\":{\"timeout_ms\":" + std::to_string(a.timeoutMs) +
         ",\"slowest_ms\":" + (a.known ? Number(a.slowestMs, 3) : std::string("null")) +
         ",\"warn\":" + (a.warn ? "true" : "false") +
         ",\"suggested_ms\":" + (a.warn ? std::to_string(a.suggestedMs) : std::string("null")) +
         ",\"advice\":" + JsonString(a.text) + "}";
    s += ",\"tags\":[";
    bool first = true;
    for (const TagHealth& t : health.tags()) {
        s += std::string(first ? "" : ",") + "{\"tag\":" + JsonString(t.tag) + "," +
             CountsJson(t.counts) + ",\"rtt_ms\":" + TimesJson(t.times.Compute()) + "}";
        first = false;
    }
    return s + "]}}";
}

bool ReadPollLog(std::istream& in, PollLog* log) {
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        const bool ended = !in.eof();  // the line had its newline
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        Json o;
        std::string error;
        JsonParser parser(line);
        bool ok = parser.ParseDocument(&o, &error);
        if (ok && o.type != Json::kObject) {
            ok = false;
            error = "not a JSON object";
        }
        if (ok) {
            if (o.Get("line") != nullptr) {
                ok = ReadLine(o, log, &error);
            } else if (o.Get("summary") != nullptr) {
                // The summary is computed again from the readings.
            } else {
                Reading r;
                ok = ReadReading(o, &r, &error);
                if (ok) {
                    log->readings.push_back(std::move(r));
                }
            }
        }
        if (!ok) {
            log->errorLine = number;
            log->error = ended ? error : error + "; the log ends in this line: truncated?";
            return false;
        }
    }
    return true;
}

}  // namespace zorhealth
