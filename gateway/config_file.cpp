/*
 * Turns TOML text into settings of a GatewayConfig in two passes. The first walks the parsed
 * tables against lists of Key entries, writing a few values straight to the config and collecting
 * the rest as OptionText, the arguments a command line would carry. The second gives those texts,
 * one key at a time, to the gateway's own CLI11 options, then checks the port name and the serial
 * line, which need the values the options have just stored. The first failure ends the work with a
 * message carrying the path. ConfigFileArgument stands apart: it picks the file's name out of a
 * command line.
 */
#include "gateway/config_file.h"

#include <toml++/toml.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "entry/slots.h"
#include "gateway/gateway_options.h"
#include "programs/zorlw/cli.h"
#include "programs/zorlw/line_options.h"
#include "programs/zorlw/port_diagnosis.h"
#include "tags/address.h"

namespace zorgateway {
namespace {

// One key of a table: what it is called and how its value is taken. set returns the
// reason the value is refused, empty when it is taken.
struct Key {
    const char* name;
    // The closures point into the GatewayConfig, a Reader or a local TagConfig, so a Key must not
    // outlive what its closure refers to.
    std::function<std::string(const toml::node&)> set;
};

// The phrases carry their article because Expected puts them straight after "found".
std::string TypeName(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a number with a fraction";
        case toml::node_type::boolean:
            return "true or false";
        case toml::node_type::array:
            return "a list";
        case toml::node_type::table:
            return "a table";
        // toml++ has separate types for dates, times and date-times; they share one answer, as no
        // key takes them.
        default:
            return "a date or time";
    }
}

std::string Expected(const char* what, const toml::node& n) {
    return std::string("expected ") + what + ", found " + TypeName(n);
}

Key String(const char* name, std::string* out) {
    return {name, [out](const toml::node& n) {
                // The type is tested first because value() returns an optional, and the
                // dereference below needs it to be filled.
                if (!n.is_string()) {
                    return Expected("a string", n);
                }
                *out = *n.value<std::string>();
                // Not a plain "": the lambda's return type is deduced, so it must match the
                // std::string that Expected returns.
                return std::string();
            }};
}

Key Bool(const char* name, bool* out) {
    return {name, [out](const toml::node& n) {
                // Nothing is converted: read_only = 1 gives "expected true or false, found an
                // integer".
                if (!n.is_boolean()) {
                    return Expected("true or false", n);
                }
                *out = *n.value<bool>();
                return std::string();
            }};
}

// Stores an integer between lo and hi, both included, and leaves *out alone on a refusal. The
// bounds have to fit an int, since the cast at the end relies on them.
std::string IntProblem(const toml::node& n, int64_t lo, int64_t hi, int* out) {
    if (!n.is_integer()) {
        return Expected("an integer", n);
    }
    // Compared at 64 bits before narrowing: 4294967296 cast to a 32-bit int first would become 0
    // and pass a range that starts at 0.
    const int64_t v = *n.value<int64_t>();
    if (v < lo || v > hi) {
        return std::to_string(v) + " is outside " + std::to_string(lo) + " to " +
               std::to_string(hi);
    }
    *out = static_cast<int>(v);
    return "";
}

Key Int(const char* name, int64_t lo, int64_t hi, int* out) {
    return {name, [=](const toml::node& n) { return IntProblem(n, lo, hi, out); }};
}

// A key whose setting has an option of the command line: its value as that option's
// arguments, checked and taken by the option itself once the file is read.
struct OptionText {
    std::string key;                 // "line.baud"
    std::string option;              // "--baud"
    std::vector<std::string> value;  // one argument each, "--allow" twice for two
    // Kept because the option may refuse the value after the walk is over, and the message still
    // has to give its line.
    toml::source_region at;
};

// How a key's value is given to its option.
enum class Form { kInteger, kString, kLineText, kIntegers, kStrings };

// Appends the option's arguments for one value to *out and returns the refusal, or empty. A scalar
// gives one argument, a list one per item, so an empty list gives none and is still accepted here.
std::string Text(const toml::node& n, Form form, std::vector<std::string>* out) {
    // Takes one scalar. An integer passes as kInteger or kLineText, a string unless an integer is
    // wanted, a fraction as kLineText alone; so parity or stop_bits may be written as a number or
    // a string, while port = 3 is refused.
    auto one = [](const toml::node& v, bool integer, bool lineText, std::string* text) {
        if (v.is_integer() && (integer || lineText)) {
            *text = std::to_string(*v.value<int64_t>());
        } else if (v.is_string() && !integer) {
            *text = *v.value<std::string>();
        } else if (v.is_floating_point() && lineText) {
            // Default stream formatting drops trailing zeros, so 1.5 becomes "1.5" and 2.0 becomes
            // "2"; std::to_string would give "1.500000".
            std::ostringstream s;  // stop_bits = 1.5
            s << *v.value<double>();
            *text = s.str();
        } else {
            return Expected(integer ? "an integer" : "a string", v);
        }
        return std::string();
    };
    if (form == Form::kIntegers || form == Form::kStrings) {
        if (!n.is_array()) {
            return Expected("a list", n);
        }
        const toml::array& a = *n.as_array();
        for (size_t i = 0; i < a.size(); ++i) {
            std::string text;
            if (std::string problem = one(a[i], form == Form::kIntegers, false, &text);
                !problem.empty()) {
                // Items are counted from 1 for the reader: [1, "2"] is refused with "item 2:
                // expected an integer, found a string".
                return "item " + std::to_string(i + 1) + ": " + problem;
            }
            out->push_back(text);
        }
        return "";
    }
    std::string text;
    if (std::string problem = one(n, form == Form::kInteger, form == Form::kLineText, &text);
        !problem.empty()) {
        return problem;
    }
    out->push_back(text);
    return "";
}

// Serves one Read: options_ is filled as the tables are walked and is not emptied again, so a
// second file needs a new Reader. The keys' closures capture this, and the lists they sit in are
// used up within Read.
class Reader {
  public:
    Reader(std::string path, GatewayConfig* config) : path_(std::move(path)), config_(config) {}

