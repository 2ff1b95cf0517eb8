// The benchmark's rows of the gateway's MQTT side: `zorlw gateway --mqtt` in front of the
// simulator on an unpaced pseudo-terminal, a mosquitto of its own and mosquitto_sub as the
// plant: the time from a value change in the simulator to its message at the subscriber,
// and the messages per second the gateway hands to the broker.
#ifndef ZORBENCH_MQTT_ROWS_H
#define ZORBENCH_MQTT_ROWS_H

#include <string>
#include <vector>

namespace zorbench {

// `changes` setpoint changes spread over `seconds`; appends two rows to *rows.
bool MqttRows(double seconds, int changes, std::vector<std::string>* rows, std::string* error);

}  // namespace zorbench

#endif
