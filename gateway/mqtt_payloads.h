// What the gateway's MQTT messages carry, as JSON made by the project's one JSON writer
// (every string from the line escaped), and what a set message may carry.
//   tag       {"value":12.5,"unit":"kg/h","time":"...Z","quality":"good","failure":null}
//             a failed reading: "value":null with "last_value" and "last_age_s", as the
//             poll's JSON has them
//   snapshot  {"feeder":1,"time":"...Z","tags":{"present_feed_rate":{tag},...}}
//   health    {"time":"...Z","port":"up","p95_ms":..,"reconnects":..,"counts":{..},
//              "writes":{..},"mqtt":{..}}
//   result    {"id":"a1","result":"ok","written":12.5,"detail":null}
#ifndef ZOR_GATEWAY_MQTT_PAYLOADS_H
#define ZOR_GATEWAY_MQTT_PAYLOADS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/cache.h"
#include "gateway/counters.h"
#include "gateway/line_owner.h"

namespace zorhealth {
class JsonWriter;
}

namespace zorgateway {

// The tag as its topic carries it; unit empty: left out.
std::string TagPayload(const TagState& tag, Quality quality, std::string_view unit);
// The same object written into an open writer (the snapshot's members).
void WriteTag(zorhealth::JsonWriter& w, const TagState& tag, Quality quality,
              std::string_view unit);

struct SnapshotTag {
    const TagState* tag = nullptr;
    Quality quality = Quality::kStale;
    std::string_view unit;
};
std::string SnapshotPayload(int feeder, int64_t nowUs, const std::vector<SnapshotTag>& tags);

std::string HealthPayload(const LineState& line, const MqttCounters& mqtt, int64_t nowUs);

// A set message's content: a bare number, or {"value": number, "id": "text"}.
struct SetRequest {
    bool hasValue = false;
    double value = 0;
    std::optional<std::string> id;
};
// false with *why ("not a number", ...) when the payload is neither form. A request to
// the reset needs no value.
bool ParseSetPayload(std::string_view payload, SetRequest* request, std::string* why);

enum class SetOutcome { kOk, kRefused, kNoReply, kRejected };
const char* SetOutcomeName(SetOutcome outcome);  // "ok", "refused", "no_reply", "rejected"
// What the driver's result means to the one who asked: refused when the controller
// answered "!" or the driver returned 1, no_reply when it returned 2 or the port is down.
SetOutcome OutcomeOf(const WriteResult& result);

// The result message; written empty and detail empty: null.
std::string SetResultPayload(const std::optional<std::string>& id, SetOutcome outcome,
                             std::string_view written, std::string_view detail);

}  // namespace zorgateway

#endif
