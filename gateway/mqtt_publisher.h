// The gateway's MQTT side: the cache published to a broker, tag by tag on change (the
// tag's deadband) and at least every max-interval, retained; a snapshot per feeder after
// every sweep; the line's health every health-interval; the status online, and offline
// as the Last Will and at a clean stop. Set messages become writes through a WriteSink
// and are answered on the request's Response Topic, or on <set topic>/result.
//
// The broker may come and go: the connection is made again with backoff, the set topics
// subscribed again, and what was produced meanwhile is kept in a bounded buffer (the
// oldest dropped first, counted) and sent when it is back.
#ifndef ZOR_GATEWAY_MQTT_PUBLISHER_H
#define ZOR_GATEWAY_MQTT_PUBLISHER_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/cache.h"
#include "gateway/config.h"
#include "gateway/counters.h"
#include "gateway/modbus_server.h"

namespace zorgateway {

// The broker's password: from the file the settings name, else from ZORLW_MQTT_PASSWORD,
// else none. Never a setting of its own, so that it shows in no command line or file of
// settings. false with *error when the file cannot be read.
bool ReadMqttPassword(const MqttConfig& config, std::string* password, std::string* error);

// Why Start could not start.
enum class MqttStartError {
    kNone,
    kRefused,     // the broker refused the credentials or the certificate: its reason said
    kSetting,     // the URL, or a certificate without its key
    kUnreadable,  // a TLS file cannot be read
    kClient,      // the MQTT library would not make its client
};

class MqttPublisher {
  public:
    // line: the line's name (LineConfig::name, else DefaultLineName of the port). log:
    // where the publisher says what happens to the connection, one line a call; null:
    // standard error.
    MqttPublisher(const GatewayConfig& config, const Cache& cache, WriteSink writes,
                  MqttCounters& counters, std::string line, std::string password,
                  std::function<void(std::string_view)> log = nullptr);
    ~MqttPublisher();  // Stop()
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Connects and starts publishing. A broker not reached is tried again in the
    // background; false with *error and *why when it cannot work.
    bool Start(std::string* error, MqttStartError* why);
    // Publishes offline, disconnects and stops; writes still on the line are answered
    // no more.
    void Stop();

    // "<prefix>/<line>", as topic-safe as published.
    std::string Base() const;
    // Whether set messages are taken: MQTT 5 brokers only (a 3.1.1 broker cannot say
    // that a message was retained).
    bool TakesCommands() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zorgateway

#endif