    bool Read(const toml::table& root) {
        GatewayConfig& c = *config_;
        std::vector<Key> top = {
            Bool("read_only", &c.readOnly),
            Option("status_interval_s", "--status-interval", Form::kInteger),
            Table("line", LineKeys()),
            Table("modbus", ModbusKeys()),
            Table("mqtt", MqttKeys()),
            {"tags", [this](const toml::node& n) { return Tags(n); }},
        };
        // The order matters: Walk collects options_, TakeOptions stores their values in the
        // config, and the last two checks read those stored values. The && stops at the first
        // failure, so error_ keeps the message of the step that failed.
        return Walk(root, "", top) && TakeOptions() && CheckPort() && CheckLine();
    }

    const std::string& Error() const { return error_; }

  private:
    // A key holding a table of its own keys.
    Key Table(const char* name, std::vector<Key> keys) {
        return {name, [this, name, keys = std::move(keys)](const toml::node& n) {
                    if (!n.is_table()) {
                        return Expected("a table", n);
                    }
                    // A failed inner Walk has already put the inner key's own line in error_.
                    // Returning a reason here would make the outer Walk call Fail again and
                    // overwrite it, so the failure travels through nested_ and the result stays
                    // empty.
                    nested_ = Walk(*n.as_table(), name, keys);
                    return std::string();
                }};
    }

    // A key taken by the command line's option of its setting.
    Key Option(const char* name, const char* option, Form form) {
        // The closure copies the two pointers, not the text, so name and option must be string
        // literals or live as long as the Key.
        return {
            name, [=, this](const toml::node& n) {
                // prefix_ is read when the closure runs, not when the Key is made: the same call
                // gives "status_interval_s" at the top and "line.baud" inside [line].
                OptionText t{prefix_.empty() ? name : prefix_ + "." + name, option, {}, n.source()};
                if (std::string problem = Text(n, form, &t.value); !problem.empty()) {
                    return problem;
                }
                options_.push_back(t);
                return std::string();
            }};
    }

