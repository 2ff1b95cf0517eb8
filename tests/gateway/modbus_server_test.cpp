// The Modbus server against a cache the test fills and a scripted line, with pymodbus
// and mbpoll on the other side of a real socket.
#include "gateway/modbus_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "entry/zorlwdv.h"
#include "gateway/word_order.h"
#include "tests/gateway/modbus_support.h"

namespace zorgateway {
namespace {

using nlohmann::json;
using zortest::EditTag;
using zortest::FilledValue;
using zortest::Pymodbus;

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const zor::Operation& Op(const char* code) {
    return *zor::FindOperation(code);
}

class ModbusServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config.modbus.listen = "127.0.0.1:0";
        zortest::FillCache(cache, {1, 2, 3, 4});
    }

    void Start(uint64_t writeBoundMs = 5000) {
        server = std::make_unique<ModbusServer>(config, cache, sink.Sink(), counters, writeBoundMs);
        std::string error;
        ASSERT_TRUE(server->Start(&error)) << error;
        port = zortest::PortOf(*server);
    }

    // pymodbus's answers, one per request, in the server's word order.
    std::vector<json> Ask(const std::vector<json>& requests) {
        std::string failure;
        std::vector<json> answers = Pymodbus(port, config.modbus.wordOrder, requests, &failure);
        EXPECT_EQ(answers.size(), requests.size()) << failure;
        answers.resize(requests.size());
        return answers;
    }

    // A read that succeeds whenever the server serves values.
    static json GoodRead() {
        return {{"fn", "read_input"}, {"unit", 1}, {"address", 0}, {"count", 2}};
    }

    GatewayConfig config;
    Cache cache;
    zortest::ScriptedSink sink;
    ModbusCounters counters;
    std::unique_ptr<ModbusServer> server;
    int port = 0;
};

// Every value of every feeder as pymodbus decodes it, in both word orders: the floats
// and integers the cache holds, at the addresses the map gives.
TEST_F(ModbusServerTest, PymodbusReadsEveryTagOfEveryFeederInBothWordOrders) {
    for (WordOrder order : {WordOrder::kAbcd, WordOrder::kCdab}) {
        SCOPED_TRACE(WordOrderName(order));
        config.modbus.wordOrder = order;
        Start();
        std::vector<json> requests;
        for (int unit = 1; unit <= 4; ++unit) {
            requests.push_back(
                {{"fn", "read_input"}, {"unit", unit}, {"address", 0}, {"count", 18}});
            requests.push_back(
                {{"fn", "read_holding"}, {"unit", unit}, {"address", 0}, {"count", 12}});
        }
        const std::vector<json> answers = Ask(requests);
        for (int unit = 1; unit <= 4; ++unit) {
            const json& input = answers[static_cast<size_t>(unit - 1) * 2];
            const json& holding = answers[static_cast<size_t>(unit - 1) * 2 + 1];
            ASSERT_TRUE(input.contains("floats")) << input;
            ASSERT_TRUE(holding.contains("floats")) << holding;
            for (const zor::Operation& op : zor::kOperations) {
                const int code = std::stoi(op.code);
                const json* block = nullptr;
                size_t pair = 0;
                if (code >= 51 && code <= 59) {
                    block = &input, pair = static_cast<size_t>(code - 51);
                } else if (code >= 81) {
                    block = &holding, pair = static_cast<size_t>(code - 81);
                } else {
                    continue;
                }
                SCOPED_TRACE(std::string(op.code) + " of unit " + std::to_string(unit));
                const double want = FilledValue(unit, op);
                if (op.dataType == ZOR_TYPE_FLOAT) {
                    EXPECT_EQ((*block)["floats"][pair].get<double>(), static_cast<float>(want));
                } else {
                    EXPECT_EQ((*block)["uints"][pair].get<double>(), want);
                }
            }
        }
        server->Stop();
    }
    EXPECT_EQ(counters.reads, 16u);
    EXPECT_EQ(counters.byFunction[4], 8u);
}

