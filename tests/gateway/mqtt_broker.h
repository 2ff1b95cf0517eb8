// A mosquitto of the test's own on a free loopback port, with its own configuration in a
// folder of the test's own, and the plant's side of MQTT: mosquitto_sub, mosquitto_pub
// and mosquitto_rr run as child processes.
#ifndef ZOR_TESTS_GATEWAY_MQTT_BROKER_H
#define ZOR_TESTS_GATEWAY_MQTT_BROKER_H

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"
#include "tests/support/text_files.h"

namespace zortest {

// A folder under the test's working folder, removed with everything in it at the end.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name, const std::string& content) const;

  private:
    std::string path_;
};

class Broker {
  public:
    // extra: more lines of mosquitto.conf (a password file, an ACL, TLS listener options
    // go on the one listener).
    explicit Broker(std::string extra = "");
    ~Broker();  // Kill()
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts it on a free port (the same port once it has one) and waits until it takes
    // connections.
    bool Start();
    void Kill();  // SIGKILL, and waits for it
    int Port() const { return port_; }
    std::string Url(const char* scheme = "mqtt") const;
    const TempFolder& Folder() const { return folder_; }
    std::string Log() const;

  private:
    TempFolder folder_;
    std::string extra_;
    int port_ = 0;
    int pid_ = -1;
    int starts_ = 0;
};

// A mosquitto_sub running in the background, each message one line "RETAIN TOPIC PAYLOAD".
class Subscriber {
  public:
    Subscriber(const Broker& broker, const std::vector<std::string>& filters,
               const std::vector<std::string>& extra = {});
    ~Subscriber();
    // The lines so far.
    std::vector<std::string> Lines() const;
    // Waits until a line has every text of `parts`; returns it, or "" after the limit.
    std::string WaitFor(const std::vector<std::string>& parts,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    std::string out_, err_;
    int pid_ = -1;
};

// mosquitto_pub / mosquitto_rr / a one-off mosquitto_sub against the broker (-h, -p and
// -V mqttv5 added).
zore2e::ProgramRun Client(const Broker& broker, const std::string& program,
                          std::vector<std::string> args,
                          std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace zortest

#endif
