// `zorlw gateway` in front of the simulated controller, read and written by pymodbus and
// mbpoll: what they are served is what the driver read, and what they write is what the
// controller is sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "entry/zorlwdv.h"
#include "gateway/config.h"
#include "gateway/word_order.h"
#include "tags/address.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/run_program.h"
#include "tests/gateway/modbus_support.h"
#include "tests/support/text_files.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorgateway::WordOrder;
using zortest::Has;
using zortest::Slurp;
using zortest::Within;

// One `zorlw gateway` on a port of its own, its readings in a log, stopped with SIGTERM.
class Gateway {
  public:
    Gateway(const std::string& port, WordOrder order, std::vector<std::string> extra = {}) {
        dir_ = ::testing::TempDir() + "gateway_modbus_XXXXXX";
        if (mkdtemp(dir_.data()) == nullptr) {
            return;
        }
        dir_ += "/";
        log_ = dir_ + "readings.jsonl";
        std::vector<std::string> args{"gateway",
                                      "--port",
                                      port,
                                      "--timeout",
                                      "100",
                                      "--listen",
                                      "127.0.0.1:0",
                                      "--json-log",
                                      log_,
                                      "--word-order",
                                      zorgateway::WordOrderName(order),
                                      "--log-file",
                                      dir_ + "host.log"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = zore2e::StartProgram("zorlw", args, dir_ + "stdout", dir_ + "stderr");
        // "zorlw: gateway: serving Modbus TCP on 127.0.0.1:40123"
        const std::string serving = "serving Modbus TCP on 127.0.0.1:";
        Within(10s, [&] { return Has(Slurp(dir_ + "stderr"), serving); });
        const std::string err = Slurp(dir_ + "stderr");
        const size_t at = err.find(serving);
        if (at != std::string::npos) {
            tcpPort_ = std::atoi(err.c_str() + at + serving.size());
        }
    }
    ~Gateway() {
        Stop();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    int Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            exit_ = zore2e::WaitForProgram(pid_, 20s);
            pid_ = -1;
        }
        return exit_;
    }
    int TcpPort() const { return tcpPort_; }
    std::string Log() const { return Slurp(log_); }
    std::string Messages() const { return Slurp(dir_ + "stderr"); }
    // Every tag of the feeders has been read once at least.
    bool WaitForSweeps(int sweeps) {
        const std::string mark = "\"sweep\":" + std::to_string(sweeps + 1) + ",";
        return Within(30s, [&] { return Has(Log(), mark); });
    }

    // The values the driver read, tag by tag, from the log.
    std::map<std::string, std::set<double>> Readings() const {
        std::map<std::string, std::set<double>> values;
        std::istringstream lines(Log());
        for (std::string line; std::getline(lines, line);) {
            const json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("tag") && j["result"] == 0) {
                values[j["tag"].get<std::string>()].insert(j["value"].get<double>());
            }
        }
        return values;
    }

  private:
    std::string dir_, log_;
    int pid_ = -1, tcpPort_ = 0, exit_ = -1;
};

std::string Tag(int feeder, const zor::Operation& op) {
    return std::to_string(feeder) + op.code;
}

// The driver's readings as a client sees them: a float tag's as the float32 it travels as.
bool WasRead(const std::set<double>& readings, const zor::Operation& op, double served) {
    for (double r : readings) {
        if (op.dataType == ZOR_TYPE_FLOAT ? static_cast<double>(static_cast<float>(r)) == served
                                          : r == served) {
            return true;
        }
    }
    return false;
}

// mbpoll prints floats as %g does.
bool WasReadAsText(const std::set<double>& readings, const zor::Operation& op,
                   const std::string& served) {
    for (double r : readings) {
        char text[32];
        if (op.dataType == ZOR_TYPE_FLOAT) {
            std::snprintf(text, sizeof text, "%g", static_cast<double>(static_cast<float>(r)));
        } else {
            std::snprintf(text, sizeof text, "%.0f", r);
        }
        if (served == text) {
            return true;
        }
    }
    return false;
}

class GatewayModbusTest : public ::testing::TestWithParam<WordOrder> {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(line.Start(&why)) << why;
    }
    zore2e::Line line;
};

