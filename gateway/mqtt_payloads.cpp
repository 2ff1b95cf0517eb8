/*
 * Builds the JSON text of the gateway's outgoing MQTT messages and reads the content of incoming
 * set messages. WriteTag is the shared piece: TagPayload uses it alone and SnapshotPayload nests
 * it for each tag, so both topics describe a tag alike. On the command side ParseSetPayload fills
 * a SetRequest, and once the write has its result, OutcomeOf and SetResultPayload turn that into
 * the answer. The functions share no state beyond the writer handed to WriteTag.
 */
#include "gateway/mqtt_payloads.h"

#include <simdjson.h>

#include <cmath>

#include "media/json_writer.h"
#include "media/time_stamp.h"

namespace zorgateway {

using zorhealth::JsonWriter;

void WriteTag(JsonWriter& w, const TagState& t, Quality quality, std::string_view unit) {
    // Only a result above 0 is a failure; otherwise the value stands, if there is one. After a
    // failure "value" is null, so that an old number cannot pass for a new one, and the old one
    // moves to last_value.
    const bool failed = t.lastResult > 0;
    w.Object().Key("value");
    !failed&& t.hasValue ? w.Number(t.valueText) : w.Null();
    if (!unit.empty()) {
        w.Key("unit").String(unit);
    }
    w.Key("time").String(zorhealth::Rfc3339(t.readTimeUs));
    w.Key("quality").String(QualityName(quality));
    w.Key("failure");
    t.lastFailure == zorhealth::FailureKind::kNone
        ? w.Null()
        : w.String(zorhealth::FailureName(t.lastFailure));
    if (failed) {
        w.Key("last_value");
        t.hasValue ? w.Number(t.valueText) : w.Null();
        // The value's age at the time of the failed reading, not now: a reading at 7500000 us with
        // a value from 5000000 us gives 2.5 s.
        w.Key("last_age_s");
        t.hasValue ? w.Fixed(static_cast<double>(t.readTimeUs - t.valueTimeUs) / 1e6, 3) : w.Null();
    }
    w.End();
}

std::string TagPayload(const TagState& tag, Quality quality, std::string_view unit) {
    JsonWriter w;
    WriteTag(w, tag, quality, unit);
    return w.Text();
}

std::string SnapshotPayload(int feeder, int64_t nowUs, const std::vector<SnapshotTag>& tags) {
    JsonWriter w;
    w.Object().Key("feeder").Int(feeder).Key("time").String(zorhealth::Rfc3339(nowUs));
    w.Key("tags").Object();
    for (const SnapshotTag& s : tags) {
        // Each entry must have its tag and that tag its op; the publisher leaves tags without an
        // op out of the list.
        w.Key(s.tag->op->name);
        WriteTag(w, *s.tag, s.quality, s.unit);
    }
    w.End().End();
    return w.Text();
}

std::string HealthPayload(const LineState& line, const MqttCounters& m, int64_t nowUs) {
    JsonWriter w;
    w.Object().Key("time").String(zorhealth::Rfc3339(nowUs));
    w.Key("port").String(line.portUp ? "up" : "down");
    w.Key("reconnects").Int(line.reconnects).Key("sweeps").Int(line.sweeps);
    w.Key("p95_ms");
    // A percentile needs at least one good reading; before that null is sent instead of a
    // misleading number.
    line.counts.ok > 0 ? w.Fixed(line.p95Ms, 3) : w.Null();
    const zorhealth::Counts& c = line.counts;
    w.Key("counts").Object().Key("readings").Int(c.readings).Key("ok").Int(c.ok);
    w.Key("failures").Object();
    for (int k = 1; k < zorhealth::kFailureKinds; ++k) {
        const auto kind = static_cast<zorhealth::FailureKind>(k);
        w.Key(zorhealth::FailureName(kind)).Int(c.Of(kind));
    }
    w.End().End();
    w.Key("writes").Object().Key("queued").Int(line.writesQueued);
    w.Key("done").Int(line.writesDone).Key("failed").Int(line.writesFailed).End();
    // Each counter is loaded by itself while other threads may be counting, so the figures need
    // not belong to one moment.
    w.Key("mqtt").Object().Key("connects").Int(m.connects.load());
    w.Key("refusals").Int(m.refusals.load()).Key("produced").Int(m.produced.load());
    w.Key("published").Int(m.published.load()).Key("buffered").Int(m.buffered.load());
    w.Key("dropped").Int(m.dropped.load()).Key("commands").Int(m.commands.load());
    w.Key("rejected").Int(m.rejected.load()).End();
    w.End();
    return w.Text();
}

namespace {

// simdjson gives integers as doubles here too, so 12 and 12.5 both pass; the string "12" does not.
bool IsJsonNumber(const simdjson::dom::element& e, double* out) {
    return e.get_double().get(*out) == simdjson::SUCCESS && std::isfinite(*out);
}

}  // namespace

bool ParseSetPayload(std::string_view payload, SetRequest* request, std::string* why) {
    *request = SetRequest{};
    if (payload.empty()) {
        *why = "empty payload";
        return false;
    }
    // One set message is a few bytes; anything much longer is no request of ours.
    if (payload.size() > 1024) {
        *why = "payload too long";
        return false;
    }
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    // The last argument lets the parser copy the payload: simdjson reads past the end of its
    // input, and a view promises no padding there.
    if (parser.parse(payload.data(), payload.size(), true).get(doc) != simdjson::SUCCESS) {
        *why = "not a number or a JSON object";
        return false;
    }
    double number = 0;
    if (IsJsonNumber(doc, &number)) {
        request->hasValue = true;
        request->value = number;
        return true;
    }
    simdjson::dom::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) {
        *why = "not a number or a JSON object";
        return false;
    }
    // Members are taken in the order they stand, and a repeated one overwrites the earlier. An id
    // read before a bad member stays in *request, so {"id":"a1","value":"x"} is rejected with its
    // id.
    for (const simdjson::dom::key_value_pair field : object) {
        if (field.key == "value") {
            if (!IsJsonNumber(field.value, &number)) {
                *why = "\"value\" is not a number";
                return false;
            }
            request->hasValue = true;
            request->value = number;
        } else if (field.key == "id") {
            std::string_view id;
            if (field.value.get_string().get(id) != simdjson::SUCCESS) {
                *why = "\"id\" is not a string";
                return false;
            }
            // Copied, because the view points into the parser, which ends with this call.
            request->id = std::string(id);
        } else {
            *why = "unknown member \"" + std::string(field.key) + "\"";
            return false;
        }
    }
    // An object without "value" is accepted with hasValue false; whether one is needed depends on
    // the operation, which the caller knows.
    return true;
}

