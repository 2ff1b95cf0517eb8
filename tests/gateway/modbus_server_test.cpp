// The Modbus server against a cache the test fills and a scripted line, with pymodbus
// and mbpoll on the other side of a real socket.
#include "gateway/modbus_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "entry/zorlwdv.h"
#include "gateway/word_order.h"
#include "tests/gateway/modbus_support.h"
#include "tests/support/heap_in_use.h"

namespace zorgateway {
namespace {

using nlohmann::json;
using zortest::EditTag;
using zortest::FilledValue;
using zortest::NowUs;
using zortest::Pymodbus;

// Dereferences what FindOperation returns, so the code passed must be one the table holds. It
// gives back the table's own entry and not a copy, which is why the write tests can compare a
// request's op with &Op("01") by address.
const zor::Operation& Op(const char* code) {
    return *zor::FindOperation(code);
}

class ModbusServerTest : public ::testing::Test {
  protected:
    // Nothing is started here, so a test can still change config or the cache before it calls
    // Start. Port 0 lets the system pick a free port, which keeps parallel runs apart.
    void SetUp() override {
        config.modbus.listen = "127.0.0.1:0";
        zortest::FillCache(cache, {1, 2, 3, 4});
    }

    // Can be called again within a test: each call builds a new server from config as it then
    // stands and reads the port anew. The cache, the sink and the counters are the fixture's and
    // carry over, so totals add up across servers. Tests that restart call Stop first.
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
        // After a client failure the missing answers become null json, so a test that indexes by
        // request number fails its comparison instead of reading past the end.
        answers.resize(requests.size());
        return answers;
    }

    // A read that succeeds whenever the server serves values.
    static json GoodRead() {
        // Two registers from address 0 are the float of tag 51 of feeder 1.
        return {{"fn", "read_input"}, {"unit", 1}, {"address", 0}, {"count", 2}};
    }

    GatewayConfig config;
    Cache cache;
    zortest::ScriptedSink sink;
    ModbusCounters counters;
    // Declared after the cache, the sink and the counters it works with, so it is destroyed before
    // them and its threads never outlive what they use.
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
        // Two requests per unit, so unit u has its input answer at (u - 1) * 2 and its holding
        // answer right after: unit 3 at 4 and 5. The 18 input registers are the nine values 51 to
        // 59, the 12 holding registers the six values 81 to 86, two registers each.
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
            // A code's distance from the first of its block is its register pair: 55 is pair 4,
            // registers 8 and 9, and 86 is pair 5 of the holding block, registers 10 and 11. The
            // write operations have no value to read and are skipped.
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
                // The cache holds doubles but a float tag travels as float32, so the expected
                // value is narrowed in the same way before an exact comparison. Integers are taken
                // from the other decoding of the same registers.
                if (op.dataType == ZOR_TYPE_FLOAT) {
                    EXPECT_EQ((*block)["floats"][pair].get<double>(), static_cast<float>(want));
                } else {
                    EXPECT_EQ((*block)["uints"][pair].get<double>(), want);
                }
            }
        }
        server->Stop();
    }
    // Two word orders times four units times two reads is 16, and half of them are function 04.
    // Both servers count into the same counters.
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
        // Puts -B behind the arguments in the ABCD pass and nothing in the CDAB pass, so that
        // mbpoll decodes in the order this server sends.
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
            // Entry 7 of the table is 51 and entry 10 is 54, as the seven write operations come
            // first. The comparison is exact although mbpoll prints rounded text, so the filled
            // values have to be ones its output shows in full.
            EXPECT_EQ(std::stod(values[i].second),
                      FilledValue(3, Op(zor::kOperations[7 + i].code)));
        }
        // 55, output status, an integer at PDU address 8; 86 the learn file at 10.
        const zortest::MbpollRun status =
            zortest::Mbpoll(port, args({"-0", "-a", "2", "-t", "3:int", "-r", "8", "-c", "1"}));
        ASSERT_EQ(status.exitCode, 0) << status.out << status.err;
        const auto statusValues = zortest::MbpollValues(status.out);
        ASSERT_EQ(statusValues.size(), 1u) << status.out;
        // With -0 the reference is the PDU address itself, and mbpoll prints it back as given: 8,
        // where the default numbering would say 9.
        EXPECT_EQ(statusValues[0].first, 8);
        EXPECT_EQ(std::stod(statusValues[0].second), FilledValue(2, Op("55")));
        const zortest::MbpollRun learn =
            zortest::Mbpoll(port, args({"-0", "-a", "4", "-t", "4:int", "-r", "10", "-c", "1"}));
        ASSERT_EQ(learn.exitCode, 0) << learn.out << learn.err;
        const auto learnValues = zortest::MbpollValues(learn.out);
        ASSERT_EQ(learnValues.size(), 1u) << learn.out;
        EXPECT_EQ(std::stod(learnValues[0].second), FilledValue(4, Op("86")));
        // Stopped before the next pass so that no two servers run side by side on the shared cache
        // and counters.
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
        // The sink keeps the requests of the earlier pass, so this pass's five are found from here
        // on: index 0 in the first pass, 5 in the second.
        const size_t before = sink.Requests().size();
        // A setting's write operation follows from its address, two registers each: address 0 is
        // 01, address 4 is 03, address 10 is 06. The checks below rely on the requests arriving in
        // the order they are listed here.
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
        // 0.1 has no exact float32, so the line is given 0.1f widened to double, about
        // 0.1000000015, and not the double 0.1.
        EXPECT_EQ(r[1].value, static_cast<double>(0.1f));
        EXPECT_EQ(r[2].op, &Op("06"));
        // The largest learn file number that is accepted; 65536 is refused in the table of
        // refusals further down.
        EXPECT_EQ(r[2].value, 65535);
        EXPECT_EQ(r[3].feeder, 1);
        EXPECT_EQ(r[3].op, &Op("07"));
        // mbpoll's reference 3 is PDU address 2: the high refill level, 02.
        EXPECT_EQ(r[4].feeder, 1);
        EXPECT_EQ(r[4].op, &Op("02"));
        EXPECT_EQ(r[4].value, -250.75);
        server->Stop();
    }
    // Four writes by pymodbus and one by mbpoll in each of two passes. The coil counts as a write
    // like the others.
    EXPECT_EQ(counters.writes, 10u);
}

