/*
 * Ties the MQTT command-line options to the fields of one MqttConfig and checks what no single
 * option can see. AddMqttOptions comes before the parse and gives options their own checks;
 * CheckMqttConfig takes the filled config and compares the options with each other.
 */
#include "gateway/mqtt_options.h"

#include <CLI/CLI.hpp>

namespace zorgateway {

// CLI11 keeps the pointers to the fields and writes through them when it parses, so *m must
// outlive the parse. Most defaults in the help are read from *m now, so it must hold them already.
void AddMqttOptions(CLI::App& app, MqttConfig* m) {
    app.add_option("--mqtt", m->url,
                   "publish to the MQTT broker at mqtt://HOST:PORT, or mqtts://HOST:PORT with "
                   "TLS (default: no MQTT)")
        ->check(CLI::Validator(
            [](std::string& url) {
                // An empty string tells CLI11 that the value is accepted; any other is the error
                // shown. Only the scheme is looked at, the rest of the URL is left to the
                // publisher's start.
                return url.empty() || url.rfind("mqtt://", 0) == 0 || url.rfind("mqtts://", 0) == 0
                           ? std::string()
                           : "'" + url + "' is no mqtt://HOST:PORT or mqtts://HOST:PORT";
            },
            "URL"));
    app.add_option("--mqtt-prefix", m->prefix,
                   "MQTT: the topics' first segment (default " + m->prefix + ")");
    app.add_option("--mqtt-qos", m->qos, "MQTT: the messages' QoS, 0 to 2 (default 1)")
        ->check(CLI::Range(0, 2));
    // At 0 the publisher would find every tag it has read due at each pass, so the range begins at
    // 1.
    app.add_option("--mqtt-max-interval", m->maxIntervalS,
                   "MQTT: publish every tag at least this often, s, changed or not (default " +
                       std::to_string(m->maxIntervalS) + ")")
        ->check(CLI::Range(1, 86400));
    app.add_option("--health-interval", m->healthIntervalS,
                   "MQTT: publish the line's health this often, s (default " +
                       std::to_string(m->healthIntervalS) + ")")
        ->check(CLI::Range(1, 86400));
    // 0 is allowed and keeps nothing: a message that cannot be sent at once is dropped.
    app.add_option("--mqtt-buffer", m->bufferMessages,
                   "MQTT: messages kept while the broker is away, the oldest dropped first "
                   "(default " +
                       std::to_string(m->bufferMessages) + ")")
        ->check(CLI::Range(0, 10000000));
    app.add_option("--mqtt-ca", m->caFile, "MQTT: the CA certificates the broker's is checked by");
    app.add_option("--mqtt-cert", m->certFile,
                   "MQTT: this gateway's certificate (with --mqtt-key)");
    app.add_option("--mqtt-key", m->keyFile, "MQTT: the key of --mqtt-cert");
    app.add_option("--mqtt-user", m->user, "MQTT: the user name");
    app.add_option("--mqtt-password-file", m->passwordFile,
                   "MQTT: the file whose first line is the password (else ZORLW_MQTT_PASSWORD; "
                   "never on the command line)");
    app.add_flag("--ha-discovery", m->haDiscovery,
                 "MQTT: announce the feeders to Home Assistant's MQTT discovery");
}

bool CheckMqttConfig(const MqttConfig& m, std::string* error) {
    if (m.url.empty()) {
        // Without a URL there is no MQTT, so the other options are not looked at.
        return true;
    }
    // The scheme itself is the option's own check.
    const bool tls = m.url.rfind("mqtts://", 0) == 0;
    if (m.certFile.empty() != m.keyFile.empty()) {
        *error = "--mqtt-cert and --mqtt-key go together";
        return false;
    }
    // The key needs no test of its own: past the check above it is given only together with the
    // certificate.
    if (!tls && !(m.caFile.empty() && m.certFile.empty())) {
        *error = "--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// broker";
        return false;
    }
    return true;
}

}  // namespace zorgateway
