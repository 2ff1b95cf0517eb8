#include "tests/e2e/e2e_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zore2e {
namespace {

zorlw::DriverHost& Host() {
    static zorlw::DriverHost host;
    return host;
}

bool gLoaded = false;
std::string gLogPath;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

bool Driver::Load(std::string* error) {
    if (!gLoaded) {
        gLoaded = Host().Load(zorlw::DefaultDriverPath(), error);
    }
    return gLoaded;
}

void Driver::StartLog(const std::string& path) {
    // The old file is closed first: Windows keeps an open file from being removed.
    Host().SetLogFile("");
    std::remove(path.c_str());
    gLogPath = path;
    Host().SetLogFile(path);
    Host().SetLogLevel(ZOR_LOG_TRACE);
}

std::vector<std::string> Driver::LoggedTexts() {
    // Each line: time stamp, level in two columns, the text.
    std::vector<std::string> texts;
    std::ifstream in(gLogPath, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const size_t stamp = line.find(' ');
        if (stamp != std::string::npos && line.size() > stamp + 4) {
            texts.push_back(line.substr(stamp + 4));
        }
    }
    return texts;
}

size_t Driver::CountLogged(const std::string& text) {
    size_t n = 0;
    for (const std::string& t : LoggedTexts()) {
        n += t == text;
    }
    return n;
}

int32_t Driver::Init(const std::string& port, int32_t timeoutUnits, uint16_t baud) {
    InitBlock init{};
    std::snprintf(init.portName, sizeof init.portName, "%s", port.c_str());
    init.openFlag = 1;
    init.timeout = timeoutUnits;
    init.line = LineParams{baud, 8, 0, 0};
    return Call(ZOR_FN_INIT, &init);
}

int32_t Driver::Read(const char* tag, uint32_t dataType, ValueArea* value) {
    IoBlock io{};
    io.address = tag;
    io.dataType = dataType;
    io.value = value;
    return Call(ZOR_FN_SINGLE_READ, &io);
}

int32_t Driver::Write(const char* tag, uint32_t kind, ValueArea* value) {
    IoBlock io{};
    io.address = tag;
    io.tagKind = kind;
    io.dataType = kind == ZOR_KIND_WRITE_FLOAT ? ZOR_TYPE_FLOAT : ZOR_TYPE_UNSIGNED16;
    io.value = value;
    return Call(ZOR_FN_SINGLE_WRITE, &io);
}

int32_t Driver::Call(uint32_t function, void* params) {
    return Host().Call(function, &area_, params);
}

Driver::~Driver() {
    if (gLoaded && area_.port != 0) {
        Call(ZOR_FN_CLOSE);
    }
}

Line::Line(zorsim::Options options) : options_(std::move(options)) {}

Line::~Line() {
    if (sim_) {
        sim_->Stop();
    }
}

bool Line::Start(std::string* why) {
#if defined(_WIN32)
    if (ComA().empty() || ComB().empty()) {
        *why =
            "no COM pair: the Win32 end-to-end tests run under scripts/with-com-pair, which "
            "names the ports in ZOR_TEST_COM_A and ZOR_TEST_COM_B";
        return false;
    }
    options_.device = ComB();
    userPort_ = ComA();
    driverPort_ = "\\\\.\\" + userPort_;
#endif
    sim_ = std::make_unique<zorsim::Simulator>(options_);
    std::string error;
    if (!sim_->Start(&error)) {
        *why = "the simulator could not start: " + error;
        return false;
    }
#if !defined(_WIN32)
    driverPort_ = userPort_ = sim_->PortName();
#endif
    return true;
}

std::string ComA() {
    return Env("ZOR_TEST_COM_A");
}
std::string ComB() {
    return Env("ZOR_TEST_COM_B");
}

ValueArea FloatValue(float f) {
    ValueArea v{};
    std::memcpy(v.bytes, &f, 4);
    return v;
}

ValueArea Unsigned16Value(uint16_t u) {
    ValueArea v{};
    std::memcpy(v.bytes + 2, &u, 2);
    return v;
}

float AsFloat(const ValueArea& v) {
    float f;
    std::memcpy(&f, v.bytes, 4);
    return f;
}

uint16_t AsUnsigned16(const ValueArea& v) {
    uint16_t u;
    std::memcpy(&u, v.bytes + 2, 2);
    return u;
}

double Ms(zorsim::SteadyTime a, zorsim::SteadyTime b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace zore2e