    // Every key of the table, each by its Key; false at the first that is refused.
    bool Walk(const toml::table& table, const std::string& prefix, const std::vector<Key>& keys) {
        // toml++ keeps a table sorted by key, so with two bad keys the one reported need not be
        // the one higher up in the file. TOML itself forbids a repeated key, so a name is met once
        // per table.
        for (auto&& [name, node] : table) {
            // Set again for each key, because walking a nested table leaves its own name here. Set
            // once before the loop, a status_interval_s read after [line] would be reported as
            // line.status_interval_s.
            prefix_ = prefix;
            const std::string full =
                prefix.empty() ? std::string(name.str()) : prefix + "." + std::string(name.str());
            // A structured binding cannot be captured by clang before 16.
            const std::string_view keyName = name.str();
            const auto key = std::find_if(keys.begin(), keys.end(),
                                          [&](const Key& k) { return keyName == k.name; });
            if (key == keys.end()) {
                // An unknown key is placed at its name, a refused value further down at the value;
                // the two can be on different lines.
                return Fail(name.source(), UnknownKey(name.str(), full, prefix, keys));
            }
            // Reset so that the test after set() sees this key's outcome; plain keys never touch
            // it.
            nested_ = true;
            if (const std::string problem = key->set(node); !problem.empty()) {
                return Fail(node.source(), full + ": " + problem);
            }
            if (!nested_) {
                return false;
            }
        }
        return true;
    }

    // Lists the names the table does take, so a misspelling can be put right from the message
    // alone: bauds in [line] gives "unknown key line.bauds ([line]'s keys are port, baud, ...)".
    static std::string UnknownKey(std::string_view name, const std::string& full,
                                  const std::string& prefix, const std::vector<Key>& keys) {
        // Tested on the last part of the name, so the advice appears whichever table the password
        // was put in.
        if (name == "password") {
            return "unknown key " + full +
                   ": the password is never kept in this file; put it alone in a file only "
                   "the gateway can read and name that in password_file";
        }
        std::string known;
        for (const Key& k : keys) {
            known += (known.empty() ? "" : ", ") + std::string(k.name);
        }
        const std::string table = prefix.empty()     ? std::string("the file's")
                                  : prefix == "tags" ? std::string("[[tags]]'s")
                                                     : "[" + prefix + "]'s";
        return "unknown key " + full + " (" + table + " keys are " + known + ")";
    }

    // Returns false so that a caller can record the reason and give up in one statement. A later
    // call replaces the earlier message, which is why a failure is reported once, where it is
    // found.
    bool Fail(const toml::source_region& at, const std::string& reason) {
        error_ = path_ + ":" + std::to_string(at.begin.line) + ": " + reason;
        return false;
    }

    std::vector<Key> LineKeys() {
        LineConfig& l = config_->line;
        return {
            Option("port", "--port", Form::kString),
            Option("baud", "--baud", Form::kInteger),
            Option("data_bits", "--data-bits", Form::kInteger),
            Option("parity", "--parity", Form::kLineText),
            Option("stop_bits", "--stop-bits", Form::kLineText),
            Option("timeout_ms", "--timeout", Form::kInteger),
            Option("driver", "--driver", Form::kString),
            Option("log_file", "--log-file", Form::kString),
            // Empty, as no option can say: the host library's own choice.
            {"log_level",
             [this, &l](const toml::node& n) {
                 // Written directly, since --log-level accepts four fixed words and would refuse
                 // an empty one.
                 if (n.is_string() && n.value<std::string>()->empty()) {
                     l.logLevel.clear();
                     return std::string();
                 }
                 // Builds the ordinary Key on the spot and runs it at once. prefix_ is still
                 // "line" here, so the OptionText gets its full name.
                 return Option("log_level", "--log-level", Form::kString).set(n);
             }},
            {"feeders",
             [this](const toml::node& n) {
                 // Runs before the option is queued, as an empty list would queue no arguments and
                 // leave the earlier feeders in place without a word.
                 if (std::string problem = Feeders(n); !problem.empty()) {
                     return problem;
                 }
                 return Option("feeders", "--feeders", Form::kIntegers).set(n);
             }},
            Option("interval_ms", "--interval", Form::kInteger),
            Option("json_log", "--json-log", Form::kString),
            Option("stale_after_ms", "--stale-after", Form::kInteger),
            Option("name", "--line", Form::kString),
        };
    }

