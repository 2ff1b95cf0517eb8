// The gateway's status: the JSON line and the screen made from one snapshot of a cache
// and counters filled by the test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "gateway/status_view.h"
#include "tags/address.h"

namespace {

using namespace zorgateway;

// A fixed time in microseconds, so that ages and the up time come out the same on every run.
constexpr int64_t kNow = 1700000000000000;

// Three tags: one good, one whose last reading failed, one never read; a line that lost
// its port once; a few requests and exceptions.
struct Fixture {
    GatewayConfig config;
    Cache cache;
    GatewayCounters counters;

    Fixture() {
        config.line.name = "plc3-ttyUSB0";
        config.line.port.port = "ttyUSB0";
        std::vector<TagState> tags(3);
        for (size_t i = 0; i < tags.size(); ++i) {
            tags[i].feeder = static_cast<int>(i) + 1;
            tags[i].op = zor::FindOperation("51");
        }
        // The list must be set first: the updates below address its tags by their index. Index 2
        // gets no update and stays as a tag that was never read.
        cache.SetTags(tags);
        TagState good = tags[0];
        good.hasValue = true;
        good.valueTimeUs = good.readTimeUs = kNow - 1000;
        good.lastResult = 0;
        cache.Update(0, good);
        // hasValue is not set here, so this tag failed without a good reading before it.
        TagState bad = tags[1];
        bad.readTimeUs = kNow - 1000;
        bad.lastResult = 2;
        bad.lastFailure = zorhealth::FailureKind::kNoReply;
        cache.Update(1, bad);
        LineState line;
        line.portUp = true;
        line.reconnects = 1;
        line.sweeps = 40;
        // The counts agree with each other: 117 good readings and 3 without a reply make 120.
        line.counts.readings = 120;
        line.counts.ok = 117;
        line.counts.byKind[static_cast<size_t>(zorhealth::FailureKind::kNoReply)] = 3;
        line.p95Ms = 41.5;
        line.writesQueued = 2;
        cache.UpdateLine(line);
        counters.modbus.connected = 2;
        counters.modbus.accepted = 5;
        // The index is the Modbus function code: 4 reads input registers, 16 writes several
        // registers.
        counters.modbus.byFunction[4] = 300;
        counters.modbus.byFunction[16] = 2;
        // Exception code 0x0B is 11 in decimal. The JSON uses "11" as its key, while the screen
        // shows "0B".
        counters.modbus.exceptions[0x0B] = 7;
    }

    // Each call takes a new snapshot of the members as they are now, so a test can change the
    // config or the cache and call it again. The start time lies 3,723,000,000 microseconds before
    // kNow, which is 3723 seconds, or 01:02:03 on the screen.
    StatusSnapshot Take() {
        return TakeStatus(config, "127.0.0.1:1502", cache, counters, kNow, kNow - 3723000000);
    }
};

TEST(StatusViewTest, TheJsonLineHoldsTheLineAndTheServersCounts) {
    Fixture f;
    const std::string line = StatusJsonLine(f.Take());
    // A line break inside the record would split it for a reader that takes one record per line.
    ASSERT_EQ(line.find('\n'), std::string::npos);
    const nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j["time_us"], kNow);
    EXPECT_EQ(j["up_s"], 3723);
    EXPECT_EQ(j["line"]["port_up"], true);
    EXPECT_EQ(j["line"]["reconnects"], 1);
    EXPECT_EQ(j["line"]["failed"], 3);
    // The whole object is compared, so a failure kind with a count of zero must not appear.
    EXPECT_EQ(j["line"]["failures"], nlohmann::json({{"no_reply", 3}}));
    EXPECT_EQ(j["line"]["tags"], nlohmann::json({{"good", 1}, {"stale", 1}, {"bad", 1}}));
    EXPECT_EQ(j["line"]["writes"]["queued"], 2);
    // Only the codes that occurred, keyed by their number.
    EXPECT_EQ(j["modbus"]["requests"], nlohmann::json({{"4", 300}, {"16", 2}}));
    EXPECT_EQ(j["modbus"]["exceptions"], nlohmann::json({{"11", 7}}));
    EXPECT_EQ(j["modbus"]["connected"], 2);
    EXPECT_FALSE(j.contains("mqtt"));  // no broker configured

    // A server that is switched off loses its whole section, not just its counts. The mqtt section
    // appears once a URL is set, and shows no connection because the fixture never marks one.
    f.config.modbus.enabled = false;
    f.config.mqtt.url = "mqtt://broker:1883";
    const nlohmann::json off = nlohmann::json::parse(StatusJsonLine(f.Take()));
    EXPECT_FALSE(off.contains("modbus"));
    EXPECT_EQ(off["mqtt"]["connected"], false);
}

TEST(StatusViewTest, TheScreenNamesWhatHappenedAndFitsTheTerminal) {
    Fixture f;
    std::string screen;
    for (const std::string& row : StatusScreen(f.Take(), 200)) {
        screen += row + "\n";
    }
    for (const char* text :
         {"up 01:02:03", "ttyUSB0: open, 1 reconnects", "no reply 3", "good 1, stale 1, bad 1",
          "2 clients now", "read input registers 300, write registers 2",
          "0B gateway target failed 7", "queued 2"}) {
        EXPECT_NE(screen.find(text), std::string::npos) << text << " in\n" << screen;
    }

    // Starts from a copy of the cached state, so that only the port changes and the counts stay.
    LineState lost = f.cache.Line();
    lost.portUp = false;
    f.cache.UpdateLine(lost);
    for (const std::string& row : StatusScreen(f.Take(), 30)) {
        EXPECT_LE(row.size(), 30u) << row;
    }
    // The line's state must stand in the third row, after eight characters, so a change to the
    // layout of the rows shows here.
    EXPECT_EQ(StatusScreen(f.Take(), 200)[2].find("ttyUSB0: LOST"), 8u);
}

}  // namespace
