#include "gateway/config_file.h"

#include <arpa/inet.h>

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
#include "programs/zorlw/cli.h"
#include "programs/zorlw/line_options.h"
#include "tags/address.h"

namespace zorgateway {
namespace {

// One key of a table: what it is called and how its value is taken. set returns the
// reason the value is refused, empty when it is taken.
struct Key {
    const char* name;
    std::function<std::string(const toml::node&)> set;
};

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
        default:
            return "a date or time";
    }
}

std::string Expected(const char* what, const toml::node& n) {
    return std::string("expected ") + what + ", found " + TypeName(n);
}

Key String(const char* name, std::string* out) {
    return {name, [out](const toml::node& n) {
                if (!n.is_string()) {
                    return Expected("a string", n);
                }
                *out = *n.value<std::string>();
                return std::string();
            }};
}

Key Bool(const char* name, bool* out) {
    return {name, [out](const toml::node& n) {
                if (!n.is_boolean()) {
                    return Expected("true or false", n);
                }
                *out = *n.value<bool>();
                return std::string();
            }};
}

std::string IntProblem(const toml::node& n, int64_t lo, int64_t hi, int* out) {
    if (!n.is_integer()) {
        return Expected("an integer", n);
    }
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

Key OneOf(const char* name, std::vector<std::string> names, std::string* out) {
    return {name, [names = std::move(names), out](const toml::node& n) {
                if (!n.is_string()) {
                    return Expected("a string", n);
                }
                const std::string v = *n.value<std::string>();
                if (std::find(names.begin(), names.end(), v) == names.end()) {
                    std::string list;
                    for (const std::string& s : names) {
                        list += (list.empty() ? "\"" : ", \"") + s + "\"";
                    }
                    return "\"" + v + "\" is none of " + list;
                }
                *out = v;
                return std::string();
            }};
}

// Each item of a list, taken by item; the reason names the item that is refused.
Key List(const char* name, const std::function<std::string(const toml::node&)>& item) {
    return {name, [item](const toml::node& n) {
                if (!n.is_array()) {
                    return Expected("a list", n);
                }
                const toml::array& a = *n.as_array();
                for (size_t i = 0; i < a.size(); ++i) {
                    if (std::string problem = item(a[i]); !problem.empty()) {
                        return "item " + std::to_string(i + 1) + ": " + problem;
                    }
                }
                return std::string();
            }};
}

// "ADDR:PORT", "[ADDR]:PORT" for IPv6.
std::string ListenProblem(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return "\"" + text + "\" is no ADDR:PORT (for example 127.0.0.1:1502)";
    }
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoi(port) > 65535) {
        return "\"" + port + "\" is no port number (0 to 65535)";
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned char buffer[16];
    if (inet_pton(AF_INET, host.c_str(), buffer) != 1 &&
        inet_pton(AF_INET6, host.c_str(), buffer) != 1) {
        return "\"" + host + "\" is no IP address (give 0.0.0.0 for every interface)";
    }
    return "";
}

// "ADDR/PREFIX", or a lone address for that one host.
std::string AllowProblem(const std::string& text) {
    const size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    unsigned char buffer[16];
    int bits = 0;
    if (inet_pton(AF_INET, host.c_str(), buffer) == 1) {
        bits = 32;
    } else if (inet_pton(AF_INET6, host.c_str(), buffer) == 1) {
        bits = 128;
    } else {
        return "\"" + text + "\" is no ADDR/PREFIX (for example 10.0.0.0/8)";
    }
    if (slash != std::string::npos) {
        const std::string prefix = text.substr(slash + 1);
        if (prefix.empty() || prefix.size() > 3 ||
            prefix.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(prefix) > bits) {
            return "\"" + text + "\": the prefix is 0 to " + std::to_string(bits);
        }
    }
    return "";
}

std::string UrlProblem(const std::string& url) {
    for (const char* scheme : {"mqtt://", "mqtts://"}) {
        if (url.rfind(scheme, 0) == 0 && url.size() > std::string_view(scheme).size()) {
            return "";
        }
    }
    return "\"" + url + "\" is no mqtt://HOST:PORT or mqtts://HOST:PORT";
}

// A key set to a text the file gave, as zorlw's line options take it.
struct LineText {
    std::string option;  // "--baud"
    std::string value;
    toml::source_region at;
};

class Reader {
  public:
    Reader(std::string path, GatewayConfig* config) : path_(std::move(path)), config_(config) {}

    bool Read(const toml::table& root) {
        GatewayConfig& c = *config_;
        std::vector<Key> top = {
            Bool("read_only", &c.readOnly),
            Int("status_interval_s", 1, 86400, &c.statusIntervalS),
            Table("line", LineKeys()),
            Table("modbus", ModbusKeys()),
            Table("mqtt", MqttKeys()),
            {"tags", [this](const toml::node& n) { return Tags(n); }},
        };
        return Walk(root, "", top) && CheckLine();
    }