    // What --feeders, which may be given twice to add to it, does not check: a feeder
    // listed twice, and an empty list.
    static std::string Feeders(const toml::node& n) {
        if (!n.is_array()) {
            return Expected("a list", n);
        }
        std::vector<int64_t> read;
        for (const toml::node& item : *n.as_array()) {
            // Empty for an item such as "2"; is_integer() is tested first below, so *f is not
            // reached then. [1, 2, 1] stops at the third item with "feeder 1 is listed twice".
            const std::optional<int64_t> f = item.value<int64_t>();
            if (item.is_integer() && std::find(read.begin(), read.end(), *f) != read.end()) {
                return "feeder " + std::to_string(*f) + " is listed twice";
            }
            // An item of another type goes in as 0 just to make the list count as non-empty; Text
            // refuses it afterwards with its place in the list. The range of feeder numbers is
            // left to the option's check.
            read.push_back(f.value_or(0));
        }
        return read.empty() ? "no feeder: list 1 to " + std::to_string(zor::kFeederCount) : "";
    }

    std::vector<Key> ModbusKeys() {
        ModbusConfig& m = config_->modbus;
        return {
            Bool("enabled", &m.enabled),
            Option("listen", "--listen", Form::kString),
            Option("max_clients", "--max-clients", Form::kInteger),
            Option("idle_timeout_s", "--idle-timeout", Form::kInteger),
            {"allow",
             [this, &m](const toml::node& n) {
                 m.allow.clear();  // the file's list replaces the one before, even when empty
                 // With allow = [] this queues no arguments, so TakeOptions never writes the
                 // setting and the clear() above is what empties it.
                 return Option("allow", "--allow", Form::kStrings).set(n);
             }},
            Option("word_order", "--word-order", Form::kString),
        };
    }

    // Each through the option of the same setting, so that the file refuses what the
    // command line refuses; the URL with the TLS files is checked with the rest of the
    // settings once the command line is read over them.
    std::vector<Key> MqttKeys() {
        return {
            Option("url", "--mqtt", Form::kString),
            Option("prefix", "--mqtt-prefix", Form::kString),
            Option("qos", "--mqtt-qos", Form::kInteger),
            Option("max_interval_s", "--mqtt-max-interval", Form::kInteger),
            Option("health_interval_s", "--health-interval", Form::kInteger),
            Option("buffer_messages", "--mqtt-buffer", Form::kInteger),
            Option("ca_file", "--mqtt-ca", Form::kString),
            Option("cert_file", "--mqtt-cert", Form::kString),
            Option("key_file", "--mqtt-key", Form::kString),
            Option("user", "--mqtt-user", Form::kString),
            Option("password_file", "--mqtt-password-file", Form::kString),
            Bool("ha_discovery", &config_->mqtt.haDiscovery),
        };
    }