// pymodbus and mbpoll read every tag of four feeders: each value is one the driver read
// for that tag, in the gateway's word order.
TEST_P(GatewayModbusTest, EveryTagOfFourFeedersIsServedAsTheDriverReadIt) {
    const WordOrder order = GetParam();
    Gateway gateway(line.UserPort(), order);
    ASSERT_GT(gateway.TcpPort(), 0) << gateway.Messages();
    ASSERT_TRUE(gateway.WaitForSweeps(1)) << gateway.Messages();

    std::vector<json> requests;
    for (int unit = 1; unit <= 4; ++unit) {
        requests.push_back({{"fn", "read_input"}, {"unit", unit}, {"address", 0}, {"count", 18}});
        requests.push_back({{"fn", "read_holding"}, {"unit", unit}, {"address", 0}, {"count", 12}});
    }
    std::string failure;
    const std::vector<json> answers =
        zortest::Pymodbus(gateway.TcpPort(), order, requests, &failure);
    ASSERT_EQ(answers.size(), requests.size()) << failure;

    // mbpoll, CDAB unless -B: per feeder the floats 51-54, the integer 55, the floats
    // 56-59, the settings' floats and the learn file number.
    const std::vector<std::string> wordOrder =
        order == WordOrder::kAbcd ? std::vector<std::string>{"-B"} : std::vector<std::string>{};
    struct MbpollRead {
        const char* type;
        int reference, count;
        const char* firstCode;
    };
    const MbpollRead kReads[] = {{"3:float", 1, 4, "51"},
                                 {"3:int", 9, 1, "55"},
                                 {"3:float", 11, 4, "56"},
                                 {"4:float", 1, 5, "81"},
                                 {"4:int", 11, 1, "86"}};
    std::vector<std::pair<std::string, std::string>> mbpollServed;  // tag, text
    for (int unit = 1; unit <= 4; ++unit) {
        for (const MbpollRead& r : kReads) {
            std::vector<std::string> args{
                "-a", std::to_string(unit),        "-t", r.type,
                "-r", std::to_string(r.reference), "-c", std::to_string(r.count)};
            args.insert(args.end(), wordOrder.begin(), wordOrder.end());
            const zortest::MbpollRun run = zortest::Mbpoll(gateway.TcpPort(), args);
            ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
            const auto values = zortest::MbpollValues(run.out);
            ASSERT_EQ(values.size(), static_cast<size_t>(r.count)) << run.out;
            const zor::Operation* first = zor::FindOperation(r.firstCode);
            for (int i = 0; i < r.count; ++i) {
                EXPECT_EQ(values[static_cast<size_t>(i)].first, r.reference + i * 2);
                mbpollServed.emplace_back(Tag(unit, first[i]),
                                          values[static_cast<size_t>(i)].second);
            }
        }
    }
    EXPECT_EQ(gateway.Stop(), 0) << gateway.Messages();

    const auto readings = gateway.Readings();
    size_t checked = 0;
    for (int unit = 1; unit <= 4; ++unit) {
        const json& input = answers[static_cast<size_t>(unit - 1) * 2];
        const json& holding = answers[static_cast<size_t>(unit - 1) * 2 + 1];
        ASSERT_TRUE(input.contains("floats") && holding.contains("floats"))
            << input << holding << gateway.Messages();
        for (const zor::Operation& op : zor::kOperations) {
            const int code = std::stoi(op.code);
            if (!zor::IsRead(op)) {
                continue;
            }
            const json& block = code < 80 ? input : holding;
            const size_t pair = static_cast<size_t>(code < 80 ? code - 51 : code - 81);
            const double served = op.dataType == ZOR_TYPE_FLOAT
                                      ? block["floats"][pair].get<double>()
                                      : block["uints"][pair].get<double>();
            const std::string tag = Tag(unit, op);
            EXPECT_TRUE(WasRead(readings.at(tag), op, served))
                << tag << " served " << served << " by pymodbus";
            ++checked;
        }
    }
    EXPECT_EQ(checked, 60u);
    for (const auto& [tag, text] : mbpollServed) {
        const zor::Operation& op = *zor::OperationOfTag(tag);
        EXPECT_TRUE(WasReadAsText(readings.at(tag), op, text))
            << tag << " served " << text << " by mbpoll";
    }
    EXPECT_EQ(mbpollServed.size(), 60u);
}

// A float written with 16 by each client reaches the controller as the driver writes it
// and reads back with 03 once the gateway has read the setting back.
TEST_P(GatewayModbusTest, AFloatWrittenByEachClientReachesTheControllerAndReadsBack) {
    const WordOrder order = GetParam();
    Gateway gateway(line.UserPort(), order, {"--feeders", "2", "3"});
    ASSERT_GT(gateway.TcpPort(), 0) << gateway.Messages();
    ASSERT_TRUE(gateway.WaitForSweeps(1)) << gateway.Messages();

    std::string failure;
    const auto written = zortest::Pymodbus(
        gateway.TcpPort(), order,
        {{{"fn", "write_float"}, {"unit", 2}, {"address", 0}, {"value", 123.25}}}, &failure);
    ASSERT_EQ(written.size(), 1u) << failure;
    EXPECT_EQ(written[0], json({{"ok", true}}));
    std::vector<std::string> args{"-a", "3", "-t", "4:float", "-r", "5"};
    if (order == WordOrder::kAbcd) {
        args.push_back("-B");
    }
    const zortest::MbpollRun mb = zortest::Mbpoll(gateway.TcpPort(), args, {"-17.5"});
    EXPECT_EQ(mb.exitCode, 0) << mb.out << mb.err;

    // Both were done when their answers came.
    EXPECT_EQ(line.sim().Settings(2).feedRateSetpoint, 123.25);
    EXPECT_EQ(line.sim().Settings(3).lowRefillLevel, -17.5);

    // Read back through 03: the read-backs 81 and 83 once the sweep has read them again.
    json setpoint, low;
    EXPECT_TRUE(Within(
        20s,
        [&] {
            const auto back = zortest::Pymodbus(
                gateway.TcpPort(), order,
                {{{"fn", "read_holding"}, {"unit", 2}, {"address", 0}, {"count", 2}},
                 {{"fn", "read_holding"}, {"unit", 3}, {"address", 4}, {"count", 2}}});
            if (back.size() != 2 || !back[0].contains("floats") || !back[1].contains("floats")) {
                return false;
            }
            setpoint = back[0]["floats"][0], low = back[1]["floats"][0];
            return setpoint == 123.25 && low == -17.5;
        }))
        << setpoint << " " << low;
    EXPECT_EQ(gateway.Stop(), 0) << gateway.Messages();
}

