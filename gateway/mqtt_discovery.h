// Home Assistant's MQTT discovery for the gateway's line: one device per feeder, its
// readings as sensors, its settings as numbers wired to their set topics (bounds and
// step from what the write frame carries), the reset as a button, every entity
// available while the line's status says online. Sent retained at every connection and
// again whenever Home Assistant says online on its status topic.
#ifndef ZOR_GATEWAY_MQTT_DISCOVERY_H
#define ZOR_GATEWAY_MQTT_DISCOVERY_H

#include <string>
#include <vector>

#include "gateway/cache.h"
#include "gateway/config.h"
#include "gateway/mqtt_topics.h"

namespace zorgateway {

inline constexpr const char* kHaStatusTopic = "homeassistant/status";

struct DiscoveryMessage {
    std::string topic;  // homeassistant/<component>/<node>/<object>/config
    std::string payload;
};

// The entities of the feeders' polled tags; commands false (a 3.1.1 broker, or a
// read-only gateway): settings as sensors and no button.
std::vector<DiscoveryMessage> DiscoveryMessages(const Topics& topics, const GatewayConfig& config,
                                                const std::vector<TagState>& tags, bool commands);

}  // namespace zorgateway

#endif