json Read(const char* fn, int unit, int address, int count) {
    return {{"fn", fn}, {"unit", unit}, {"address", address}, {"count", count}};
}
// The value is json and not a double because "nan" and "inf" have to be passed as text: JSON has
// no numbers for them.
json WriteFloat(int unit, int address, json value) {
    return {{"fn", "write_float"}, {"unit", unit}, {"address", address}, {"value", value}};
}
// write_registers takes a list under "values", the other write functions a single "value".
json Write(const char* fn, int unit, int address, json value) {
    return {{"fn", fn},
            {"unit", unit},
            {"address", address},
            {std::string(fn) == "write_registers" ? "values" : "value", value}};
}

// Every request the table refuses, each followed on the same connection by a read that
// is served: a refusal closes nothing. None of them reaches the line.
TEST_F(ModbusServerTest, RefusedRequestsAnswerTheirExceptionAndNothingIsWritten) {
    // The cache still holds feeder 4, so its refusal below comes from the configured list and not
    // from missing data.
    config.line.feeders = {1, 2, 3};
    Start();
    // A request in the wrong shape for a setting that exists gives 3, an address outside the map
    // 2, a unit that is not served 10. A range must be mapped throughout: 90 registers from 16 end
    // at 105, inside the status block, but cross the unmapped stretch from 18 to 99. The read of
    // 126 registers crosses it too, yet answers 3, so the count is judged before the address.
    const struct {
        const char* what;
        json request;
        int exception;
    } kCases[] = {
        {"06 to a setting", Write("write_register", 1, 0, 1), 3},
        {"16 at an odd address", Write("write_registers", 1, 1, json::array({0, 0})), 3},
        {"16 of an odd count", Write("write_registers", 1, 0, json::array({0})), 3},
        {"16 over two settings", Write("write_registers", 1, 0, json::array({0, 0, 0, 0})), 3},
        {"16 beyond the settings", WriteFloat(1, 12, 1.0), 2},
        {"16 into the status block", WriteFloat(1, 100, 1.0), 2},
        {"16 to the gateway's unit", WriteFloat(0, 0, 1.0), 2},
        {"learn file above 65535", Write("write_uint", 1, 10, 65536), 3},
        {"a float that is no number", WriteFloat(1, 0, "nan"), 3},
        {"an infinite float", WriteFloat(1, 0, "inf"), 3},
        {"coil 0 OFF", Write("write_coil", 1, 0, false), 3},
        {"coil 1", Write("write_coil", 1, 1, true), 2},
        {"input past the measurements", Read("read_input", 1, 18, 2), 2},
        {"input across the gap before the status", Read("read_input", 1, 16, 90), 2},
        {"holding past the settings", Read("read_holding", 1, 10, 4), 2},
        {"holding of the gateway's unit", Read("read_holding", 255, 0, 2), 2},
        {"more than 125 registers", Read("read_input", 1, 0, 126), 3},
        {"function 01", Read("read_coils", 1, 0, 1), 1},
        {"unit 7", Read("read_input", 7, 0, 2), 10},
        {"unit 4, a feeder not served", Read("read_input", 4, 0, 2), 10},
        {"unit 5, a write", WriteFloat(5, 0, 1.0), 10},
    };
    // Refusals and good reads alternate: case i is answered at i * 2 and the read that follows it
    // at i * 2 + 1.
    std::vector<json> requests;
    for (const auto& c : kCases) {
        requests.push_back(c.request);
        requests.push_back(GoodRead());
    }
    const std::vector<json> answers = Ask(requests);
    uint64_t refused = 0;
    for (size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].what);
        EXPECT_EQ(answers[i * 2], json({{"exception", kCases[i].exception}}));
        EXPECT_TRUE(answers[i * 2 + 1].contains("registers")) << answers[i * 2 + 1];
        ++refused;
    }
    EXPECT_TRUE(sink.Requests().empty());
    uint64_t counted = 0;
    for (const Counter& c : counters.exceptions) {
        counted += c;
    }
    // Summed over all exception codes, so each refusal is counted once and the good reads in
    // between add nothing.
    EXPECT_EQ(counted, refused);
}

