/*
 * Puts the driver at one end of a serial line and a simulated controller at the other. One
 * process-wide host holds the loaded library and the log, while each Driver adds its own session
 * on that host and passes its calls through it. A Line must be started before its port names or
 * simulator are used, and its driver port is what Init takes. Log texts are read back from the
 * file that StartLog named last.
 */
#include "tests/e2e/e2e_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zore2e {
namespace {

zordriverhost::Driver& Host() {
    static zordriverhost::Driver host;
    return host;
}

// Stays false after a failed load, so the next Load tries again; once true, Load returns without
// touching *error.
bool gLoaded = false;
std::string gLogPath;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

bool Driver::Load(std::string* error) {
    if (!gLoaded) {
        gLoaded = Host().Load(zordriverhost::DefaultDriverPath(), error);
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
        // In "2026-12-18T17:51:42.917Z  8 ZORLW:..." the first space is at 24, the level fills 25
        // and 26, and the text starts at 28, which is stamp + 4. Lines with no text after that
        // point are dropped.
        if (stamp != std::string::npos && line.size() > stamp + 4) {
            texts.push_back(line.substr(stamp + 4));
        }
    }
    return texts;
}

// Counts whole-text matches, not substrings, and reads the file anew on each call.
size_t Driver::CountLogged(const std::string& text) {
    size_t n = 0;
    for (const std::string& t : LoggedTexts()) {
        n += t == text;
    }
    return n;
}

Driver::Driver() : session_(Host()) {}

Driver::~Driver() {
    if (gLoaded && session_.area().port != 0) {
        session_.Close();
    }
}

int32_t Driver::Init(const std::string& port, int32_t timeoutUnits, uint16_t baud) {
    return session_.Init(port, zordriverhost::Line8N1(baud), timeoutUnits);
}

int32_t Driver::Read(const char* tag, uint32_t dataType, ValueArea* value) {
    return session_.SingleRead(tag, dataType, value);
}

int32_t Driver::Write(const char* tag, uint32_t kind, ValueArea* value) {
    const uint32_t dataType = kind == ZOR_KIND_WRITE_FLOAT ? ZOR_TYPE_FLOAT : ZOR_TYPE_UNSIGNED16;
    return session_.SingleWrite(tag, kind, dataType, value);
}

int32_t Driver::Call(uint32_t function, void* params) {
    return session_.Call(function, params);
}

Line::Line(zorsim::Options options) : options_(std::move(options)) {}

Line::~Line() {
    if (sim_) {
        sim_->Stop();
    }
}

bool Line::Start(std::string* why) {
#if defined(_WIN32)
    // Returning here leaves sim_ null, so sim() must not be called after a false result.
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
    // The device name has to be in options_ by now, since the simulator is built from it.
    sim_ = std::make_unique<zorsim::Simulator>(options_);
    std::string error;
    if (!sim_->Start(&error)) {
        *why = "the simulator could not start: " + error;
        return false;
    }
#if !defined(_WIN32)
    // The port name is taken only after a successful start; after a failed one both names stay
    // empty.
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

// Negative when b is earlier than a; fractions of a millisecond are kept.
double Ms(zorsim::SteadyTime a, zorsim::SteadyTime b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace zore2e