    const std::string& Error() const { return error_; }

  private:
    // A key holding a table of its own keys.
    Key Table(const char* name, std::vector<Key> keys) {
        return {name, [this, name, keys = std::move(keys)](const toml::node& n) {
                    if (!n.is_table()) {
                        return Expected("a table", n);
                    }
                    nested_ = Walk(*n.as_table(), name, keys);
                    return std::string();
                }};
    }

    // Every key of the table, each by its Key; false at the first that is refused.
    bool Walk(const toml::table& table, const std::string& prefix, const std::vector<Key>& keys) {
        for (auto&& [name, node] : table) {
            const std::string full =
                prefix.empty() ? std::string(name.str()) : prefix + "." + std::string(name.str());
            const auto key = std::find_if(keys.begin(), keys.end(),
                                          [&](const Key& k) { return name.str() == k.name; });
            if (key == keys.end()) {
                std::string known;
                for (const Key& k : keys) {
                    known += (known.empty() ? "" : ", ") + std::string(k.name);
                }
                std::string reason = "unknown key " + full;
                if (name.str() == "password") {
                    reason +=
                        ": the password is never kept in this file; put it alone in a "
                        "file only the gateway can read and name that in password_file";
                } else {
                    reason += " (" +
                              (prefix.empty()     ? std::string("the file's")
                               : prefix == "tags" ? std::string("[[tags]]'s")
                                                  : "[" + prefix + "]'s") +
                              " keys are " + known + ")";
                }
                return Fail(name.source(), reason);
            }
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

    bool Fail(const toml::source_region& at, const std::string& reason) {
        error_ = path_ + ":" + std::to_string(at.begin.line) + ": " + reason;
        return false;
    }

    // A line option's text, checked later by zorlw's own line options.
    Key LineOption(const char* name, const char* option, bool number) {
        return {name, [=, this](const toml::node& n) {
                    std::string text;
                    if (n.is_string() && !number) {
                        text = *n.value<std::string>();
                    } else if (n.is_integer()) {
                        text = std::to_string(*n.value<int64_t>());
                    } else if (n.is_floating_point() && !number) {
                        // stop_bits = 1.5
                        std::ostringstream s;
                        s << *n.value<double>();
                        text = s.str();
                    } else {
                        return Expected(number ? "an integer" : "a string", n);
                    }
                    lineTexts_.push_back({option, text, n.source()});
                    return std::string();
                }};
    }

    std::vector<Key> LineKeys() {
        LineConfig& l = config_->line;
        return {
            String("port", &l.port.port),
            LineOption("baud", "--baud", true),
            LineOption("data_bits", "--data-bits", true),
            LineOption("parity", "--parity", false),
            LineOption("stop_bits", "--stop-bits", false),
            Int("timeout_ms", zorlw::kMinTimeoutMs, zorlw::kMaxTimeoutMs, &l.port.timeoutMs),
            String("driver", &l.driver),
            String("log_file", &l.logFile),
            OneOf("log_level", {"", "event", "trace", "32", "8"}, &l.logLevel),
            {"feeders", [&l](const toml::node& n) { return Feeders(n, &l.feeders); }},
            Int("interval_ms", 0, 86400000, &l.intervalMs),
            String("json_log", &l.jsonLog),
            Int("stale_after_ms", 0, 86400000, &l.staleAfterMs),
            String("name", &l.name),
        };
    }

    static std::string Feeders(const toml::node& n, std::vector<int>* feeders) {
        std::vector<int> read;
        const Key list = List("feeders", [&read](const toml::node& item) {
            int f = 0;
            if (std::string problem = IntProblem(item, 1, zor::kFeederCount, &f);
                !problem.empty()) {
                return problem;
            }
            if (std::find(read.begin(), read.end(), f) != read.end()) {
                return "feeder " + std::to_string(f) + " is listed twice";
            }
            read.push_back(f);
            return std::string();
        });
        if (std::string problem = list.set(n); !problem.empty()) {
            return problem;
        }
        if (read.empty()) {
            return "no feeder: list 1 to " + std::to_string(zor::kFeederCount);
        }
        *feeders = read;
        return "";
    }

    std::vector<Key> ModbusKeys() {
        ModbusConfig& m = config_->modbus;
        return {
            Bool("enabled", &m.enabled),
            {"listen",
             [&m](const toml::node& n) {
                 std::string text;
                 if (std::string problem = String("listen", &text).set(n); !problem.empty()) {
                     return problem;
                 }
                 if (std::string problem = ListenProblem(text); !problem.empty()) {
                     return problem;
                 }
                 m.listen = text;
                 return std::string();
             }},
            Int("max_clients", 1, 1024, &m.maxClients),
            Int("idle_timeout_s", 1, 86400, &m.idleTimeoutS),
            {"allow",
             [&m](const toml::node& n) {
                 std::vector<std::string> allow;
                 const Key list = List("allow", [&allow](const toml::node& item) {
                     if (!item.is_string()) {
                         return Expected("a string", item);
                     }
                     const std::string text = *item.value<std::string>();
                     if (std::string problem = AllowProblem(text); !problem.empty()) {
                         return problem;
                     }
                     allow.push_back(text);
                     return std::string();
                 });
                 if (std::string problem = list.set(n); !problem.empty()) {
                     return problem;
                 }
                 m.allow = allow;  // the file's list replaces the one before
                 return std::string();
             }},
            {"word_order",
             [&m](const toml::node& n) {
                 std::string order;
                 if (std::string problem = OneOf("word_order", {"abcd", "cdab"}, &order).set(n);
                     !problem.empty()) {
                     return problem;
                 }
                 m.wordOrder = order == "abcd" ? WordOrder::kAbcd : WordOrder::kCdab;
                 return std::string();
             }},
        };
    }

    std::vector<Key> MqttKeys() {
        MqttConfig& q = config_->mqtt;
        return {
            {"url",
             [&q](const toml::node& n) {
                 std::string url;
                 if (std::string problem = String("url", &url).set(n); !problem.empty()) {
                     return problem;
                 }
                 if (std::string problem = url.empty() ? "" : UrlProblem(url); !problem.empty()) {
                     return problem;
                 }
                 q.url = url;
                 return std::string();
             }},
            String("prefix", &q.prefix),
            Int("qos", 0, 2, &q.qos),
            Int("max_interval_s", 1, 86400, &q.maxIntervalS),
            Int("health_interval_s", 1, 86400, &q.healthIntervalS),
            Int("buffer_messages", 0, 10000000, &q.bufferMessages),
            String("ca_file", &q.caFile),
            String("cert_file", &q.certFile),
            String("key_file", &q.keyFile),
            String("user", &q.user),
            String("password_file", &q.passwordFile),
            Bool("ha_discovery", &q.haDiscovery),
        };
    }

    // [[tags]]: the tags to poll, in the file's order, in place of every readable one.
    std::string Tags(const toml::node& n) {
        const bool empty = n.is_array() && n.as_array()->empty();
        if (!n.is_array_of_tables() && !empty) {
            return Expected("[[tags]] tables", n);
        }
        std::vector<TagConfig>& tags = config_->line.tags;
        tags.clear();
        for (const toml::node& item : *n.as_array()) {
            TagConfig t;
            const toml::table& table = *item.as_table();
            const std::vector<Key> keys = {
                {"tag",
                 [&t](const toml::node& v) {
                     if (!v.is_string()) {
                         return Expected("a string", v);
                     }
                     t.tag = *v.value<std::string>();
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
                     if (!v.is_number() || *v.value<double>() < 0) {
                         return v.is_number() ? std::string("a deadband is 0 or more")
                                              : Expected("a number", v);
                     }
                     t.deadband = *v.value<double>();
                     return std::string();
                 }},
            };
            if (!Walk(table, "tags", keys)) {
                nested_ = false;
                return "";
            }
            if (t.tag.empty()) {
                nested_ = Fail(item.source(), "a [[tags]] table without its tag (tag = \"151\")");
                return "";
            }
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

    // The line keys as zorlw's line options: the same checks, the same refusals, then the
    // line they open as the driver would be given it.
    bool CheckLine() {
        zorlw::LineOptions& options = config_->line.port.line;
        for (const LineText& t : lineTexts_) {
            CLI::App app;
            zorlw::AddLineOptions(&app, &options);
            std::vector<std::string> args = {t.value, t.option};  // CLI11 takes them reversed
            try {
                app.parse(args);
            } catch (const CLI::ParseError& e) {
                // CLI11 says "--parity: sometimes not in {...}".
                std::string reason = WithoutOption(e.what(), t.option);
                reason = reason.rfind(": ", 0) == 0 ? reason.substr(2) : reason;
                return Fail(t.at, KeyOf(t.option) + ": " + reason);
            }
        }
        LineParams line{};
        std::string problem;
        if (!zorlw::LineFromOptions(options, zor::kDefaultLine, &line, &problem)) {
            for (const LineText& t : lineTexts_) {
                if (problem.rfind(t.option, 0) == 0) {
                    return Fail(t.at, KeyOf(t.option) + WithoutOption(problem, t.option));
                }
            }
            return Fail({}, problem);
        }
        return true;
    }

    // "--data-bits" is line.data_bits in the file.
    static std::string KeyOf(const std::string& option) {
        std::string key = "line." + option.substr(2);
        std::replace(key.begin(), key.end(), '-', '_');
        return key;
    }

    static std::string WithoutOption(const std::string& message, const std::string& option) {
        return message.rfind(option, 0) == 0 ? message.substr(option.size()) : message;
    }

    std::string path_;
    GatewayConfig* config_;
    std::string error_;
    bool nested_ = true;  // false: a nested table failed and error_ says why
    std::vector<LineText> lineTexts_;
};

}  // namespace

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

}  // namespace zorgateway
