/*
 * Builds Home Assistant's configuration messages, one for each entity, and returns them as a list;
 * sending them is left to the publisher. DiscoveryMessages walks the tags, chooses between a
 * number and a sensor for each, and has Common write the members that all entities share before it
 * adds their own. Node spells the feeder alike in topics and ids, which ties a feeder's entities
 * to one device. No state is kept between calls.
 */
#include "gateway/mqtt_discovery.h"

#include <cstring>

#include "media/json_writer.h"

namespace zorgateway {
namespace {

using zorhealth::JsonWriter;

// What a write frame carries: a Float field of nine characters with its point among
// them (three decimals kept up to 99999), an Unsigned16 field of five digits.
struct Bounds {
    double min, max, step;
    int decimals;
};
// Both ends fill the nine characters once the point is added: -9999999 and 99999999 are eight
// characters each. The step of 0.001 fits as far as 99999.999, which is nine as well.
Bounds BoundsOf(const zor::Operation& setting) {
    if (setting.dataType == ZOR_TYPE_UNSIGNED16) {
        return {0, 65535, 1, 0};
    }
    return {-9999999, 99999999, 0.001, 3};
}

// An Unsigned16 counts as a quantity only when it is tied to a setting, through readBack or
// through SettingOf. On nullptr the caller leaves state_class out.
const char* StateClass(const zor::Operation& op) {
    if (op.dataType == ZOR_TYPE_UNSIGNED16 && op.readBack == nullptr &&
        zor::SettingOf(op) == nullptr) {
        return nullptr;  // a status word, no quantity
    }
    return std::strcmp(op.name, "amount_fed") == 0 ? "total" : "measurement";
}

std::string Node(const Topics& topics, int feeder) {
    return TopicSafe(topics.Line() + "_feeder" + std::to_string(feeder));
}

// Home Assistant makes entity ids of object ids: lower case, digits and '_' only.
std::string EntityId(std::string text) {
    // Upper case is lowered and '-' becomes '_', so "Line-A" gives "line_a"; other characters pass
    // unchanged.
    for (char& c : text) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c == '-' ? '_' : c;
    }
    return text;
}

// Writes into an object that the caller has opened and must close; only the nested device object
// is ended here. Home Assistant recognises an entity by its unique_id, so a change to that pattern
// makes new entities beside the old ones.
void Common(JsonWriter& w, const Topics& topics, int feeder, const std::string& object,
            const char* label) {
    const std::string node = Node(topics, feeder);
    w.Key("name").String(label);
    w.Key("unique_id").String("zorlw_" + node + "_" + object);
    w.Key("object_id").String(EntityId("zorlw_" + node + "_" + object));
    w.Key("availability_topic").String(topics.Status());
    w.Key("payload_available").String("online").Key("payload_not_available").String("offline");
    w.Key("device").Object().Key("identifiers").Array().String("zorlw_" + node).End();
    w.Key("name").String(topics.Line() + " feeder " + std::to_string(feeder));
    w.Key("model").String("loss-in-weight feeder");
    w.End();
}

std::string UnitOf(const GatewayConfig& config, const TagState& t) {
    for (const TagConfig& c : config.line.tags) {
        if (c.tag == t.tag) {
            return c.unit;
        }
    }
    return {};
}

}  // namespace

std::vector<DiscoveryMessage> DiscoveryMessages(const Topics& topics, const GatewayConfig& config,
                                                const std::vector<TagState>& tags, bool commands) {
    commands = commands && !config.readOnly;
    std::vector<DiscoveryMessage> out;
    for (const TagState& t : tags) {
        if (t.op == nullptr) {
            continue;
        }
        // The state comes from t.op's topic, but the bounds and the command topic come from the
        // setting, so the two must not be swapped. A tag without a setting stays a sensor even
        // when commands are taken.
        const zor::Operation* setting = zor::SettingOf(*t.op);
        const bool number = commands && setting != nullptr;
        const std::string unit = UnitOf(config, t);
        JsonWriter w;
        w.Object();
        Common(w, topics, t.feeder, t.op->name, t.op->label);
        w.Key("state_topic").String(topics.Tag(t.feeder, *t.op));
        w.Key("value_template").String("{{ value_json.value }}");
        if (!unit.empty()) {
            w.Key("unit_of_measurement").String(unit);
        }
        if (number) {
            const Bounds b = BoundsOf(*setting);
            w.Key("command_topic").String(topics.Set(t.feeder, *setting));
            w.Key("min").Fixed(b.min, 0).Key("max").Fixed(b.max, 0);
            w.Key("step").Fixed(b.step, b.decimals).Key("mode").String("box");
        } else if (const char* sc = StateClass(*t.op)) {
            w.Key("state_class").String(sc);
        }
        w.End();
        const char* component = number ? "number" : "sensor";
        out.push_back({std::string("homeassistant/") + component + "/" + Node(topics, t.feeder) +
                           "/" + t.op->name + "/config",
                       w.Text()});
    }
    if (commands) {
        const zor::Operation* reset = zor::FindOperationByName("reset_total", false);
        // Goes by the configured feeders, not by the tags, so a feeder without a polled tag still
        // gets its button.
        for (int feeder : config.line.feeders) {
            JsonWriter w;
            w.Object();
            Common(w, topics, feeder, reset->name, reset->label);
            w.Key("command_topic").String(topics.Set(feeder, *reset));
            w.Key("payload_press").String("1").End();
            out.push_back(
                {"homeassistant/button/" + Node(topics, feeder) + "/" + reset->name + "/config",
                 w.Text()});
        }
    }
    return out;
}

}  // namespace zorgateway