    // [[tags]]: the tags to poll, in the file's order, in place of every readable one.
    std::string Tags(const toml::node& n) {
        // An array without elements does not count as an array of tables in toml++, so tags = []
        // needs its own test. For the rest, the test guarantees that as_table() in the loop is not
        // null.
        const bool empty = n.is_array() && n.as_array()->empty();
        if (!n.is_array_of_tables() && !empty) {
            return Expected("[[tags]] tables", n);
        }
        std::vector<TagConfig>& tags = config_->line.tags;
        tags.clear();
        for (const toml::node& item : *n.as_array()) {
            TagConfig t;
            const toml::table& table = *item.as_table();
            // Built anew for each table, because the closures point at this round's t.
            const std::vector<Key> keys = {
                {"tag",
                 [&t](const toml::node& v) {
                     if (!v.is_string()) {
                         return Expected("a string", v);
                     }
                     t.tag = *v.value<std::string>();
                     // Null when no operation belongs to the tag; the test below returns in that
                     // case, so *op is safe to use after it. In "151" the first digit is the
                     // feeder and 51 the operation code.
                     const zor::Operation* op = zor::OperationOfTag(t.tag);
                     if (!zor::ValidateAddress(t.tag.c_str()) || op == nullptr) {
                         return "\"" + t.tag + "\" is no tag address (a feeder " +
                                "digit, then an operation code: 151)";
                     }
                     if (!zor::IsRead(*op)) {
                         return "\"" + t.tag + "\" is a setting's write code; poll its " +
                                "read-back instead (codes 51-59, 81-86)";
                     }
                     return std::string();
                 }},
                Int("interval_ms", 0, 86400000, &t.intervalMs),
                String("unit", &t.unit),
                {"deadband",
                 [&t](const toml::node& v) {
                     // Integers and fractions both pass, so 1 and 0.5 are fine. is_number() comes
                     // first because a string has no double to dereference, and it then chooses
                     // between the two messages.
                     if (!v.is_number() || *v.value<double>() < 0) {
                         return v.is_number() ? std::string("a deadband is 0 or more")
                                              : Expected("a number", v);
                     }
                     t.deadband = *v.value<double>();
                     return std::string();
                 }},
            };
            // As in Table, error_ is already set, so the empty result with nested_ false stops the
            // outer Walk without a second message.
            if (!Walk(table, "tags", keys)) {
                nested_ = false;
                return "";
            }
            if (t.tag.empty()) {
                // Fail's false goes straight into nested_, which records the message and marks the
                // failure together. The line is the table's own, as there is no tag key to point
                // at.
                nested_ = Fail(item.source(), "a [[tags]] table without its tag (tag = \"151\")");
                return "";
            }
            // Looks at the tables already taken, so of two equal tags the later one is reported.
            for (const TagConfig& before : tags) {
                if (before.tag == t.tag) {
                    nested_ = Fail(item.source(), "tag " + t.tag + " is listed twice");
                    return "";
                }
            }
            tags.push_back(t);
        }
        return "";
    }

    // Each key's option, parsed alone, so that a refusal names its key and line. The
    // options' own checks and refusals hold for the file as for the command line.
    bool TakeOptions() {
        for (const OptionText& t : options_) {
            // A new App for each key, bound to the same config: what earlier keys stored stays,
            // and parse errors can concern this key alone.
            CLI::App app;
            AddGatewayOptions(app, config_);
            // AddGatewayOptions makes --port required while the config has none, and parsing
            // "--baud 9600" by itself would then fail for want of a port.
            app.get_option("--port")->required(false);
            std::vector<std::string> args;  // reversed, as CLI11 takes a vector
            // For allow = ["a", "b"] this builds b, --allow, a, --allow; CLI11 takes them from the
            // back and sees --allow a --allow b.
            for (auto v = t.value.rbegin(); v != t.value.rend(); ++v) {
                args.push_back(*v);
                args.push_back(t.option);
            }
            try {
                app.parse(args);
            } catch (const CLI::ParseError& e) {
                // CLI11 says "--parity: sometimes not in {...}".
                std::string reason = WithoutOption(e.what(), t.option);
                // WithoutOption leaves ": sometimes not in ..." and the separator is dropped too,
                // since Fail's text adds its own after the key.
                reason = reason.rfind(": ", 0) == 0 ? reason.substr(2) : reason;
                return Fail(t.at, t.key + ": " + reason);
            }
        }
        return true;
    }

