// The MQTT publisher against a real broker: a mosquitto each test starts, the cache
// filled by the test, writes answered by a script, and the plant's side played by
// mosquitto_sub, mosquitto_pub and mosquitto_rr.
#include <gtest/gtest.h>

#include <signal.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "gateway/mqtt_publisher.h"
#include "gateway/mqtt_topics.h"
#include "media/time_stamp.h"
#include "tests/gateway/mqtt_broker.h"

namespace zorgateway {
namespace {

using namespace std::chrono_literals;
using zortest::Broker;
using zortest::Client;
using zortest::Has;
using zortest::Subscriber;

// The line as the test plays it: the cache's tags and a script of the driver's answers.
class ScriptedLine {
  public:
    // The position of a tag in this list is the index Read() takes. Each name must have at least
    // three characters, as three are copied.
    explicit ScriptedLine(std::vector<const char*> tags) {
        std::vector<TagState> states;
        for (const char* tag : tags) {
            TagState t;
            t.feeder = zor::FeederOfTag(tag);
            t.op = zor::OperationOfTag(tag);
            std::memcpy(t.tag, tag, 3);
            states.push_back(t);
        }
        cache.SetTags(states);
        // 60 s in microseconds: longer than the tests' usual waits, so a value turns stale because
        // a test makes it so and not by age.
        cache.SetStaleAfterUs(60'000'000);
        LineState line;
        line.portUp = true;
        cache.UpdateLine(line);
    }

    // A new good reading of the tag at `index`.
    void Read(size_t index, double value) {
        // Starting from the stored state keeps the feeder, the operation and the tag name; only
        // what a reading changes is set below.
        TagState t = cache.Tag(index);
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        t.hasValue = true;
        t.value = value;
        // to_chars writes the shortest text that reads back as the same number and no terminating
        // zero, so its end pointer bounds the text: 12.5 gives "12.5" and 10 gives "10".
        t.valueText.assign(text, end);
        t.valueTimeUs = t.readTimeUs = zorhealth::NowUnixMicros();
        t.lastResult = 0;
        t.lastFailure = zorhealth::FailureKind::kNone;
        t.good++;
        cache.Update(index, t);
        LineState line = cache.Line();
        line.sweeps++;
        cache.UpdateLine(line);
    }

    // The function keeps a pointer to this object, so the ScriptedLine must outlive the publisher
    // that calls it. The request is recorded and its answer copied under one lock; `done` is
    // called after the lock is released.
    WriteSink Sink() {
        return [this](const WriteRequest& r, std::function<void(const WriteResult&)> done) {
            WriteResult result;
            {
                std::lock_guard lock(mutex);
                requests.push_back(r);
                result = answer;
            }
            // Only a successful write echoes the value as written; for a failure `written` stays
            // as the script set it.
            if (result.result == 0) {
                char text[32];
                result.written.assign(text, std::to_chars(text, text + sizeof text, r.value).ptr);
            }
            // As the line owner does: on another thread, later.
            std::thread([done, result] { done(result); }).detach();
            return Submitted::kQueued;
        };
    }

    // A copy taken under the lock, so a test can look at it while the publisher goes on writing.
    std::vector<WriteRequest> Requests() {
        std::lock_guard lock(mutex);
        return requests;
    }

    Cache cache;
    std::mutex mutex;
    std::vector<WriteRequest> requests;
    // Given to each request until a test replaces it, so a test sets it before it sends the
    // command. Left as built, it answers ok.
    WriteResult answer;
};

// What the publisher said of its connection.
struct Said {
    std::mutex mutex;
    std::string text;
    std::function<void(std::string_view)> Sink() {
        // The view is copied into `text` during the call and not kept. The function points to this
        // object, so Said must outlive the publisher.
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            text.append(line).append("\n");
        };
    }
    std::string All() {
        std::lock_guard lock(mutex);
        return text;
    }
};

// Takes the broker's port into the URL, so the broker must have started. Tag 151 gets a deadband
// of 0.5 and 181 one of 0; the fixture's other two tags have no entry here.
GatewayConfig Config(const Broker& broker) {
    GatewayConfig c;
    c.mqtt.url = broker.Url();
    c.line.feeders = {1, 2};
    c.line.tags = {{"151", 0, "kg/h", 0.5}, {"181", 0, "kg/h", 0}};
    return c;
}

class MqttPublisherTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(broker.Start()) << broker.Log(); }

    // The publisher refers to the fixture's cache, counters and `said`. Tests hold it in a local
    // variable, so it is gone before these members are.
    std::unique_ptr<MqttPublisher> Start(const GatewayConfig& config, const std::string& line,
                                         const std::string& password = "") {
        auto p = std::make_unique<MqttPublisher>(config, scripted.cache, scripted.Sink(), counters,
                                                 line, password, said.Sink());
        std::string error;
        MqttStartError why;
        // EXPECT and not ASSERT, as an ASSERT cannot be used in a function that returns a value. A
        // test therefore goes on even after a failed start.
        EXPECT_TRUE(p->Start(&error, &why)) << error;
        return p;
    }

    Broker broker;
    // Indexes for Read(): 0 is 151, 1 is 181, 2 is 186 and 3 is 251.
    ScriptedLine scripted{{"151", "181", "186", "251"}};
    MqttCounters counters;
    Said said;
};

