// The gateway's configuration file: the example that is installed, what a file sets over
// what came before, and the refusals, each at its file's line.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry/slots.h"
#include "gateway/config_file.h"
#include "gateway/gateway_options.h"
#include "programs/zorlw/line_options.h"

namespace {

using zorgateway::GatewayConfig;
using zorgateway::LoadConfigText;

// A file that cannot be opened gives an empty string and no error, so callers have to notice the
// emptiness themselves.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Resolves the config's line options over the driver's defaults, so that tests compare the values
// the driver would get. It uses EXPECT because gtest's ASSERT macros return void and cannot stand
// in a function that returns a value.
LineParams LineOf(const GatewayConfig& c) {
    LineParams line{};
    std::string error;
    EXPECT_TRUE(zorlw::LineFromOptions(c.line.port.line, zor::kDefaultLine, &line, &error))
        << error;
    return line;
}

// Every key but the tags set to something other than its default.
constexpr const char* kEveryKeyChanged = R"(
read_only = true
status_interval_s = 3
[line]
port = "pts/9"
baud = 9600
data_bits = 7
parity = "even"
stop_bits = 2
timeout_ms = 250
driver = "/opt/libzorlwdv.so"
log_file = "/var/log/holnet.log"
log_level = "trace"
feeders = [2, 4]
interval_ms = 100
json_log = "readings.jsonl"
stale_after_ms = 9000
name = "line-a"
[modbus]
enabled = false
listen = "[::1]:5020"
max_clients = 4
idle_timeout_s = 5
allow = ["10.0.0.0/8", "192.168.1.7"]
word_order = "cdab"
[mqtt]
url = "mqtts://broker:8883"
prefix = "plant"
qos = 2
max_interval_s = 30
health_interval_s = 5
buffer_messages = 50
ca_file = "ca.pem"
cert_file = "c.pem"
key_file = "k.pem"
user = "gw"
password_file = "/etc/zorlwdv/mqtt.pass"
ha_discovery = true
)";

TEST(ConfigFileTest, TheExampleSetsEveryKeyToItsDefault) {
    const std::string example = ReadFile(ZOR_EXAMPLE_CONFIG);
    ASSERT_FALSE(example.empty());
    GatewayConfig changed;
    std::string error;
    ASSERT_TRUE(LoadConfigText(kEveryKeyChanged, "changed.toml", &changed, &error)) << error;
    // This proves only that something differs, not that every key does. A key added to the gateway
    // has to be added to kEveryKeyChanged as well, or its absence from the example would go
    // unnoticed.
    ASSERT_NE(changed, GatewayConfig{});

    // Over a config whose every key differs, the example leaves none of them as it was:
    // each key is in the example, with the value the gateway has without a file.
    GatewayConfig loaded = changed;
    ASSERT_TRUE(LoadConfigText(example, "gateway.toml", &loaded, &error)) << error;
    GatewayConfig want;
    // The whole config is compared below, so the example's port and the name the text was loaded
    // under must be set here too.
    want.line.port.port = "ttyUSB0";
    want.configFile = "gateway.toml";
    const LineParams line = LineOf(loaded);
    EXPECT_EQ(line.baudRate, zor::kDefaultLine.baudRate);
    EXPECT_EQ(line.dataBits, zor::kDefaultLine.dataBits);
    EXPECT_EQ(line.parity, zor::kDefaultLine.parity);
    EXPECT_EQ(line.stopBits, zor::kDefaultLine.stopBits);
    // The line options were just compared by the values they resolve to. They are emptied here
    // because the example spells them out, while a config made without a file holds none.
    loaded.line.port.line = {};
    EXPECT_TRUE(loaded == want) << "a key of the example is missing or not its default";
}

TEST(ConfigFileTest, TheReadmeShowsTheExample) {
    const std::string readme = ReadFile(ZOR_README);
    const std::string example = ReadFile(ZOR_EXAMPLE_CONFIG);
    // The match is byte for byte between the fences, so an edit to the example must be repeated in
    // the README.
    EXPECT_NE(readme.find("```toml\n" + example + "```\n"), std::string::npos)
        << "the README's example configuration should be packaging/gateway.toml";
}