// The exceptions that the line's state gives, each followed by the same request once
// the state is mended: served then.
TEST_F(ModbusServerTest, TheLinesStateGivesItsExceptionsAndTheirRecovery) {
    Start();
    // Taken once and used by both the ageing and the mending of tag 52. The first case needs the
    // default stale-after to be shorter than 61 seconds, yet long enough for a value stamped here
    // to be fresh when it is asked for.
    const int64_t now = NowUs();
    // Builds a step to run later, so the code and the edit are captured by value: the lambda's own
    // parameters are gone by the time the loop calls it. The edits are to feeder 1, the unit the
    // requests below ask for.
    auto tag = [this](const char* code, std::function<void(TagState&)> edit) {
        return [this, code, edit] { EditTag(cache, 1, code, edit); };
    };
    auto script = [this](Submitted s, WriteResult r) {
        return [this, s, r] { sink.Script(s, r); };
    };
    // The last three share result 2 and differ only in their flags, so the flags have to outweigh
    // the result: plain 2 answers 11, with notSent 3, with portDown 10. A default WriteResult is a
    // success, which is what the mending steps script.
    WriteResult refused, noAnswer, notSent, lost;
    refused.result = 1;
    noAnswer.result = 2;
    notSent.result = 2;
    notSent.notSent = true;
    lost.result = 2;
    lost.portDown = true;
    const json write = WriteFloat(1, 0, 7.5);
    // One bad tag refuses the whole read: registers 0 to 3 hold 51 and 52, and 52 alone is too
    // old. Half a tag is no way round it, as register 17 is the second word of 59. A failed
    // reading answers 11 although its old value is still in the cache. A port that is down answers
    // 10 instead, for reads and writes alike. A write merged with a queued one is a success.
    const struct {
        const char* what;
        std::function<void()> spoil, mend;
        json request;
        int exception;
    } kCases[] = {
        {"a value older than stale-after",
         tag("52", [now](TagState& t) { t.valueTimeUs = now - 61'000'000; }),
         tag("52", [now](TagState& t) { t.valueTimeUs = now; }), Read("read_input", 1, 0, 4), 11},
        {"a reading that failed", tag("59", [](TagState& t) { t.lastResult = 2; }),
         tag("59", [](TagState& t) { t.lastResult = 0; }), Read("read_input", 1, 16, 2), 11},
        {"half a tag that failed", tag("59", [](TagState& t) { t.lastResult = 2; }),
         tag("59", [](TagState& t) { t.lastResult = 0; }), Read("read_input", 1, 17, 1), 11},
        {"a setting whose read-back failed", tag("81", [](TagState& t) { t.lastResult = 1; }),
         tag("81", [](TagState& t) { t.lastResult = 0; }), Read("read_holding", 1, 0, 2), 11},
        {"a tag never read", tag("86", [](TagState& t) { t.hasValue = false, t.lastResult = -1; }),
         tag("86", [](TagState& t) { t.hasValue = true, t.lastResult = 0; }),
         Read("read_holding", 1, 10, 2), 11},
        {"the port down, a read", [this] { zortest::SetPortUp(cache, false); },
         [this] { zortest::SetPortUp(cache, true); }, Read("read_input", 1, 0, 18), 10},
        {"the port down, a write", [this] { zortest::SetPortUp(cache, false); },
         [this] { zortest::SetPortUp(cache, true); }, write, 10},
        {"the write queue full", script(Submitted::kQueueFull, {}), script(Submitted::kQueued, {}),
         write, 6},
        {"the controller refused the write", script(Submitted::kQueued, refused),
         script(Submitted::kQueued, {}), write, 4},
        {"no answer to the write", script(Submitted::kQueued, noAnswer),
         script(Submitted::kMerged, {}), write, 11},
        {"a value the driver would not send", script(Submitted::kQueued, notSent),
         script(Submitted::kQueued, {}), write, 3},
        {"the port lost before the write", script(Submitted::kQueued, lost),
         script(Submitted::kQueued, {}), write, 10},
        {"the line refusing writes", script(Submitted::kReadOnly, {}),
         script(Submitted::kQueued, {}), write, 1},
    };
    // Cache and sink are shared by the cases, so each must be mended before the next is spoiled,
    // or its fault would show in the next one's answer.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        EXPECT_EQ(Ask({c.request})[0], json({{"exception", c.exception}}));
        c.mend();
        const json served = Ask({c.request})[0];
        EXPECT_TRUE(served.contains("registers") || served == json({{"ok", true}})) << served;
    }
}