TEST_F(MqttPublisherTest, PublishesTagsRetainedOnChangeBeyondTheDeadband) {
    // Subscribed before the publisher starts, so its messages arrive as live ones, which the
    // leading 0 of the RETAIN flag shows below.
    Subscriber live(broker, {"zorlw/line1/#"});
    scripted.Read(0, 10);
    scripted.Read(1, 12.5);
    auto publisher = Start(Config(broker), "line1");
    EXPECT_NE(live.WaitFor({"0 zorlw/line1/status online"}), "");
    EXPECT_NE(live.WaitFor({"zorlw/line1/feeder1/present_feed_rate ",
                            R"({"value":10,"unit":"kg/h")", R"("quality":"good","failure":null})"}),
              "");
    EXPECT_NE(live.WaitFor({"zorlw/line1/feeder1/feed_rate_setpoint ", R"("value":12.5)"}), "");
    EXPECT_NE(live.WaitFor({"zorlw/line1/feeder1 ", R"({"feeder":1,)",
                            R"("present_feed_rate":{"value":10,)", R"("feed_rate_setpoint":{)"}),
              "");
    EXPECT_NE(live.WaitFor({"zorlw/line1/health ", R"("port":"up")", R"("mqtt":{)"}), "");
    // Never read: nothing said of it yet.
    for (const std::string& line : live.Lines()) {
        // The space after the name picks out the tag's own topic; inside a feeder's JSON the name
        // is followed by a quote.
        EXPECT_FALSE(Has(line, "learn_file_number ")) << line;
    }

    // 0.4 is inside 151's deadband of 0.5; 11 is not.
    scripted.Read(0, 10.4);
    scripted.Read(0, 11);
    // Waiting for 11 first gives the check below an end point: messages of one topic arrive in
    // order, so a published 10.4 would already be among the lines.
    EXPECT_NE(live.WaitFor({"present_feed_rate ", R"({"value":11,)"}), "");
    for (const std::string& line : live.Lines()) {
        EXPECT_FALSE(Has(line, "present_feed_rate {\"value\":10.4")) << line;
    }

    // A subscriber that comes later is handed the retained values.
    const zore2e::ProgramRun late = Client(
        broker, "mosquitto_sub",
        {"-t", "zorlw/line1/feeder1/present_feed_rate", "-C", "1", "-W", "5", "-F", "%r %p"});
    // The leading 1 is the RETAIN flag: this came from the broker's store and not from a new
    // publication.
    EXPECT_TRUE(Has(late.out, R"(1 {"value":11,)")) << late.out << late.err;

    publisher->Stop();
    EXPECT_NE(live.WaitFor({"0 zorlw/line1/status offline"}), "");
    // Equal counts after Stop() mean that nothing was dropped and nothing was left unsent, the
    // offline status included.
    EXPECT_EQ(counters.produced.load(), counters.published.load());
}

TEST_F(MqttPublisherTest, AStaleOrFailedValueIsNeverPublishedAsGood) {
    Subscriber live(broker, {"zorlw/line1/feeder1/present_feed_rate"});
    scripted.Read(0, 10);
    auto publisher = Start(Config(broker), "line1");
    EXPECT_NE(live.WaitFor({R"("value":10,)", R"("quality":"good")"}), "");

    // No new reading is made here. The port going down is enough to have the same value published
    // again, now as stale.
    LineState down = scripted.cache.Line();
    down.portUp = false;
    scripted.cache.UpdateLine(down);
    EXPECT_NE(live.WaitFor({R"("value":10,)", R"("quality":"stale")"}), "");

    TagState t = scripted.cache.Tag(0);
    // Only the time of the last read moves on, not the time of the value, so the 3,000,000 us
    // between them appear as last_age_s 3.000. The old number moves to last_value and `value`
    // becomes null. The port is still down here, yet the failed read makes the quality bad and not
    // stale.
    t.readTimeUs += 3'000'000;
    t.lastResult = 2;
    t.lastFailure = zorhealth::FailureKind::kNoReply;
    scripted.cache.Update(0, t);
    EXPECT_NE(live.WaitFor(
                  {R"("value":null,)",
                   R"("quality":"bad","failure":"no_reply","last_value":10,"last_age_s":3.000)"}),
              "");
}