    // A port name the driver's field cannot hold is the file's fault, at its line (the
    // command line's --port is checked as the gateway starts).
    bool CheckPort() {
        std::string problem;
        const std::string& port = config_->line.port.port;
        // No port at all is accepted, as the command line may still give one. A non-empty result
        // from DriverPortName means the name can be used; otherwise problem holds the reason.
        if (port.empty() || !zorlw::DriverPortName(port, &problem).empty()) {
            return true;
        }
        // options_ holds what the file itself set, so finding --port there shows that the name
        // came from this file and not from what the config held before.
        for (const OptionText& t : options_) {
            if (t.option == "--port") {
                return Fail(t.at, t.key + ": " + problem);
            }
        }
        return true;  // not the file's: the gateway says so as it starts
    }

    // The line as zorlw's line options open it, as the driver would be given it.
    bool CheckLine() {
        // The converted parameters are dropped; what counts is whether the combined options are
        // accepted. Options that pass one by one may still not go together, so this follows
        // TakeOptions.
        LineParams line{};
        std::string problem;
        if (zorlw::LineFromOptions(config_->line.port.line, zor::kDefaultLine, &line, &problem)) {
            return true;
        }
        for (const OptionText& t : options_) {
            // The problem is expected to open with the option's name, which is swapped for the
            // key's: "--parity ..." is reported as "line.parity ..." at that key's line.
            if (problem.rfind(t.option, 0) == 0) {
                return Fail(t.at, t.key + WithoutOption(problem, t.option));
            }
        }
        return Fail({}, problem);
    }

    // rfind at position 0 is a starts-with test, so a name further inside the message is left
    // alone and a message that opens otherwise comes back whole.
    static std::string WithoutOption(const std::string& message, const std::string& option) {
        return message.rfind(option, 0) == 0 ? message.substr(option.size()) : message;
    }

    std::string path_;
    // Borrowed from the caller, and written to while reading, so a failed Read can leave some
    // settings changed.
    GatewayConfig* config_;
    std::string error_;
    std::string prefix_;  // the table whose keys are being read
    bool nested_ = true;  // false: a nested table failed and error_ says why
    std::vector<OptionText> options_;
};

}  // namespace

// Text that is no TOML fails before *config is touched. After that configFile is set first, so it
// names the file even when a key is refused.
bool LoadConfigText(const std::string& text, const std::string& path, GatewayConfig* config,
                    std::string* error) {
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        *error = path + ":" + std::to_string(e.source().begin.line) + ": " +
                 std::string(e.description());
        return false;
    }
    config->configFile = path;
    Reader reader(path, config);
    if (!reader.Read(root)) {
        *error = reader.Error();
        return false;
    }
    return true;
}

bool LoadConfigFile(const std::string& path, GatewayConfig* config, std::string* error) {
    std::error_code ec;
    // On Linux a directory can be opened as a stream and fails on reading alone, so it is caught
    // here. The error_code overload does not throw: a missing path gives false and the open below
    // reports it.
    if (std::filesystem::is_directory(path, ec)) {
        *error = path + ": cannot be read: it is a directory";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    return LoadConfigText(text, path, config, error);
}

// Uses a throwaway parser that knows just --config and lets everything else through as extras, so
// the file can be found before the other options are parsed.
std::string ConfigFileArgument(const std::vector<std::string>& args) {
    CLI::App app;
    // Called without arguments this removes CLI11's built-in help flag; otherwise --help would end
    // this parse by an exception and the file name would be lost.
    app.set_help_flag();
    app.allow_extras();
    std::string file;
    app.add_option("--config", file);
    // CLI11's parse of a vector consumes it from the back, so the arguments are handed over last
    // first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError&) {
        return "";  // the whole command line's parse says what is wrong
    }
    return file;
}

}  // namespace zorgateway