TEST(ConfigFileTest, TheExamplesTagsLoadWhenUncommented) {
    // The example's [[tags]] are commented out; with their "# " taken away they are the
    // tags the gateway polls.
    std::istringstream in(ReadFile(ZOR_EXAMPLE_CONFIG));
    std::string text, line;
    bool inTags = false;
    while (std::getline(in, line)) {
        // Set before the line is copied, so the header itself loses its "# " too. It stays set
        // across further commented headers, and every "# " line up to the next table is
        // uncommented, so each of them must then be valid TOML.
        inTags = inTags || line == "# [[tags]]";
        // Only a bracket in the first column ends the tags; a commented header begins with "#" and
        // does not.
        if (inTags && line.rfind("[", 0) == 0) {
            inTags = false;  // the next table
        }
        // For example, "# [[tags]]" becomes "[[tags]]", while lines outside the tags are copied as
        // they are. getline drops the newline, so it is put back.
        text += (inTags && line.rfind("# ", 0) == 0 ? line.substr(2) : line) + "\n";
    }
    GatewayConfig c;
    std::string error;
    ASSERT_TRUE(LoadConfigText(text, "gateway.toml", &c, &error)) << error;
    ASSERT_EQ(c.line.tags.size(), 2u);
    EXPECT_EQ(c.line.tags[0].tag, "151");
    EXPECT_EQ(c.line.tags[0].unit, "kg/h");
    EXPECT_EQ(c.line.tags[0].deadband, 0.5);
    EXPECT_EQ(c.line.tags[1].tag, "152");
    EXPECT_EQ(c.line.tags[1].intervalMs, 5000);
}

TEST(ConfigFileTest, AFileSetsOnlyWhatItNames) {
    GatewayConfig c;
    c.modbus.maxClients = 7;  // as if set before the file was read
    c.line.tags = {{"151", 0, "", 0}};
    std::string error;
    ASSERT_TRUE(
        LoadConfigText("[line]\nport = \"ttyS1\"\nstop_bits = 2\n[[tags]]\ntag = "
                       "\"252\"\ndeadband = 1\n",
                       "f.toml", &c, &error))
        << error;
    EXPECT_EQ(c.line.port.port, "ttyS1");
    EXPECT_EQ(LineOf(c).stopBits, 2);
    // The file does not name a baud rate, so the driver's default still applies beside the stop
    // bits it does set.
    EXPECT_EQ(LineOf(c).baudRate, zor::kDefaultLine.baudRate);
    EXPECT_EQ(c.modbus.maxClients, 7);
    ASSERT_EQ(c.line.tags.size(), 1u);  // the file's tags replace the ones before
    EXPECT_EQ(c.line.tags[0].tag, "252");
    EXPECT_EQ(c.line.tags[0].deadband, 1.0);
}

TEST(ConfigFileTest, TheCommandLineOverridesTheFile) {
    const std::vector<std::string> args = {"--max-clients", "9", "--config=f.toml", "--parity",
                                           "odd"};
    // The file's name has to be found before the options are parsed, because the file is loaded
    // first. Both spellings count, "--config=f.toml" and "--config g.toml", and the other
    // arguments are passed over.
    ASSERT_EQ(zorgateway::ConfigFileArgument(args), "f.toml");
    EXPECT_EQ(zorgateway::ConfigFileArgument({"--config", "g.toml", "--help"}), "g.toml");
    EXPECT_EQ(zorgateway::ConfigFileArgument({"--port", "ttyS0"}), "");

    GatewayConfig c;
    std::string error;
    ASSERT_TRUE(
        LoadConfigText("[line]\nport = \"ttyS1\"\nparity = \"even\"\n[modbus]\n"
                       "max_clients = 4\nword_order = \"cdab\"\n",
                       "f.toml", &c, &error))
        << error;
    CLI::App app;
    // Bound to the config the file has already filled, so an option that is not given leaves the
    // file's value standing. Loading the file after the parse would turn the precedence round.
    zorgateway::AddGatewayOptions(app, &c);
    // CLI11's parse of a vector expects the arguments last first and consumes them, hence a
    // reversed copy.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    ASSERT_NO_THROW(app.parse(reversed));  // --port is no longer required: the file names it
    // Max clients and parity are in both places, and the command line's 9 and "odd" win over the
    // file's 4 and "even". The port and the word order come from the file alone and survive the
    // parse.
    EXPECT_EQ(c.modbus.maxClients, 9);
    EXPECT_EQ(c.line.port.line.parity, "odd");
    EXPECT_EQ(c.line.port.port, "ttyS1");
    EXPECT_EQ(c.modbus.wordOrder, zorgateway::WordOrder::kCdab);
}

