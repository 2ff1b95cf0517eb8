// `zorlw gateway --mqtt` in front of the simulated controller, with a mosquitto of the
// test's own and the plant's clients: what is published is what the driver read, a set
// reaches the controller, the broker may go away and come back, and a gateway killed
// leaves its Last Will.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tags/address.h"
#include "tests/e2e/e2e_support.h"
#include "tests/gateway/mqtt_broker.h"
#include "tests/support/text_files.h"

namespace {

using namespace std::chrono_literals;
using zortest::Broker;
using zortest::Client;
using zortest::Count;
using zortest::Has;
using zortest::Slurp;
using zortest::Subscriber;

// One `zorlw gateway` on a simulated line, publishing as line `name`.
class Gateway {
  public:
    Gateway(const Broker& broker, const zore2e::Line& line, const std::string& name,
            std::vector<std::string> extra = {})
        : dir_(broker.Folder().Path() + "/gw-" + name) {
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args = {"gateway",    "--port",     line.UserPort(), "--no-modbus",
                                         "--feeders",  "1",          "--timeout",     "100",
                                         "--log-file", "/dev/null",  "--json-log",    JsonLog(),
                                         "--mqtt",     broker.Url(), "--line",        name};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = zore2e::StartProgram("zorlw", args, dir_ + "/out", dir_ + "/err");
    }
    ~Gateway() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            zore2e::WaitForProgram(pid_, 10s);
        }
    }
    std::string JsonLog() const { return dir_ + "/readings.jsonl"; }
    std::string Err() const { return Slurp(dir_ + "/err"); }
    // Waits until standard error has said `text` `times` times.
    bool WaitForErr(const std::string& text, size_t times = 1) const {
        for (int i = 0; i < 1000; ++i) {
            if (Count(Err(), text) >= times) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool WaitForReadings(size_t readings) const {
        for (int i = 0; i < 1500; ++i) {
            if (Count(Slurp(JsonLog()), "\"tag\":\"1") >= readings) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    int Stop(int signal) {
        kill(pid_, signal);
        const int code = zore2e::WaitForProgram(pid_, 30s);
        pid_ = -1;
        return code;
    }

  private:
    std::string dir_;
    int pid_ = -1;
};

TEST(MqttGateway, PublishesWhatTheDriverReadAndWritesWhatASetAsks) {
    zore2e::Line line;
    std::string why;
    ASSERT_TRUE(line.Start(&why)) << why;
    Broker broker;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    const std::string setpoint = "zorlw/e2e/feeder1/feed_rate_setpoint";
    // An old command left at the broker: it must not reach the controller.
    Client(broker, "mosquitto_pub", {"-t", setpoint + "/set", "-m", "77", "-r"});
    Subscriber tags(broker, {"zorlw/e2e/feeder1/+"});
    Gateway gateway(broker, line, "e2e");
    ASSERT_TRUE(gateway.WaitForErr("publishing to " + broker.Url() + " under zorlw/e2e/#"))
        << gateway.Err();

    const zore2e::ProgramRun rr = Client(broker, "mosquitto_rr",
                                         {"-t", setpoint + "/set", "-e", "plant/replies", "-m",
                                          R"({"value":42.5,"id":"e1"})", "-W", "20"},
                                         30s);
    EXPECT_TRUE(Has(rr.out, R"({"id":"e1","result":"ok","written":42.5)")) << rr.out << rr.err;
    EXPECT_EQ(line.sim().Settings(1).feedRateSetpoint, 42.5);
    const zore2e::ProgramRun bad =
        Client(broker, "mosquitto_rr",
               {"-t", setpoint + "/set", "-e", "plant/replies", "-m", "4x", "-W", "20"});
    EXPECT_TRUE(Has(bad.out, R"("result":"rejected","written":null,"detail":"malformed: )"))
        << bad.out;
    // The read-back says what was written.
    EXPECT_NE(tags.WaitFor({setpoint + " ", R"({"value":42.5,)"}, 20s), "");
    ASSERT_TRUE(gateway.WaitForReadings(60));
    EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.Err();
    EXPECT_EQ(line.sim().Settings(1).feedRateSetpoint, 42.5);  // never 77

    // Every tag message is a reading of the JSON log: its tag, time and value.
    std::set<std::string> readings;
    const std::regex reading(R"re("time":"([^"]+)".*"tag":"(1\d\d)".*"value":([-0-9.e]+),)re");
    std::istringstream log(Slurp(gateway.JsonLog()));
    for (std::string l; std::getline(log, l);) {
        std::smatch m;
        if (std::regex_search(l, m, reading)) {
            const zor::Operation* op = zor::OperationOfTag(m[2].str());
            readings.insert(std::string(op->name) + " " + m[3].str() + " " + m[1].str());
        }
    }
    const std::regex message(
        R"re(^0 zorlw/e2e/feeder1/(\w+) \{"value":([-0-9.e]+),"time":"([^"]+)")re");
    size_t checked = 0;
    for (const std::string& l : tags.Lines()) {
        std::smatch m;
        if (std::regex_search(l, m, message)) {
            ++checked;
            EXPECT_TRUE(readings.count(m[1].str() + " " + m[2].str() + " " + m[3].str())) << l;
        }
    }
    EXPECT_GE(checked, 30u);
    const std::string err = gateway.Err();
    EXPECT_TRUE(Has(err, "mqtt: 1 connections, 0 refused;")) << err;
    EXPECT_TRUE(Has(err, "3 set messages, 2 rejected")) << err;
}

// The broker killed mid-run and started again: the gateway comes back to it, subscribes
// again, sends what it kept, and its counts add up. Deadband 0: every reading a message.
TEST(MqttGateway, ABrokerKilledAndStartedAgainGetsWhatWasKept) {
    // A paced line, as a real one is: a reading is a few ms, each one seen apart.
    zorsim::Options paced;
    paced.baud = 9600;
    zore2e::Line line(paced);
    std::string why;
    ASSERT_TRUE(line.Start(&why)) << why;
    Broker broker;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    Gateway gateway(broker, line, "back", {"--mqtt-buffer", "20"});
    ASSERT_TRUE(gateway.WaitForErr("publishing to")) << gateway.Err();
    ASSERT_TRUE(gateway.WaitForReadings(20));
    broker.Kill();
    ASSERT_TRUE(gateway.WaitForErr("lost the broker")) << gateway.Err();
    const size_t before = Count(Slurp(gateway.JsonLog()), "\"tag\":\"1");
    ASSERT_TRUE(gateway.WaitForReadings(before + 40));
    const size_t away = Count(Slurp(gateway.JsonLog()), "\"tag\":\"1") - before;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ASSERT_TRUE(gateway.WaitForErr("connected to", 2)) << gateway.Err();
    // Health follows the new subscription on the same connection: once it is here, a set
    // is taken.
    const Subscriber health(broker, {"zorlw/back/health"});
    EXPECT_NE(health.WaitFor({R"("connects":2,)"}), "");
    const zore2e::ProgramRun rr = Client(broker, "mosquitto_rr",
                                         {"-t", "zorlw/back/feeder1/learn_file_number/set", "-e",
                                          "plant/replies", "-m", "7", "-W", "20"},
                                         30s);
    EXPECT_TRUE(Has(rr.out, R"("result":"ok","written":7)")) << rr.out << rr.err;
    EXPECT_EQ(gateway.Stop(SIGTERM), 0);

    const std::string err = gateway.Err();
    std::smatch m;
    const std::regex summary(
        R"(mqtt: 2 connections, 0 refused; (\d+) messages: (\d+) published, (\d+) dropped from the buffer, (\d+) unsent)");
    ASSERT_TRUE(std::regex_search(err, m, summary)) << err;
    const uint64_t produced = std::stoull(m[1]), published = std::stoull(m[2]),
                   dropped = std::stoull(m[3]), unsent = std::stoull(m[4]);
    EXPECT_EQ(produced, published + dropped + unsent);
    // Each reading made while the broker was away was a message, kept until the buffer of
    // 20 was full.
    EXPECT_GE(dropped + 20, away);
}

// Two lines, one broker: each gateway its own topics, status and Last Will.
TEST(MqttGateway, TwoLinesOnOneBrokerEachWithItsOwnLastWill) {
    zore2e::Line lineA, lineB;
    std::string why;
    ASSERT_TRUE(lineA.Start(&why)) << why;
    ASSERT_TRUE(lineB.Start(&why)) << why;
    Broker broker;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    Subscriber all(broker, {"zorlw/+/status", "zorlw/+/feeder1/hopper_level"});
    Gateway a(broker, lineA, "line-a");
    Gateway b(broker, lineB, "line-b");
    EXPECT_NE(all.WaitFor({"zorlw/line-a/status online"}), "");
    EXPECT_NE(all.WaitFor({"zorlw/line-b/status online"}), "");
    EXPECT_NE(all.WaitFor({"zorlw/line-a/feeder1/hopper_level {\"value\":"}), "");
    EXPECT_NE(all.WaitFor({"zorlw/line-b/feeder1/hopper_level {\"value\":"}), "");
    a.Stop(SIGKILL);
    EXPECT_NE(all.WaitFor({"zorlw/line-a/status offline"}, 15s), "");
    for (const std::string& l : all.Lines()) {
        EXPECT_FALSE(Has(l, "zorlw/line-b/status offline")) << l;
    }
    EXPECT_EQ(b.Stop(SIGTERM), 0) << b.Err();
    EXPECT_NE(all.WaitFor({"zorlw/line-b/status offline"}), "");
}

}  // namespace
