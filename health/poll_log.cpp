/*
 * Builds the JSON text of a poll's log, one complete object per call. Each public function makes
 * its own writer, adds keys in a fixed order and closes what it opened, so no state passes between
 * calls. ReadPollLog knows a line by its "line", "summary" or "event" key and takes one without
 * them as a reading, so a reading must not gain a key of those names.
 */
#include "health/poll_log.h"

#include "media/json_writer.h"
#include "media/text_media.h"

namespace zorhealth {
namespace {

// Writes the value for a key the caller has just written. With no samples the four times are null,
// so that an empty set cannot be read as times of 0 ms.
void TimesJson(JsonWriter& w, const ResponseTimes& t) {
    w.Object().Key("count").Int(t.count);
    if (t.count == 0) {
        w.Key("min").Null().Key("median").Null().Key("p95").Null().Key("max").Null();
    } else {
        w.Key("min").Fixed(t.min, 3).Key("median").Fixed(t.median, 3);
        w.Key("p95").Fixed(t.p95, 3).Key("max").Fixed(t.max, 3);
    }
    w.End();
}

// Adds its keys to an object the caller has open and leaves that object open; only "failures" is
// opened and closed here.
void CountsJson(JsonWriter& w, const Counts& c) {
    w.Key("readings").Int(c.readings).Key("ok").Int(c.ok).Key("retried").Int(c.retried);
    w.Key("attempts").Int(c.attempts).Key("lost").Int(c.lost).Key("failures").Object();
    // Kind 0 is skipped; the others are written even at a count of 0, so the keys are the same for
    // the whole line and for each tag.
    for (int k = 1; k < kFailureKinds; ++k) {
        w.Key(FailureName(static_cast<FailureKind>(k))).Int(c.byKind[static_cast<size_t>(k)]);
    }
    w.End();
}

}  // namespace

std::string LineJson(const LineSettings& s, int64_t startUs) {
    JsonWriter w;
    w.Object().Key("line").Object();
    w.Key("port").String(s.port).Key("simulated").Bool(s.simulated);
    w.Key("baud").Int(s.baud).Key("data_bits").Int(s.dataBits);
    w.Key("parity").String(s.parity).Key("stop_bits").String(s.stopBits);
    w.Key("timeout_ms").Int(s.timeoutMs).End();
    w.Key("start").String(Rfc3339(startUs)).End();
    return w.Text();
}

std::string ReadingJson(const Reading& r, const ReadingContext& c) {
    JsonWriter w;
    w.Object().Key("time").String(Rfc3339(r.timeUs)).Key("sweep").Int(r.sweep);
    w.Key("tag").String(r.tag).Key("result").Int(r.result);
    w.Key("value");
    r.hasValue ? w.Number(r.valueText) : w.Null();
    w.Key("rtt_ms").Fixed(r.rttMs, 3).Key("attempts").Int(r.attempts);
    w.Key("failure");
    r.failure == FailureKind::kNone ? w.Null() : w.String(FailureName(r.failure));
    w.Key("detail");
    r.detail.empty() ? w.Null() : w.String(r.detail);
    w.Key("lost").Int(r.lost).Key("answer_ms");
    // The key must be there even without an answer time: the reader takes null as "none", but for
    // an absent key works a time out from the reading itself.
    r.hasAnswer ? w.Fixed(r.answerMs, 3) : w.Null();
    w.Key("last_value");
    c.hasLast ? w.Number(c.lastValueText) : w.Null();
    w.Key("last_age_s");
    c.hasLast ? w.Fixed(c.lastAgeS, 3) : w.Null();
    w.Key("ok").Int(c.ok).Key("refused").Int(c.refused).Key("failed").Int(c.failed).End();
    return w.Text();
}

std::string PortChangeJson(const PortChange& c) {
    JsonWriter w;
    w.Object().Key("time").String(Rfc3339(c.timeUs)).Key("event").String(PortEventName(c.event));
    w.Key("lost_s").Fixed(c.lostS, 3).Key("reason").String(c.reason).End();
    return w.Text();
}

std::string SummaryJson(const LineHealth& health, const TimeoutAdvice& a) {
    JsonWriter w;
    w.Object().Key("summary").Object();
    CountsJson(w, health.overall());
    w.Key("answer_ms");
    TimesJson(w, health.times().Compute());
    w.Key("requests").Object().Key("sent").Int(a.requests).Key("lost").Int(a.lost);
    w.Key("loss_rate").Fixed(a.LossRate(), 4).Key("late_suspected").Bool(a.lateSuspected);
    w.Key("advice");
    a.lossText.empty() ? w.Null() : w.String(a.lossText);
    w.End();
    w.Key("timeout").Object().Key("timeout_ms").Int(a.timeoutMs);
    w.Key("slowest_ms");
    a.known ? w.Fixed(a.slowestMs, 3) : w.Null();
    w.Key("p95_ms");
    a.known ? w.Fixed(a.p95Ms, 3) : w.Null();
    w.Key("warn").Bool(a.warn).Key("suggested_ms");
    a.warn ? w.Int(a.suggestedMs) : w.Null();
    w.Key("advice").String(a.text).End();
    const PortOutages o = health.Outages();
    w.Key("port").Object().Key("lost").Int(o.lost).Key("lost_s").Fixed(o.lostS, 3).End();
    w.Key("tags").Array();
    for (const TagHealth& t : health.tags()) {
        w.Object().Key("tag").String(t.tag);
        CountsJson(w, t.counts);
        w.Key("answer_ms");
        TimesJson(w, t.times.Compute());
        w.End();
    }
    // Closes the tags array, the summary and the outer object, in that order.
    w.End().End().End();
    return w.Text();
}

}  // namespace zorhealth