// A write is answered when the line has its result, not before; one the line holds
// beyond the bound is answered 0B, and its late result harms nothing.
TEST_F(ModbusServerTest, AWriteIsAnsweredOnlyAfterTheLinesResult) {
    // The bound of 800 ms must be longer than the 300 ms of silence checked below, or the server
    // would answer 0B before the sink is released, and shorter than the 3000 ms allowed for the
    // late answer.
    Start(800);
    uint16_t value[2];
    PutFloat32(42.5f, config.modbus.wordOrder, value);
    const std::vector<uint8_t> request =
        zortest::Frame(2, zortest::WritePdu(4, {value[0], value[1]}), 0x1234);

    // The third argument makes the sink take the request but hold back its result until Release.
    sink.Script(Submitted::kQueued, {}, true);
    zortest::RawClient client(port);
    ASSERT_TRUE(client.Send(request));
    // Once the sink has the request, the silence that follows can only mean that the server is
    // waiting for the result, not that the frame is still on its way.
    ASSERT_TRUE(sink.WaitForRequests(1));
    EXPECT_TRUE(client.Receive(300).empty()) << "answered before the line's result";
    sink.Release();
    const std::vector<uint8_t> answer = client.Receive(2000);
    // The echo of 16: transaction, address 4 and count 2.
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x12, 0x34, 0, 0, 0, 6, 2, 16, 0, 4, 0, 2}));
    EXPECT_EQ(sink.Requests()[0].op, &Op("03"));
    EXPECT_EQ(sink.Requests()[0].value, 42.5);

    sink.Script(Submitted::kQueued, {}, true);
    ASSERT_TRUE(client.Send(request));
    // The sink is not released this time, so the write bound ends the wait. The answer keeps the
    // transaction and the unit, sets the high bit of function 16 and has length 3: unit, function
    // and exception code.
    const std::vector<uint8_t> late = client.Receive(3000);
    EXPECT_EQ(late, (std::vector<uint8_t>{0x12, 0x34, 0, 0, 0, 3, 2, 16 | 0x80, 11}));
    sink.Release();
    ASSERT_TRUE(client.Send(zortest::Frame(2, zortest::ReadPdu(4, 0, 2))));
    // Seven header bytes, function, byte count and four data bytes make 13. A belated echo of the
    // write would be 12 bytes, so the size also shows that the late result sent nothing on this
    // connection.
    EXPECT_EQ(client.Receive(2000).size(), 13u);
}

// Stop does not wait for what clients are doing: a write the line holds, a frame half
// sent, a connection that says nothing. Each is closed and its thread ended.
TEST_F(ModbusServerTest, StopEndsEveryConnectionWhateverItIsDoing) {
    // A minute is far longer than the test waits, so the held write cannot end by its own bound
    // and it has to be Stop that ends it.
    Start(60'000);
    sink.Script(Submitted::kQueued, {}, true);
    zortest::RawClient writing(port), halfway(port), silent(port);
    ASSERT_TRUE(writing.Send(zortest::Frame(1, zortest::WritePdu(0, {0x4120, 0}))));
    ASSERT_TRUE(sink.WaitForRequests(1));
    // The header promises six bytes after the length, and only the unit and the function follow:
    // the server is left waiting for four more.
    ASSERT_TRUE(halfway.Send({0, 1, 0, 0, 0, 6, 1, 4}));
    // A client's connect can succeed before the server has accepted it. Waiting for the count
    // makes sure Stop meets three running connections and not some still in the backlog.
    ASSERT_TRUE(zortest::Within(std::chrono::seconds(5), [&] { return counters.connected == 3; }));
    server->Stop();
    // Checked with no waiting: by the time Stop returns, the connections must be over, not merely
    // told to end.
    EXPECT_EQ(counters.connected, 0u);
    for (zortest::RawClient* c : {&writing, &halfway, &silent}) {
        EXPECT_TRUE(c->ClosedWithin(1000));
    }
}

// The single-register write to a setting answers 3 on a writable server and 1 here, so read-only
// is decided before the request's address and shape are looked at.
TEST_F(ModbusServerTest, ReadOnlyRefusesEveryWriteAndServesReads) {
    config.readOnly = true;
    Start();
    const std::vector<json> answers = Ask({WriteFloat(1, 0, 1.0), Write("write_register", 1, 0, 1),
                                           Write("write_coil", 1, 0, true), GoodRead()});
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(answers[i], json({{"exception", 1}})) << i;
    }
    EXPECT_TRUE(answers[3].contains("registers"));
    EXPECT_TRUE(sink.Requests().empty());
}