TEST_F(MqttPublisherTest, ASetIsWrittenAndAnsweredOnItsResponseTopicOrItsResultTopic) {
    auto publisher = Start(Config(broker), "line1");
    // Checked before anything is sent: with no subscription at the broker the set would reach
    // nobody, and mosquitto_rr would wait its 10 s for nothing.
    ASSERT_TRUE(publisher->TakesCommands());
    const std::string set = "zorlw/line1/feeder1/feed_rate_setpoint/set";
    // mosquitto_rr sends a Response Topic and Correlation Data and waits for the answer.
    const zore2e::ProgramRun rr =
        Client(broker, "mosquitto_rr",
               {"-t", set, "-e", "replies/me", "-m", R"({"value":12.5,"id":"a1"})", "-W", "10"});
    EXPECT_EQ(rr.exitCode, 0) << rr.err;
    EXPECT_EQ(rr.out, R"({"id":"a1","result":"ok","written":12.5,"detail":null})"
                      "\n");
    auto requests = scripted.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].feeder, 1);
    // The topic gives the name feed_rate_setpoint, and the request must carry the operation found
    // under "01".
    EXPECT_EQ(requests[0].op, zor::FindOperation("01"));
    EXPECT_EQ(requests[0].value, 12.5);

    // Without a Response Topic the answer goes to <set>/result.
    Subscriber results(broker, {"zorlw/line1/+/+/set/result"});
    // Set before the command is sent, as the sink copies the answer when the request arrives. The
    // payload is a bare 1 without an id, so the answer says "id":null.
    scripted.answer = {
        1, false, false, zorhealth::FailureKind::kRefused, "", "the controller answered !"};
    Client(broker, "mosquitto_pub", {"-t", "zorlw/line1/feeder2/reset_total/set", "-m", "1"});
    EXPECT_NE(
        results.WaitFor(
            {"zorlw/line1/feeder2/reset_total/set/result ",
             R"({"id":null,"result":"refused","written":null,"detail":"the controller answered !"})"}),
        "");
    // Result 2 is answered as no_reply, here together with the failure kind kPortNotOpen.
    scripted.answer = {2, true, false, zorhealth::FailureKind::kPortNotOpen, "", "port lost"};
    Client(broker, "mosquitto_pub", {"-t", set, "-m", R"({"value":3,"id":"down"})"});
    EXPECT_NE(results.WaitFor({R"({"id":"down","result":"no_reply")"}), "");
    requests = scripted.Requests();
    // Three sets made three requests, so neither the refused write nor the unanswered one was
    // tried a second time.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].op, zor::FindOperation("07"));
    EXPECT_EQ(requests[1].feeder, 2);
}

TEST_F(MqttPublisherTest, WhatCannotBeWrittenIsRejectedWithItsReasonAndNothingIsWritten) {
    GatewayConfig config = Config(broker);
    auto publisher = Start(config, "line1");
    Subscriber results(broker, {"zorlw/line1/+/+/set/result"});
    // `detail` is looked for in the raw JSON of the answer, where quotes inside a string carry a
    // backslash; hence the doubled escapes around "value".
    const struct {
        const char* topic;
        const char* payload;
        const char* detail;
    } cases[] = {
        {"feeder1/feed_rate_setpoint/set", "twelve", "malformed: not a number"},
        {"feeder1/feed_rate_setpoint/set", R"({"value":"1","id":"q"})",
         "malformed: \\\"value\\\" is not a number"},
        {"feeder1/feed_rate_setpoint/set", R"({"id":"q"})", "malformed: no value"},
        {"feeder1/present_feed_rate/set", "1", "read-only tag: present_feed_rate"},
        {"feeder1/no_such/set", "1", "unknown tag: no_such"},
        {"feeder3/feed_rate_setpoint/set", "1", "feeder 3 is not on this gateway"},
        {"feeder1/learn_file_number/set", "1.5", "out of range: learn_file_number"},
        {"feeder1/learn_file_number/set", "65536", "out of range"},
        {"feeder1/feed_rate_setpoint/set", "1e9", "out of range"},
    };
    // Each case waits for its answer before the next is sent. Feeder 3 is rejected because
    // Config() lists only feeders 1 and 2.
    for (const auto& c : cases) {
        const std::string topic = std::string("zorlw/line1/") + c.topic;
        Client(broker, "mosquitto_pub", {"-t", topic, "-m", c.payload});
        EXPECT_NE(results.WaitFor({topic + "/result ", R"("result":"rejected")", c.detail}), "")
            << c.topic << " " << c.payload;
    }
    // All answers are in by now, so a request that slipped through to the line would show here.
    // The counter must agree too: one rejection for each case.
    EXPECT_TRUE(scripted.Requests().empty());
    EXPECT_EQ(counters.rejected.load(), std::size(cases));
}