struct BadFile {
    const char* what;
    const char* text;
    int line;
    // A part of what follows "bad.toml:LINE: ": the key, and the reason where this file
    // says it (an option's refusal is its own).
    const char* reason;
};

const BadFile kBadFiles[] = {
    {"no TOML", "[line\nport = 1\n", 1, ""},
    {"a key twice", "[line]\nport = \"a\"\nport = \"b\"\n", 3, ""},
    {"unknown top key", "read_only = true\n\ncolour = 1\n", 3, "unknown key colour"},
    {"unknown line key, with the known ones", "[line]\nbuad = 9600\n", 2,
     "unknown key line.buad ([line]'s keys are port, baud,"},
    {"unknown table", "[serial]\nbaud = 9600\n", 1, "unknown key serial"},
    {"a password", "[mqtt]\nuser = \"u\"\npassword = \"p\"\n", 3, "password_file"},
    {"a table that is a value", "line = 5\n", 1, "line: expected a table, found an integer"},
    {"a port name the driver cannot hold", "[line]\nport = \"/dev/serial/by-id/usb-1\"\n", 2,
     "line.port: port name '/dev/serial/by-id/usb-1' is "},
    {"a string for an integer", "[line]\nbaud = \"fast\"\n", 2, "line.baud: expected an integer"},
    {"a rate termios cannot set", "[line]\nbaud = 12345\n", 2, "line.baud 12345: not a rate"},
    {"a rate beyond the driver's field", "[line]\nport = \"x\"\nbaud = 115200\n", 3, "16 bits"},
    {"1.5 stop bits", "[line]\n\nstop_bits = 1.5\n", 3, "1.5 stop bits"},
    {"a parity no line has", "[line]\nparity = \"sometimes\"\n", 2, "line.parity"},
    {"nine data bits", "[line]\ndata_bits = 9\n", 2, "line.data_bits"},
    {"a timeout too short", "[line]\ntimeout_ms = 5\n", 2,
     "line.timeout_ms: Value 5 not in range 10 to 600000"},
    {"a log level", "[line]\nlog_level = \"debug\"\n", 2, "line.log_level: debug not in"},
    {"a feeder beyond the four", "[line]\nfeeders = [1,\n 5]\n", 2,
     "line.feeders: Value 5 not in range 1 to 4"},
    {"a feeder twice", "[line]\nfeeders = [2, 2]\n", 2, "feeder 2 is listed twice"},
    {"no feeder", "[line]\nfeeders = []\n", 2, "no feeder"},
    {"a tag no address", "[[tags]]\ntag = \"551\"\n", 2, "\"551\" is no tag address"},
    {"a setting's write code", "[[tags]]\ntag = \"101\"\n", 2, "read-back"},
    {"a tag twice", "[[tags]]\ntag = \"151\"\n[[tags]]\ntag = \"151\"\n", 3,
     "tag 151 is listed twice"},
    {"a tag table without its tag", "[[tags]]\nunit = \"kg\"\n", 1, "without its tag"},
    {"an unknown tag key", "[[tags]]\ntag = \"151\"\nevery = 5\n", 3, "unknown key tags.every"},
    {"a negative deadband", "[[tags]]\ntag = \"151\"\ndeadband = -1\n", 3, "0 or more"},
    {"an IPv6 address without brackets", "[modbus]\nlisten = \"::1:1502\"\n", 2, "brackets"},
    {"a port beyond 16 bits", "[modbus]\nlisten = \"127.0.0.1:70000\"\n", 2,
     "modbus.listen: '70000'"},
    {"no port", "[modbus]\nlisten = \"127.0.0.1\"\n", 2, "modbus.listen: "},
    {"a prefix too long", "[modbus]\nallow = [\"10.0.0.0/8\", \"10.0.0.0/33\"]\n", 2,
     "modbus.allow: '10.0.0.0/33'"},
    {"an allow that is no address", "[modbus]\nallow = [\"plant\"]\n", 2, "modbus.allow: 'plant'"},
    {"a word order", "[modbus]\nword_order = \"dcba\"\n", 2, "modbus.word_order: dcba not in"},
    {"no clients", "[modbus]\nmax_clients = 0\n", 2, "modbus.max_clients: Value 0 not in range"},
    {"a broker that is no MQTT", "[mqtt]\nurl = \"http://broker\"\n", 2, "mqtt.url"},
    {"a QoS above 2", "[mqtt]\nqos = 3\n", 2, "mqtt.qos: Value 3 not in range 0 to 2"},
};

