// `zorlw gateway`'s MQTT options onto MqttConfig. The password is no option: it comes
// from --mqtt-password-file or ZORLW_MQTT_PASSWORD, so that no process list shows it.
#ifndef ZOR_GATEWAY_MQTT_OPTIONS_H
#define ZOR_GATEWAY_MQTT_OPTIONS_H

#include <string>

#include "gateway/config.h"

namespace CLI {
class App;
}

namespace zorgateway {

void AddMqttOptions(CLI::App& app, MqttConfig* config);

// false with *error naming the option when the URL is no mqtt:// or mqtts:// one, or a
// certificate comes without its key.
bool CheckMqttConfig(const MqttConfig& config, std::string* error);

}  // namespace zorgateway

#endif