TEST_F(MqttPublisherTest, ARetainedSetIsRejectedClearedAndNeverWritten) {
    const std::string set = "zorlw/line1/feeder1/feed_rate_setpoint/set";
    // Left at the broker before the gateway came: replayed to it when it subscribes.
    Client(broker, "mosquitto_pub", {"-t", set, "-m", "99", "-r"});
    // This must subscribe before the publisher starts, as the rejection of the old set is sent as
    // soon as the publisher has subscribed.
    Subscriber results(broker, {set + "/result"});
    auto publisher = Start(Config(broker), "line1");
    EXPECT_NE(results.WaitFor({R"("result":"rejected")", R"("detail":"retained")"}), "");
    // A retained set sent while it listens is no better.
    Client(broker, "mosquitto_pub", {"-t", set, "-m", R"({"value":5,"id":"r2"})", "-r"});
    // For a subscription that already exists a broker clears the RETAIN flag, unless the client
    // asked for MQTT 5's Retain As Published. This case shows that the publisher can tell a
    // retained set there as well. The id is still read from the payload and returned.
    EXPECT_NE(results.WaitFor({R"("id":"r2","result":"rejected")", R"("detail":"retained")"}), "");
    // Cleared: nothing retained is left on the set topic for the next gateway.
    const zore2e::ProgramRun left =
        Client(broker, "mosquitto_sub", {"-t", set, "--retained-only", "-W", "1", "-C", "1"});
    // With --retained-only and a limit of 1 s, empty output means that the broker holds nothing on
    // this topic.
    EXPECT_EQ(left.out, "");
    publisher->Stop();
    // A second gateway on the same line: had a set stayed at the broker, it would be replayed to
    // this one when it subscribes.
    auto again = Start(Config(broker), "line1");
    const zore2e::ProgramRun rr =
        Client(broker, "mosquitto_rr", {"-t", set, "-e", "r/me", "-m", "7", "-W", "10"});
    EXPECT_TRUE(Has(rr.out, R"("result":"ok","written":7)")) << rr.out << rr.err;
    const auto requests = scripted.Requests();
    // The one request is the 7 just sent; neither 99 nor 5 reached the line from either publisher.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].value, 7);
}

TEST_F(MqttPublisherTest, AReadOnlyGatewayRefusesEveryWrite) {
    GatewayConfig config = Config(broker);
    // The set is still received and answered with its reason, so the sender is not left waiting
    // for a timeout.
    config.readOnly = true;
    auto publisher = Start(config, "line1");
    const zore2e::ProgramRun rr =
        Client(broker, "mosquitto_rr",
               {"-t", "zorlw/line1/feeder1/reset_total/set", "-e", "r/me", "-m", "1", "-W", "10"});
    EXPECT_TRUE(Has(rr.out, R"("result":"rejected","written":null,"detail":"read-only gateway")"))
        << rr.out << rr.err;
    EXPECT_TRUE(scripted.Requests().empty());
}