INSTANTIATE_TEST_SUITE_P(WordOrders, GatewayModbusTest,
                         ::testing::Values(WordOrder::kAbcd, WordOrder::kCdab),
                         [](const auto& info) {
                             return std::string(zorgateway::WordOrderName(info.param));
                         });

// What the controller's faults and a vanished port give a client, and the recovery.
TEST(GatewayModbusFaults, TheControllersFaultsAndAVanishedPortGiveTheirExceptions) {
    zore2e::Line line;
    std::string why;
    ASSERT_TRUE(line.Start(&why)) << why;
    Gateway gateway(line.UserPort(), WordOrder::kAbcd, {"--feeders", "1"});
    ASSERT_GT(gateway.TcpPort(), 0) << gateway.Messages();
    ASSERT_TRUE(gateway.WaitForSweeps(1)) << gateway.Messages();
    const int port = gateway.TcpPort();
    auto ask = [&](const json& request) {
        const auto a = zortest::Pymodbus(port, WordOrder::kAbcd, {request});
        return a.empty() ? json() : a[0];
    };
    const json readHopper = {{"fn", "read_input"}, {"unit", 1}, {"address", 2}, {"count", 2}};
    const json writeHigh = {{"fn", "write_float"}, {"unit", 1}, {"address", 2}, {"value", 250.0}};
    const json exception0B = {{"exception", 11}};

    // A tag that stops answering: its reads 0B until it answers again.
    line.sim().SetTagFault("152", zorsim::Fault::kSilence);
    EXPECT_TRUE(Within(20s, [&] { return ask(readHopper) == exception0B; }));
    line.sim().ClearFaults();
    EXPECT_TRUE(Within(20s, [&] { return ask(readHopper).contains("floats"); }));

    // A write the controller refuses (result 1) answers 04, one it does not answer
    // (result 2) 0B; each is done once the fault is gone (after a silence, once the line
    // owner has opened the port again: a call with no answer may mean the device left).
    for (const auto& [fault, exception] :
         {std::pair{zorsim::Fault::kBang, 4}, std::pair{zorsim::Fault::kSilence, 11}}) {
        line.sim().SetTagFault("102", fault);
        EXPECT_EQ(ask(writeHigh), json({{"exception", exception}}));
        line.sim().ClearFaults();
        EXPECT_TRUE(Within(20s, [&] { return ask(writeHigh) == json({{"ok", true}}); }));
    }
    EXPECT_EQ(line.sim().Settings(1).highRefillLevel, 250.0);
    // A float the driver has no frame for (ten digits before the point) is not sent.
    EXPECT_EQ(ask({{"fn", "write_float"}, {"unit", 1}, {"address", 2}, {"value", 3e10}}),
              json({{"exception", 3}}));
    EXPECT_EQ(line.sim().Settings(1).highRefillLevel, 250.0);

    // The port gone: reads and writes 0A, the status block says so; back, served again.
    line.sim().Vanish();
    EXPECT_TRUE(Within(20s, [&] { return ask(readHopper) == json({{"exception", 10}}); }));
    EXPECT_EQ(ask(writeHigh), json({{"exception", 10}}));
    const json status = ask({{"fn", "read_input"}, {"unit", 0}, {"address", 100}, {"count", 1}});
    EXPECT_EQ(status["registers"], json::array({0})) << status;
    line.sim().Return();
    EXPECT_TRUE(Within(30s, [&] { return ask(readHopper).contains("floats"); }))
        << gateway.Messages();
    EXPECT_EQ(ask(writeHigh), json({{"ok", true}})) << gateway.Messages();
    EXPECT_EQ(gateway.Stop(), 0) << gateway.Messages();
}

}  // namespace