// The status block says what the values' exceptions do not: which tag, how old, which
// failure. It is served while the port is down, when it matters most.
TEST_F(ModbusServerTest, TheStatusBlockTellsEachTagsStateAndTheLines) {
    // The block's 32-bit counters, ages and floats follow the configured word order just as the
    // values do, and Ask decodes them in that order.
    config.modbus.wordOrder = WordOrder::kCdab;
    config.line.feeders = {1, 2};
    // Feeder 2 polls no learn file number.
    std::vector<TagState> tags = cache.Tags();
    // Leaves feeder 1 with its 15 tags and feeder 2 with 14, 29 in all, the figures the counts
    // below rest on.
    std::erase_if(tags, [](const TagState& t) {
        return t.feeder > 2 || (t.feeder == 2 && t.op == &Op("86"));
    });
    // Has to come before the edits of 52 and 53: the list was copied from the cache earlier and
    // would overwrite them.
    cache.SetTags(tags);
    EditTag(cache, 2, "52", [](TagState& t) {
        t.lastResult = 2;
        t.lastFailure = zorhealth::FailureKind::kNoReply;
        t.valueTimeUs -= 30'000'000;
    });
    EditTag(cache, 2, "53", [](TagState& t) { t.hasValue = false; });
    zortest::SetPortUp(cache, false);
    Start();
    const std::vector<json> answers =
        Ask({Read("read_input", 2, 100, 70), Read("read_input", 0, 100, 12),
             Read("read_input", 255, 100, 12), Read("read_input", 1, 100, 10)});
    const json& feeder = answers[0];
    ASSERT_TRUE(feeder.contains("registers")) << feeder;
    const json& regs = feeder["registers"];
    // The same registers taken two at a time: pair k is registers 2k and 2k + 1 of the answer, so
    // pair 2 is address 104 and pair 4 is address 108.
    const json& pairs = feeder["uints"];
    EXPECT_EQ(regs[0], 0) << "port up";
    EXPECT_EQ(regs[1], 14) << "tags not good: all stale with the port down";
    EXPECT_EQ(feeder["floats"][1], 12.5) << "p95";
    // Each filled tag carries seven good and two failed readings, and the feeder's figures are
    // sums over the tags it polls: 98 and 28. The unpolled 86 adds nothing.
    EXPECT_EQ(pairs[2], 14 * 7) << "good readings of feeder 2's 14 tags";
    EXPECT_EQ(pairs[3], 14 * 2) << "failed readings";
    EXPECT_EQ(pairs[4], 3) << "reconnects";
    // The tags' rows from 110, four registers each, in the operations' order.
    auto tagRow = [&](size_t i) {
        // Row i starts at index 10 + 4i with quality, then failure, then the age in milliseconds
        // as a pair. For 52, row 1, that is registers 14 and 15 and pair 8, which is registers 16
        // and 17.
        return std::tuple{regs[10 + i * 4].get<int>(), regs[11 + i * 4].get<int>(),
                          pairs[6 + i * 2].get<uint32_t>()};
    };
    const auto [quality51, failure51, age51] = tagRow(0);
    EXPECT_EQ(quality51, 1) << "stale: the port is down";
    EXPECT_EQ(failure51, 0);
    EXPECT_LT(age51, 10'000u);
    const auto [quality52, failure52, age52] = tagRow(1);
    // The port is down for this tag too, but its failed reading outranks staleness: bad, where 51
    // is only stale.
    EXPECT_EQ(quality52, 2) << "bad";
    EXPECT_EQ(failure52, zorhealth::FailureNumber(zorhealth::FailureKind::kNoReply));
    // The value was set back by 30,000,000 microseconds, which is 30,000 ms. The ten seconds above
    // that leave room for a slow run.
    EXPECT_GE(age52, 30'000u);
    EXPECT_LT(age52, 40'000u);
    EXPECT_EQ(std::get<2>(tagRow(2)), 0xFFFFFFFFu) << "53 has no value";
    // An unpolled tag keeps its row, so a row's address does not depend on what a feeder polls.
    EXPECT_EQ(std::get<0>(tagRow(14)), 3) << "86 is not polled";

    // Units 0 and 255 answer with the same block. Its reading counts are the line's own and not
    // sums over the tags: 29 tags with seven good readings each would give 203, not 90.
    for (const json& gateway : {answers[1], answers[2]}) {
        ASSERT_TRUE(gateway.contains("uints")) << gateway;
        EXPECT_EQ(gateway["registers"][0], 0);
        EXPECT_EQ(gateway["registers"][1], 29) << "every tag not good";
        EXPECT_EQ(gateway["uints"][2], 90) << "the line's good readings";
        EXPECT_EQ(gateway["uints"][3], 10) << "the line's failed readings";
        EXPECT_EQ(gateway["uints"][5], 40) << "sweeps";
    }
    EXPECT_EQ(answers[3]["registers"][0], 0) << "feeder 1's block too";
}

TEST_F(ModbusServerTest, ClientsBeyondTheLimitAreClosedAtOnceAndCounted) {
    config.modbus.maxClients = 2;
    Start();
    const std::vector<uint8_t> read = zortest::Frame(1, zortest::ReadPdu(4, 0, 2));
    auto first = std::make_unique<zortest::RawClient>(port);
    zortest::RawClient second(port);
    // An answer proves that the server has taken the connection. Without it the third client might
    // be accepted before one of these two, and the wrong one would be turned away.
    for (zortest::RawClient* c : {first.get(), &second}) {
        ASSERT_TRUE(c->Send(read));
        EXPECT_FALSE(c->Receive(2000).empty());
    }
    zortest::RawClient third(port);
    EXPECT_TRUE(third.ClosedWithin(2000));
    EXPECT_EQ(counters.overLimit, 1u);
    EXPECT_EQ(counters.connected, 2u);

    // Its place is free again once the first has gone.
    first.reset();
    bool served = false;
    // The server notices the first client's departure in its own time, so early attempts may still
    // be turned away. Each of those raises overLimit, which is why the total below is taken
    // relative to that counter.
    for (int attempt = 0; attempt < 40 && !served; ++attempt) {
        zortest::RawClient next(port);
        served = next.Send(read) && !next.Receive(500).empty();
    }
    EXPECT_TRUE(served);
    // Two served, the ones turned away, and the one served in the freed place.
    EXPECT_EQ(counters.accepted, 3u + counters.overLimit);
}

TEST_F(ModbusServerTest, AnIdleConnectionIsClosedAfterTheIdleTimeout) {
    config.modbus.idleTimeoutS = 1;
    Start();
    zortest::RawClient idle(port);
    zortest::RawClient busy(port);
    const auto start = std::chrono::steady_clock::now();
    // The busy one asks every 300 ms and stays; the idle one goes after a second.
    bool closed = false;
    // Each pass waits up to 300 ms for the idle connection to close. The busy one's last request
    // is then well within its second, so its timer starts anew with every request and the count
    // below stays at one.
    for (int i = 0; i < 10 && !closed; ++i) {
        ASSERT_TRUE(busy.Send(zortest::Frame(1, zortest::ReadPdu(4, 0, 2))));
        ASSERT_FALSE(busy.Receive(2000).empty()) << i;
        closed = idle.ClosedWithin(300);
    }
    EXPECT_TRUE(closed);
    // The clock is started after the idle client has connected, so slightly less than the full
    // second may be measured.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(counters.idleClosed, 1u);
}

TEST_F(ModbusServerTest, OnlyClientsTheAllowListNamesAreServed) {
    for (const auto& [allow, served] :
         {std::pair{std::vector<std::string>{"10.0.0.0/8", "::1"}, false},
          std::pair{std::vector<std::string>{"10.0.0.0/8", "127.0.0.1"}, true},
          std::pair{std::vector<std::string>{"127.0.0.0/8"}, true},
          std::pair{std::vector<std::string>{"127.0.0.2/32"}, false},
          std::pair{std::vector<std::string>{"0.0.0.0/0"}, true}}) {
        SCOPED_TRACE(allow[0] + " " + (served ? "serves" : "denies"));
        config.modbus.allow = allow;
        // The counters run on from case to case, so a denial is checked as a difference.
        const uint64_t denied = counters.denied;
        Start();
        zortest::RawClient client(port);
        ASSERT_TRUE(client.Send(zortest::Frame(1, zortest::ReadPdu(4, 0, 2))));
        EXPECT_EQ(!client.Receive(2000).empty(), served);
        EXPECT_EQ(counters.denied - denied, served ? 0u : 1u);
        server->Stop();
    }
}

TEST_F(ModbusServerTest, AnAddressInUseIsNamedWithTheReason) {
    Start();
    GatewayConfig second = config;
    second.modbus.listen = server->Where();
    ModbusServer other(second, cache, sink.Sink(), counters, 1000);
    std::string error;
    EXPECT_FALSE(other.Start(&error));
    EXPECT_NE(error.find(server->Where()), std::string::npos) << error;
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

TEST(ModbusSettings, ListenAndAllowEntriesAreCheckedAndExposureWarned) {
    std::string error;
    // A listen address is numeric with a port, an IPv6 one in brackets so that its colons cannot
    // be taken for the port's. Port 0 is valid, as the fixture needs it.
    for (const char* good : {"127.0.0.1:1502", "0.0.0.0:502", "[::1]:0", "[::]:1502"}) {
        EXPECT_TRUE(ValidListen(good, &error)) << good << ": " << error;
    }
    for (const char* bad : {"1502", "localhost:1502", "127.0.0.1:65536", "::1:1502",
                            "127.0.0.1:", "[::1]1502", "127.0.0.1:-1"}) {
        EXPECT_FALSE(ValidListen(bad, &error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
    for (const char* good : {"10.0.0.0/8", "192.168.1.7", "::1", "fd00::/8", "0.0.0.0/0"}) {
        EXPECT_TRUE(ValidAllow(good, &error)) << good << ": " << error;
    }
    // The prefix may not exceed the address's length, 32 bits for IPv4 and 128 for IPv6, nor be
    // left empty after the slash. Host names are not resolved.
    for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "plant-hmi", "::1/129", "10.0.0.0/"}) {
        EXPECT_FALSE(ValidAllow(bad, &error)) << bad;
    }

    GatewayConfig c;
    EXPECT_EQ(ListenWarning(c), "") << "loopback";
    // The warning needs three things together: an address beyond loopback, no allow list, and
    // writes permitted. The steps below take away one at a time, and the list is cleared again so
    // that read-only is tested by itself.
    c.modbus.listen = "0.0.0.0:502";
    EXPECT_NE(ListenWarning(c), "");
    c.modbus.allow = {"10.1.0.0/16"};
    EXPECT_EQ(ListenWarning(c), "");
    c.modbus.allow.clear();
    c.readOnly = true;
    EXPECT_EQ(ListenWarning(c), "");
}

// For counters that the server's threads change a little after the client has seen the effect.
bool Eventually(const std::function<bool()>& condition) {
    return zortest::Within(std::chrono::seconds(10), condition);
}

// Runs against a server with the default settings, started in SetUp, so changing config in a test
// comes too late. The bystander holds one connection throughout: connected is 1 at rest, and one
// place of the client limit is taken.
class HostileClientTest : public ModbusServerTest {
  protected:
    void SetUp() override {
        ModbusServerTest::SetUp();
        Start();
        bystander = std::make_unique<zortest::RawClient>(port);
        ExpectBystanderServed();
    }

    // The connection opened before the hostile one is still served, at once.
    void ExpectBystanderServed() {
        ASSERT_TRUE(bystander->Send(zortest::Frame(3, zortest::ReadPdu(4, 0, 18))));
        // Nine bytes of header, function and byte count, then 18 registers of two bytes: 45 in
        // all.
        EXPECT_EQ(bystander->Receive(1000).size(), 9u + 36u);
    }

    std::unique_ptr<zortest::RawClient> bystander;
};

// A header no Modbus client sends closes that connection before anything after it is
// read or waited for; the other connection goes on as if nothing happened.
TEST_F(HostileClientTest, ABadHeaderClosesThatConnectionOnly) {
    const std::string http = "GET / HTTP/1.1\r\nHost: gateway\r\n\r\n";
    // The length counts the unit and the PDU, at most 1 + 253, so 255 is the first value too
    // large. A read needs exactly 6, and 8 leaves two bytes over. The write of 16 has length 9,
    // which leaves room for two data bytes where its byte count says four. The HTTP text fails at
    // its third and fourth bytes, "T" and a space, which stand where the protocol id must be 0.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } kCases[] = {
        {"garbage", std::vector<uint8_t>(http.begin(), http.end())},
        {"a length of 65535", {0, 1, 0, 0, 0xFF, 0xFF, 1, 4, 0, 0, 0, 2}},
        {"a length of 255", {0, 1, 0, 0, 0, 255, 1, 4, 0, 0, 0, 2}},
        {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 4, 0, 0, 0, 2}},
        {"no function", {0, 1, 0, 0, 0, 1, 1}},
        {"a read longer than its PDU", {0, 1, 0, 0, 0, 8, 1, 4, 0, 0, 0, 2, 0, 0}},
        {"16 whose byte count exceeds its frame", {0, 1, 0, 0, 0, 9, 1, 16, 0, 0, 0, 1, 4, 0, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const uint64_t bad = counters.badFrames;
        zortest::RawClient hostile(port);
        ASSERT_TRUE(hostile.Send(c.bytes));
        EXPECT_TRUE(hostile.ClosedWithin(1000));
        EXPECT_EQ(counters.badFrames - bad, 1u);
        ExpectBystanderServed();
    }
}

// Half a frame then silence holds only its own connection, and not for long.
TEST_F(HostileClientTest, HalfAFrameThenSilenceIsClosedWithinTheFrameBound) {
    // The first stops inside the seven-byte header, the second after a whole header with three of
    // the six promised bytes, so both waits are covered.
    for (const auto& half :
         {std::vector<uint8_t>{0, 1, 0, 0, 0}, std::vector<uint8_t>{0, 1, 0, 0, 0, 6, 1, 4, 0}}) {
        const uint64_t idle = counters.idleClosed;
        zortest::RawClient hostile(port);
        ASSERT_TRUE(hostile.Send(half));
        ExpectBystanderServed();
        EXPECT_TRUE(hostile.ClosedWithin(ModbusServer::kFrameBoundMs + 1000));
        // Counted with the idle connections and not as a bad frame: what did arrive was valid.
        EXPECT_EQ(counters.idleClosed - idle, 1u);
    }
}

#if defined(__GLIBC__)
// A thousand connections at once: the limit's worth are served, the rest closed at once
// and counted, the bystander is answered throughout. Twice, and the second storm leaves
// the heap as the first did: what the first kept (threads' caches) is not kept again.
TEST_F(HostileClientTest, AThousandConnectionsAtOnceLeaveTheOthersServed) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int64_t heapAfter[2] = {};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const uint64_t accepted = counters.accepted, overLimit = counters.overLimit;
        const int64_t heapBefore = zortest::HeapInUse();
        std::vector<int> fds(1000);
        for (int& fd : fds) {
            // Non-blocking, so that a thousand connects are under way at once and none waits for
            // the server. Their results are not looked at, as the server's accepted counter tells
            // when all have arrived.
            fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        ExpectBystanderServed();
        EXPECT_TRUE(Eventually([&] { return counters.accepted - accepted >= 1000; }));
        // The limit is 32 and the bystander has one place, so 31 of the thousand are served and
        // 969 closed.
        EXPECT_EQ(counters.overLimit - overLimit, 1000u - 31u);
        EXPECT_EQ(counters.connected, 32u);
        ExpectBystanderServed();
        // Measured while the 31 are still connected: the whole storm may cost at most 1 MiB.
        EXPECT_LT(zortest::HeapInUse() - heapBefore, 1 << 20);
        for (int fd : fds) {
            close(fd);
        }
        fds = {};
        EXPECT_TRUE(Eventually([&] { return counters.connected == 1; }));
        ExpectBystanderServed();
        // Finished connections are joined as the next one comes.
        zortest::RawClient(port).ClosedWithin(100);
        heapAfter[round] = zortest::HeapInUse();
    }
    // 16 KiB over a thousand connections is about 16 bytes each, so even a small block kept for
    // every connection would show.
    EXPECT_LT(heapAfter[1] - heapAfter[0], 16 << 10);
}

// A client that asks and asks but never reads its answers: its connection is ended
// once an answer cannot be sent within the bound, and the others are served meanwhile.
TEST_F(HostileClientTest, AClientThatNeverReadsIsClosedAndOthersAreServed) {
    // A connection's thread come and gone first, so that what glibc keeps of one is kept.
    zortest::RawClient(port).ClosedWithin(100);
    ASSERT_TRUE(Eventually([&] { return counters.connected == 1; }));
    // Taken once only the bystander is left, so that the earlier connection does not count towards
    // the baseline.
    const int64_t heapBefore = zortest::HeapInUse();
    // A small window of its own, so that the server's answers back up at once.
    zortest::RawClient greedy(port, 4096);
    // Non-blocking, so that send reports a full socket instead of holding up the test, which has
    // the bystander to check meanwhile.
    const int flags = fcntl(greedy.Fd(), F_GETFL);
    fcntl(greedy.Fd(), F_SETFL, flags | O_NONBLOCK);
    // Each answers 259 bytes: the server's socket fills long before the requests end.
    const std::vector<uint8_t> request = zortest::Frame(1, zortest::ReadPdu(4, 100, 125));
    // A hundred requests are 1200 bytes to send and ask for 25,900 bytes of answers, so the
    // answers back up much sooner than the requests.
    std::vector<uint8_t> burst;
    for (int i = 0; i < 100; ++i) {
        burst.insert(burst.end(), request.begin(), request.end());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        // MSG_NOSIGNAL turns a send on a connection the server has closed into an error. Without
        // it SIGPIPE would end the whole test program.
        const ssize_t n = send(greedy.Fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            ended = true;
        } else if (n < 0) {
            // The socket is full, so the server is stuck on this client's answers: the moment at
            // which the others must still be served.
            ExpectBystanderServed();
            // The second way to see the end: only the bystander is still counted, even if send has
            // not reported an error yet.
            ended = counters.connected == 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(Eventually([&] { return counters.connected == 1; }));
    ExpectBystanderServed();
    // One more connection comes and goes so that the greedy one's finished thread is joined before
    // the heap is measured.
    zortest::RawClient(port).ClosedWithin(100);
    EXPECT_LT(zortest::HeapInUse() - heapBefore, 16 << 10);
}
#endif

}  // namespace
}  // namespace zorgateway