// The broker killed mid-run and started again on its port: what was produced meanwhile is
// kept (the oldest dropped past the buffer's size), sent when it is back, and every message
// is accounted for.
TEST_F(MqttPublisherTest, ABrokerThatComesBackGetsTheBufferAndTheSubscriptionsAgain) {
    GatewayConfig config = Config(broker);
    // Small on purpose: the nine readings made while the broker is away cannot all fit.
    config.mqtt.bufferMessages = 4;
    config.line.tags = {{"151", 0, "", 0}};  // deadband 0: every reading is a message
    auto publisher = Start(config, "line1");
    scripted.Read(0, 1);
    // Waits up to 4 s until the first messages have gone out, so the broker is killed under a
    // publisher that is already at work.
    for (int i = 0; i < 200 && counters.published.load() < 3; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    broker.Kill();
    // The readings below must fall into the time without a connection, so the loss has to be
    // noticed first; this allows 5 s.
    for (int i = 0; i < 250 && counters.connected.load(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(counters.connected.load());
    // The cache holds one state for each tag, so a quick second reading would replace the first
    // unseen. Each reading therefore waits, up to 1 s, until the count of produced messages has
    // moved.
    for (int n = 2; n <= 10; ++n) {
        const uint64_t before = counters.produced.load();
        scripted.Read(0, n);
        for (int i = 0; i < 100 && counters.produced.load() == before; ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // If the nine readings were the only messages, five would be dropped and four would wait.
    // Others may be produced too, so the test asks for a full buffer, some drops and a sum that
    // adds up.
    EXPECT_EQ(counters.waiting.load(), 4u);
    EXPECT_GT(counters.dropped.load(), 0u);
    EXPECT_EQ(counters.produced.load(),
              counters.published.load() + counters.dropped.load() + counters.waiting.load());

    ASSERT_TRUE(broker.Start()) << broker.Log();
    // Up to 20 s, as the publisher reconnects in its own time. The first connection counts as 1
    // and the return as 2.
    for (int i = 0; i < 1000 && counters.connects.load() < 2; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(counters.connects.load(), 2u) << said.All();
    EXPECT_TRUE(Has(said.All(), "lost the broker")) << said.All();
    // The last reading made while it was away reached it, and the health says how many
    // were dropped.
    const Subscriber last(broker, {"zorlw/line1/feeder1/present_feed_rate", "zorlw/line1/health"});
    // The oldest messages are dropped first, so the last reading, 10, must have outlived the
    // overflow.
    EXPECT_NE(last.WaitFor({"present_feed_rate ", R"({"value":10,)"}), "");
    EXPECT_NE(last.WaitFor({"health ", R"("connects":2,)",
                            "\"dropped\":" + std::to_string(counters.dropped.load()) + ","}),
              "");
    // The buffer may still be draining when the first messages are seen, so the final sums wait
    // until nothing is left in it.
    for (int i = 0; i < 100 && counters.waiting.load() > 0; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(counters.waiting.load(), 0u);
    EXPECT_EQ(counters.produced.load(), counters.published.load() + counters.dropped.load());
    // Subscribed again: a set is taken.
    const zore2e::ProgramRun rr = Client(
        broker, "mosquitto_rr",
        {"-t", "zorlw/line1/feeder1/feed_rate_setpoint/set", "-e", "r/me", "-m", "4", "-W", "10"});
    EXPECT_TRUE(Has(rr.out, R"("result":"ok")")) << rr.out << rr.err;
}

}  // namespace
}  // namespace zorgateway

namespace zorgateway {
namespace {

// A publisher on a broker of the test's own configuration; Start's outcome kept.
struct Attempt {
    bool started = false;
    MqttStartError why = MqttStartError::kNone;
    std::string error;
};
// The publisher is handed out through `out` even when its start fails, so the caller decides when
// it ends; line, counters and said must live until then. The line name is "sec" in each attempt,
// so its topics begin with zorlw/sec/.
Attempt TryStart(const GatewayConfig& config, ScriptedLine& line, MqttCounters& counters,
                 Said& said, const std::string& password, std::unique_ptr<MqttPublisher>* out) {
    *out = std::make_unique<MqttPublisher>(config, line.cache, line.Sink(), counters, "sec",
                                           password, said.Sink());
    Attempt a;
    a.started = (*out)->Start(&a.error, &a.why);
    return a;
}

TEST(MqttBrokerAccess, WrongCredentialsAreRefusedAtStartAndThePasswordIsNeverSaid) {
    const std::string secret = "s3cret-Pa55";
    zortest::TempFolder files;
    // The file must exist before mosquitto_passwd runs: without its -c option the program changes
    // a password file but does not create one.
    const std::string passwords = files.File("passwords", "");
    ASSERT_EQ(
        zore2e::RunProgram("/usr/bin/mosquitto_passwd", {"-b", passwords, "gw", secret}).exitCode,
        0);
    const std::string acl = files.File("acl", "user gw\ntopic readwrite zorlw/sec/#\n");
    // Broker::Start() adds "allow_anonymous true" only when neither this option nor a password
    // file is named in the extra lines, so here anonymous clients stay out.
    Broker broker("allow_anonymous false\npassword_file " + passwords + "\nacl_file " + acl + "\n");
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ScriptedLine line({"151"});
    line.Read(0, 3);
    GatewayConfig config = Config(broker);
    config.mqtt.user = "gw";

    // One good login, one known user with a bad password and one unknown user. The bad password
    // contains the secret, so a message that quoted it would be caught by the search below.
    const struct {
        const char* user;
        std::string password;
        bool ok;
    } cases[] = {{"gw", secret, true}, {"gw", "wrong-" + secret, false}, {"nobody", secret, false}};
    for (const auto& c : cases) {
        // New counters for each case, so each count checked below is that of a single start.
        MqttCounters counters;
        Said said;
        std::unique_ptr<MqttPublisher> p;
        config.mqtt.user = c.user;
        const Attempt a = TryStart(config, line, counters, said, c.password, &p);
        EXPECT_EQ(a.started, c.ok) << c.user << ": " << a.error << said.All();
        if (!c.ok) {
            EXPECT_EQ(a.why, MqttStartError::kRefused);
            // Either wording is accepted, as the broker chooses which of the two reasons it gives.
            EXPECT_TRUE(Has(a.error, "refused the connection: Not authorized") ||
                        Has(a.error, "refused the connection: Bad user name or password"))
                << a.error;
            EXPECT_EQ(counters.refusals.load(), 1u);
        } else {
            EXPECT_EQ(counters.connects.load(), 1u);
        }
        // The publisher ends before the texts are searched, so whatever it says while closing is
        // covered as well.
        p.reset();
        for (const std::string& text : {a.error, said.All()}) {
            EXPECT_FALSE(Has(text, secret)) << text;
        }
    }
    EXPECT_FALSE(Has(broker.Log(), secret));
}

// A broker that stops taking the password once the gateway runs: the gateway keeps
// trying with backoff, counts each refusal, and is back once the password is good again.
TEST(MqttBrokerAccess, ARefusalAfterTheStartIsRetriedAndCounted) {
    const std::string secret = "later-S3cret";
    zortest::TempFolder files;
    const std::string passwords = files.File("passwords", "");
    // With -b the password comes from the command line, and the entry of an existing user is
    // replaced. Returns whether the program succeeded.
    const auto setPassword = [&](const std::string& password) {
        return zore2e::RunProgram("/usr/bin/mosquitto_passwd", {"-b", passwords, "gw", password})
                   .exitCode == 0;
    };
    ASSERT_TRUE(setPassword(secret));
    Broker broker("allow_anonymous false\npassword_file " + passwords + "\n");
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ScriptedLine line({"151"});
    GatewayConfig config = Config(broker);
    config.mqtt.user = "gw";
    MqttCounters counters;
    Said said;
    std::unique_ptr<MqttPublisher> p;
    ASSERT_TRUE(TryStart(config, line, counters, said, secret, &p).started);

    // The broker is down while the file changes and reads it again on its start. It returns on the
    // same port, so the publisher's URL still holds.
    broker.Kill();
    ASSERT_TRUE(setPassword("another"));
    ASSERT_TRUE(broker.Start()) << broker.Log();
    // A second refusal proves that the first did not end the attempts; this allows 10 s for the
    // two.
    for (int i = 0; i < 500 && counters.refusals.load() < 2; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(counters.refusals.load(), 2u) << said.All();
    EXPECT_FALSE(counters.connected.load());

    broker.Kill();
    ASSERT_TRUE(setPassword(secret));
    ASSERT_TRUE(broker.Start()) << broker.Log();
    // Up to 30 s, as the pause between attempts may have grown with the refusals. Those do not
    // count as connects, so the total is 2: the start and this return.
    for (int i = 0; i < 1500 && counters.connects.load() < 2; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(counters.connects.load(), 2u) << said.All();
    const std::string text = said.All();
    EXPECT_TRUE(Has(text, "Not authorized") || Has(text, "Bad user name or password")) << text;
    EXPECT_FALSE(Has(text, secret));
}

TEST(MqttBrokerAccess, TlsWithTheBrokersCaAndAClientCertificate) {
    zortest::TempFolder pki;
    // A CA, the broker's certificate for 127.0.0.1 and a client's; a second CA that
    // signed neither.
    const std::string script = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
key ca; openssl req -x509 -new -key ca.key -subj /CN=plant-ca -days 1 -out ca.crt
key other; openssl req -x509 -new -key other.key -subj /CN=other-ca -days 1 -out other.crt
for who in server client; do
  key $who
  openssl req -new -key $who.key -subj /CN=127.0.0.1 -out $who.csr
  printf 'subjectAltName=IP:127.0.0.1\n' > $who.ext
  openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -extfile $who.ext -out $who.crt 2>/dev/null
done)";
    // The script uses bare file names, so it must run inside the folder; the quotes keep a path
    // with spaces whole. `set -e` ends it at a failing command, which the exit code then shows.
    const zore2e::ProgramRun made =
        zore2e::RunProgram("/bin/sh", {"-c", "cd '" + pki.Path() + "' && " + script});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string d = pki.Path() + "/";
    // The TLS options follow the listener line that Start() writes, so they apply to that
    // listener. With require_certificate the broker also turns away clients that show no
    // certificate of this CA.
    Broker broker("cafile " + d + "ca.crt\ncertfile " + d + "server.crt\nkeyfile " + d +
                  "server.key\nrequire_certificate true\n");
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ScriptedLine line({"151"});
    line.Read(0, 3);

    // The first case is right on both sides. In the second the publisher expects a CA that did not
    // sign the broker's certificate; in the third the publisher has no certificate to show.
    const struct {
        const char* ca;
        bool cert;
        bool ok;
    } cases[] = {{"ca.crt", true, true}, {"other.crt", true, false}, {"ca.crt", false, false}};
    for (const auto& c : cases) {
        GatewayConfig config = Config(broker);
        // Only the scheme changes, from mqtt to mqtts; the port is the same listener's.
        config.mqtt.url = broker.Url("mqtts");
        config.mqtt.caFile = d + c.ca;
        if (c.cert) {
            config.mqtt.certFile = d + "client.crt";
            config.mqtt.keyFile = d + "client.key";
        }
        MqttCounters counters;
        Said said;
        std::unique_ptr<MqttPublisher> p;
        const Attempt a = TryStart(config, line, counters, said, "", &p);
        EXPECT_EQ(a.started, c.ok) << c.ca << " " << c.cert << ": " << a.error << said.All();
        if (c.ok) {
            // This client must show a certificate too. It gets the 3 read before the start, which
            // the broker kept as a retained message.
            const zore2e::ProgramRun got = Client(
                broker, "mosquitto_sub",
                {"--cafile", d + "ca.crt", "--cert", d + "client.crt", "--key", d + "client.key",
                 "-t", "zorlw/sec/feeder1/present_feed_rate", "-C", "1", "-W", "5"});
            EXPECT_TRUE(Has(got.out, R"({"value":3,)")) << got.out << got.err;
        } else {
            // Both failures happen in the TLS handshake, before any login, and are reported as a
            // refusal with TLS in the text.
            EXPECT_EQ(a.why, MqttStartError::kRefused);
            EXPECT_TRUE(Has(a.error, "TLS")) << a.error;
        }
    }
}

}  // namespace
}  // namespace zorgateway

namespace zorgateway {
namespace {

// Two lines announce their feeders to Home Assistant: every payload is what its documented
// fields allow, every topic named is one the gateway publishes or takes, every unique id
// is unique across both lines, and Home Assistant coming online gets them again.
TEST_F(MqttPublisherTest, HomeAssistantDiscoveryOfTwoLines) {
    // The extra -F comes after the one Subscriber sets and takes its place, so these lines are
    // topic and payload without the RETAIN flag, as the checking script reads them.
    Subscriber discovery(broker, {"homeassistant/+/+/+/config"}, {"-F", "%t %p"});
    Subscriber published(broker, {"zorlw/#"});
    GatewayConfig config = Config(broker);
    config.mqtt.haDiscovery = true;
    // All four tags get a value, 1 to 4, so that each state topic announced below also has a
    // message to find.
    for (size_t i = 0; i < 4; ++i) {
        scripted.Read(i, 1.0 + static_cast<double>(i));
    }
    auto a = Start(config, "line-a");
    MqttCounters countersB;
    // Both publishers share the cache and the sink and differ in their line name, so equal ids or
    // topics could only come from leaving that name out. Separate counters keep their numbers
    // apart.
    MqttPublisher b(config, scripted.cache, scripted.Sink(), countersB, "line-b", "", said.Sink());
    std::string error;
    MqttStartError why;
    ASSERT_TRUE(b.Start(&error, &why)) << error;
    // Per line: 4 polled tags (two of them settings' read-backs: numbers) and a reset
    // button for each of the two feeders.
    const size_t perLine = 4 + 2;
    // Six announcements for each line make 12. The wait ends at 12, and the exact comparison that
    // follows also catches any surplus already received.
    for (int i = 0; i < 500 && discovery.Lines().size() < 2 * perLine; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    const std::vector<std::string> lines = discovery.Lines();
    ASSERT_EQ(lines.size(), 2 * perLine);
    std::string all;
    for (const std::string& l : lines) {
        all += l + "\n";
    }
    // The payloads go through a file to a Python script, which checks them against the schema;
    // exit code 0 means that all passed.
    const std::string file = broker.Folder().File("discovery.txt", all);
    const zore2e::ProgramRun check = zore2e::RunProgram(
        "/usr/bin/python3", {ZOR_SOURCE_DIR "/tests/gateway/check_ha_discovery.py",
                             ZOR_SOURCE_DIR "/tests/gateway/ha_discovery.schema.json", file});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

    std::set<std::string> uniqueIds;
    const std::regex field(
        R"re("(unique_id|state_topic|command_topic|availability_topic)":"([^"]+)")re");
    // Built with the same prefix and line names as the two publishers, so the announced topics can
    // be compared with what each line uses.
    const Topics topicsA("zorlw", "line-a"), topicsB("zorlw", "line-b");
    for (const std::string& l : lines) {
        for (std::sregex_iterator m(l.begin(), l.end(), field), end; m != end; ++m) {
            const std::string key = (*m)[1], value = (*m)[2];
            if (key == "unique_id") {
                // insert() returns false in `second` for a value already present, so an id shared
                // by the two lines, or by two entities of one line, fails here.
                EXPECT_TRUE(uniqueIds.insert(value).second) << "twice: " << value;
            } else if (key == "state_topic") {
                // The topic must have carried a JSON object as a live message; `published` was
                // subscribed before either gateway started.
                EXPECT_NE(published.WaitFor({"0 " + value + " {"}), "") << value;
            } else if (key == "command_topic") {
                // The topic must parse as a set of one of the two lines and also name a known
                // operation: a target without an operation is not enough.
                SetTarget target;
                EXPECT_TRUE(
                    (topicsA.ParseSet(value, &target) || topicsB.ParseSet(value, &target)) &&
                    target.op != nullptr)
                    << value;
            } else {
                EXPECT_TRUE(value == topicsA.Status() || value == topicsB.Status()) << value;
            }
        }
    }
    EXPECT_EQ(uniqueIds.size(), 2 * perLine);
    // A number's command is one the gateway takes: written through the line.
    const zore2e::ProgramRun rr = Client(
        broker, "mosquitto_rr",
        {"-t", "zorlw/line-b/feeder1/learn_file_number/set", "-e", "r/me", "-m", "3", "-W", "10"});
    EXPECT_TRUE(Has(rr.out, R"("result":"ok")")) << rr.out;

    // Home Assistant sends this message when it starts. Both gateways must then announce
    // everything again, which takes the count from 12 to 24.
    Client(broker, "mosquitto_pub", {"-t", "homeassistant/status", "-m", "online"});
    for (int i = 0; i < 500 && discovery.Lines().size() < 4 * perLine; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(discovery.Lines().size(), 4 * perLine);
}

}  // namespace
}  // namespace zorgateway

namespace zorgateway {
namespace {

// A broker of MQTT 3.1.1 alone (a script of the test's own, as mosquitto speaks 5): the
// gateway connects again with 3.1.1 and publishes, but takes no commands, as it could not
// tell a retained set from a new one, and says so once.
TEST(MqttOlderBroker, AThreeOneOneBrokerGetsTheValuesButGivesNoCommands) {
    zortest::TempFolder dir;
    const std::string portFile = dir.Path() + "/port", out = dir.Path() + "/out";
    const int pid = zore2e::StartProgram(
        "/usr/bin/python3", {ZOR_SOURCE_DIR "/tests/gateway/mqtt311_broker.py", portFile}, out,
        dir.Path() + "/err");
    ASSERT_GT(pid, 0);
    // The script writes its port into the file, so a file with content means that the URL below
    // can be built. The wait is at most 10 s.
    for (int i = 0; i < 500 && zortest::Slurp(portFile).empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ScriptedLine line({"151"});
    line.Read(0, 5);
    // Built by hand and not with Config(), which needs a Broker for its URL.
    GatewayConfig config;
    config.mqtt.url = "mqtt://127.0.0.1:" + zortest::Slurp(portFile);
    config.line.feeders = {1};
    MqttCounters counters;
    Said said;
    {
        // The inner block ends the publisher while the script still runs, so its closing messages
        // still find a broker.
        MqttPublisher p(config, line.cache, line.Sink(), counters, "old", "", said.Sink());
        std::string error;
        MqttStartError why;
        ASSERT_TRUE(p.Start(&error, &why)) << error;
        // Waits up to 10 s for a first message under the feeder, so the checks below look at a
        // publisher that has already sent values.
        for (int i = 0; i < 500 && !Has(zortest::Slurp(out), "publish zorlw/old/feeder1/"); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(p.TakesCommands());
    }
    kill(pid, SIGKILL);
    // The output is read only after the script has ended, so nothing more can be added to it.
    zore2e::WaitForProgram(pid, 10s);
    const std::string seen = zortest::Slurp(out);
    // The order matters: MQTT 5 is tried first, and 3.1.1 only after the broker has refused it.
    EXPECT_TRUE(Has(seen, "refused protocol level 5\nconnected 3.1.1\n")) << seen;
    EXPECT_TRUE(Has(seen, "publish zorlw/old/status\n")) << seen;
    EXPECT_TRUE(Has(seen, "publish zorlw/old/feeder1/present_feed_rate\n")) << seen;
    // Commands are not received and then ignored: the publisher does not even subscribe.
    EXPECT_FALSE(Has(seen, "subscribe")) << seen;
    EXPECT_EQ(zortest::Count(said.All(), "MQTT 3.1.1 only"), 1u) << said.All();
}

}  // namespace
}  // namespace zorgateway
