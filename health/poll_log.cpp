#include "health/poll_log.h"

#include <cmath>
#include <cstdio>

#include "media/text_media.h"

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
                    ",\"attempts\":" + std::to_string(c.attempts) +
                    ",\"lost\":" + std::to_string(c.lost) + ",\"failures\":{";
    for (int k = 1; k < kFailureKinds; ++k) {
        s += (k > 1 ? ",\"" : "\"") + std::string(FailureName(static_cast<FailureKind>(k))) +
             "\":" + std::to_string(c.byKind[static_cast<size_t>(k)]);
    }
    return s + "}";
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
        ",\"detail\":" + (r.detail.empty() ? "null" : JsonString(r.detail)) +
        ",\"lost\":" + std::to_string(r.lost) +
        ",\"answer_ms\":" + (r.hasAnswer ? Number(r.answerMs, 3) : "null");
    s += ",\"last_value\":" + (c.hasLast ? ValueJson(c.lastValueText) : std::string("null"));
    s += ",\"last_age_s\":" + (c.hasLast ? Number(c.lastAgeS, 3) : std::string("null"));
    s += ",\"ok\":" + std::to_string(c.ok) + ",\"refused\":" + std::to_string(c.refused) +
         ",\"failed\":" + std::to_string(c.failed) + "}";
    return s;
}

std::string PortChangeJson(const PortChange& c) {
    return "{\"time\":" + JsonString(Rfc3339(c.timeUs)) + ",\"event\":\"" + PortEventName(c.event) +
           "\",\"lost_s\":" + Number(c.lostS, 3) + ",\"reason\":" + JsonString(c.reason) + "}";
}

std::string SummaryJson(const LineHealth& health, const TimeoutAdvice& a) {
    std::string s = "{\"summary\":{" + CountsJson(health.overall()) +
                    ",\"answer_ms\":" + TimesJson(health.times().Compute());
    s += ",\"requests\":{\"sent\":" + std::to_string(a.requests) +
         ",\"lost\":" + std::to_string(a.lost) + ",\"loss_rate\":" + Number(a.LossRate(), 4) +
         ",\"late_suspected\":" + (a.lateSuspected ? "true" : "false") +
         ",\"advice\":" + (a.lossText.empty() ? "null" : JsonString(a.lossText)) + "}";
    s += ",\"timeout\":{\"timeout_ms\":" + std::to_string(a.timeoutMs) +
         ",\"slowest_ms\":" + (a.known ? Number(a.slowestMs, 3) : std::string("null")) +
         ",\"p95_ms\":" + (a.known ? Number(a.p95Ms, 3) : std::string("null")) +
         ",\"warn\":" + (a.warn ? "true" : "false") +
         ",\"suggested_ms\":" + (a.warn ? std::to_string(a.suggestedMs) : std::string("null")) +
         ",\"advice\":" + JsonString(a.text) + "}";
    const PortOutages o = health.Outages();
    s +=
        ",\"port\":{\"lost\":" + std::to_string(o.lost) + ",\"lost_s\":" + Number(o.lostS, 3) + "}";
    s += ",\"tags\":[";
    bool first = true;
    for (const TagHealth& t : health.tags()) {
        s += std::string(first ? "" : ",") + "{\"tag\":" + JsonString(t.tag) + "," +
             CountsJson(t.counts) + ",\"answer_ms\":" + TimesJson(t.times.Compute()) + "}";
        first = false;
    }
    return s + "]}}";
}

}  // namespace zorhealth