// mbpoll: CDAB unless -B, and its references count from 1 unless -0.
TEST_F(ModbusServerTest, MbpollReadsFloatsAndIntegersInBothWordOrders) {
    for (WordOrder order : {WordOrder::kAbcd, WordOrder::kCdab}) {
        SCOPED_TRACE(WordOrderName(order));
        config.modbus.wordOrder = order;
        Start();
        std::vector<std::string> wordOrder;
        if (order == WordOrder::kAbcd) {
            wordOrder.push_back("-B");
        }
        auto args = [&](std::vector<std::string> a) {
            a.insert(a.end(), wordOrder.begin(), wordOrder.end());
            return a;
        };
        // 51 to 54 at PDU addresses 0-7, as 1-based references 1, 3, 5, 7.
        const zortest::MbpollRun floats =
            zortest::Mbpoll(port, args({"-a", "3", "-t", "3:float", "-r", "1", "-c", "4"}));
        ASSERT_EQ(floats.exitCode, 0) << floats.out << floats.err;
        const auto values = zortest::MbpollValues(floats.out);
        ASSERT_EQ(values.size(), 4u) << floats.out;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(values[i].first, static_cast<int>(1 + i * 2));
            EXPECT_EQ(std::stod(values[i].second),
                      FilledValue(3, Op(zor::kOperations[7 + i].code)));
        }
        // 55, output status, an integer at PDU address 8; 86 the learn file at 10.
        const zortest::MbpollRun status =
            zortest::Mbpoll(port, args({"-0", "-a", "2", "-t", "3:int", "-r", "8", "-c", "1"}));
        ASSERT_EQ(status.exitCode, 0) << status.out << status.err;
        const auto statusValues = zortest::MbpollValues(status.out);
        ASSERT_EQ(statusValues.size(), 1u) << status.out;
        EXPECT_EQ(statusValues[0].first, 8);
        EXPECT_EQ(std::stod(statusValues[0].second), FilledValue(2, Op("55")));
        const zortest::MbpollRun learn =
            zortest::Mbpoll(port, args({"-0", "-a", "4", "-t", "4:int", "-r", "10", "-c", "1"}));
        ASSERT_EQ(learn.exitCode, 0) << learn.out << learn.err;
        const auto learnValues = zortest::MbpollValues(learn.out);
        ASSERT_EQ(learnValues.size(), 1u) << learn.out;
        EXPECT_EQ(std::stod(learnValues[0].second), FilledValue(4, Op("86")));
        server->Stop();
    }
}

// A float and an integer each client writes with 16, in both word orders, reach the line
// as the value the client meant; the reset is coil 0 set ON.
TEST_F(ModbusServerTest, WritesReachTheLineAsTheClientsMeantThem) {
    for (WordOrder order : {WordOrder::kAbcd, WordOrder::kCdab}) {
        SCOPED_TRACE(WordOrderName(order));
        config.modbus.wordOrder = order;
        Start();
        const size_t before = sink.Requests().size();
        const std::vector<json> answers = Ask({
            {{"fn", "write_float"}, {"unit", 2}, {"address", 0}, {"value", 12.5}},
            {{"fn", "write_float"}, {"unit", 3}, {"address", 4}, {"value", 0.1}},
            {{"fn", "write_uint"}, {"unit", 4}, {"address", 10}, {"value", 65535}},
            {{"fn", "write_coil"}, {"unit", 1}, {"address", 0}, {"value", true}},
        });
        for (const json& a : answers) {
            EXPECT_EQ(a, json({{"ok", true}}));
        }
        std::vector<std::string> mbpollArgs{"-a", "1", "-t", "4:float", "-r", "3"};
        if (order == WordOrder::kAbcd) {
            mbpollArgs.push_back("-B");
        }
        const zortest::MbpollRun mb = zortest::Mbpoll(port, mbpollArgs, {"-250.75"});
        EXPECT_EQ(mb.exitCode, 0) << mb.out << mb.err;
        const auto requests = sink.Requests();
        ASSERT_EQ(requests.size(), before + 5);
        const WriteRequest* r = &requests[before];
        EXPECT_EQ(r[0].feeder, 2);
        EXPECT_EQ(r[0].op, &Op("01"));
        EXPECT_EQ(r[0].value, 12.5);
        EXPECT_EQ(r[1].feeder, 3);
        EXPECT_EQ(r[1].op, &Op("03"));
        EXPECT_EQ(r[1].value, static_cast<double>(0.1f));
        EXPECT_EQ(r[2].op, &Op("06"));
        EXPECT_EQ(r[2].value, 65535);
        EXPECT_EQ(r[3].feeder, 1);
        EXPECT_EQ(r[3].op, &Op("07"));
        // mbpoll's reference 3 is PDU address 2: the high refill level, 02.
        EXPECT_EQ(r[4].feeder, 1);
        EXPECT_EQ(r[4].op, &Op("02"));
        EXPECT_EQ(r[4].value, -250.75);
        server->Stop();
    }
    EXPECT_EQ(counters.writes, 10u);
}

}  // namespace
}  // namespace zorgateway