// gtest finds this by argument-dependent lookup, so it must stay in BadFile's namespace. Without
// it a failing case would be shown as the struct's raw bytes.
void PrintTo(const BadFile& bad, std::ostream* out) {
    *out << bad.what;
}

// Holds nothing of its own; it only ties the parameter type to the tests.
class BadFileTest : public testing::TestWithParam<BadFile> {};

TEST_P(BadFileTest, NamesTheLineAndTheReason) {
    const BadFile& bad = GetParam();
    GatewayConfig c;
    std::string error;
    ASSERT_FALSE(LoadConfigText(bad.text, "bad.toml", &c, &error)) << bad.what;
    const std::string where = "bad.toml:" + std::to_string(bad.line) + ": ";
    EXPECT_EQ(error.rfind(where, 0), 0u) << bad.what << ": " << error;
    // An empty reason is found in any text, so for those rows only the line and the length check
    // below count.
    EXPECT_NE(error.find(bad.reason), std::string::npos) << bad.what << ": " << error;
    EXPECT_GT(error.size(), where.size()) << bad.what << ": no reason";
}

// Each row becomes a test of its own, numbered by its place in the table, so a row inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, testing::ValuesIn(kBadFiles));

TEST(ConfigFileTest, AFileThatCannotBeReadIsNamed) {
    const std::filesystem::path dir = std::filesystem::path(ZOR_TEST_TMP) / "config_file_test";
    // Succeeds when the folder is already there, so the test can be run again in the same place.
    std::filesystem::create_directories(dir);
    GatewayConfig c;
    std::string error;
    const std::string missing = (dir / "missing.toml").string();
    EXPECT_FALSE(zorgateway::LoadConfigFile(missing, &c, &error));
    EXPECT_EQ(error, missing + ": cannot be read: No such file or directory");
    EXPECT_FALSE(zorgateway::LoadConfigFile(dir.string(), &c, &error));
    // A folder gets its own reason, checked with the same path prefix as a missing file.
    EXPECT_EQ(error, dir.string() + ": cannot be read: it is a directory");

    const std::string empty = (dir / "empty.toml").string();
    // Creates the file, or empties one left by an earlier run, and closes it before it is read.
    std::ofstream(empty).close();
    // An empty file is a valid configuration that sets no key, yet its path is still recorded in
    // configFile.
    EXPECT_TRUE(zorgateway::LoadConfigFile(empty, &c, &error)) << error;
    EXPECT_EQ(c.configFile, empty);
}

}  // namespace