const char* SetOutcomeName(SetOutcome outcome) {
    switch (outcome) {
        case SetOutcome::kOk:
            return "ok";
        case SetOutcome::kRefused:
            return "refused";
        case SetOutcome::kNoReply:
            return "no_reply";
        case SetOutcome::kRejected:
            return "rejected";
    }
    return "rejected";
}

SetOutcome OutcomeOf(const WriteResult& r) {
    // Looked at first: with the port down, result is not consulted.
    if (r.portDown) {
        return SetOutcome::kNoReply;
    }
    switch (r.result) {
        case 0:
            return SetOutcome::kOk;
        case 1:
            return SetOutcome::kRefused;
        default:
            return SetOutcome::kNoReply;
    }
}

// A rejection without an id and with the detail "retained" gives
// {"id":null,"result":"rejected","written":null,"detail":"retained"}.
std::string SetResultPayload(const std::optional<std::string>& id, SetOutcome outcome,
                             std::string_view written, std::string_view detail) {
    JsonWriter w;
    w.Object().Key("id");
    id ? w.String(*id) : w.Null();
    w.Key("result").String(SetOutcomeName(outcome)).Key("written");
    written.empty() ? w.Null() : w.Number(written);
    w.Key("detail");
    detail.empty() ? w.Null() : w.String(detail);
    w.End();
    return w.Text();
}

}  // namespace zorgateway
