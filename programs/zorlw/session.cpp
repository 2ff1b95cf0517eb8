/*
 * Runs one connection to the driver on behalf of the commands. LoadDriver comes first, since the
 * line defaults and every later call go through the loaded host. Open then merges the command
 * line's line options with those defaults and passes the result to OpenLine, which calls Init and
 * records in open_ whether it succeeded. Reads and writes go through a single lazily built
 * monitor, and Read, Write and MeasuredWrite leave their outcome in last_ for the two reason
 * methods. Overloads without a reason argument wrap the others and print the reason themselves.
 */
#include "programs/zorlw/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "files/output_file.h"
#include "holnet/log_line.h"
#include "media/text_media.h"
#include "programs/zorlw/ftdi_latency.h"
#include "programs/zorlw/port_diagnosis.h"
#include "transactions/transactions.h"

namespace zorlw {
namespace {

// A step's exit code, its reason said on standard error when it failed.
int Said(int rc, const std::string& why) {
    if (rc != kExitOk) {
        Fail(why);
    }
    return rc;
}

// --timeout in Init's 10 ms units, rounded up.
int32_t TimeoutUnits(int timeoutMs) {
    // Adding 9 before the integer division rounds up: 1001 ms gives 1010 / 10 = 101 units, or 1010
    // ms in force, while 1000 ms stays at 100 units.
    return (timeoutMs + 9) / 10;
}

}  // namespace

int TimeoutInForceMs(int timeoutMs) {
    return TimeoutUnits(timeoutMs) * 10;
}

std::string OutputClash(const GlobalOptions& g, const std::vector<zorfiles::NamedPath>& outputs) {
    const char* envLog = std::getenv("HOLNET_LOG_FILE");
    // --log-file wins over the variable; with neither, the name is empty. The label below follows
    // the same choice, so the sentence names the setting the user has to change.
    const std::string log = !g.logFile.empty() ? g.logFile : envLog != nullptr ? envLog : "";
    const std::string driver = g.driver.empty() ? zordriverhost::DefaultDriverPath() : g.driver;
    return zorfiles::SameFileClash(
        outputs, {{g.logFile.empty() ? "the log HOLNET_LOG_FILE" : "--log-file", log},
                  {"the driver", driver}});
}

Session::~Session() {
    ClosePort();
}

int Session::LoadDriver() {
    std::string why;
    const int rc = LoadDriver(&why);
    return Said(rc, why);
}

bool Session::ReopenLog(std::string* why) {
    if (options_.logFile.empty() || host_.SetLogFile(options_.logFile)) {
        return true;
    }
    *why = "cannot open the host library's log " + options_.logFile + " again";
    return false;
}

int Session::LoadDriver(std::string* why) {
    if (!host_.Load(options_.driver, why)) {
        return kExitSetup;
    }
    if (!options_.logFile.empty() && !host_.SetLogFile(options_.logFile)) {
        // The host library says only that it refused; the reason is the same check's.
        std::string reason;
        // This open only finds the reason, so the file is closed at once. If it succeeds there is
        // no reason to quote, and a general sentence takes its place.
        if (std::FILE* f = zorfiles::OpenSharedLog(options_.logFile, &reason)) {
            std::fclose(f);
            reason = "cannot open the log file " + options_.logFile;
        }
        *why = zorhealth::VisibleBytes(reason) + " (--log-file)";
        return kExitCannotWrite;
    }
    // Without --log-level the host library keeps its own setting (HOLNET_LOG_LEVEL).
    if (!options_.logLevel.empty()) {
        // A name that LogLevelOfName does not know sets level 32.
        host_.SetLogLevel(hostlog::LogLevelOfName(options_.logLevel).value_or(32));
    }
    return kExitOk;
}

// Built on host_ at first use and then kept. monitor_ is declared after host_, so it is destroyed
// before it.
zorhealth::TransactionMonitor& Session::Monitor() {
    if (!monitor_) {
        monitor_ = std::make_unique<zorhealth::TransactionMonitor>(host_);
    }
    return *monitor_;
}

int32_t Session::Read(const std::string& tag, uint32_t dataType, ValueArea* value) {
    const zorhealth::MeasuredCall m = Monitor().Read(session_, tag.c_str(), dataType, value);
    last_ = m.outcome;
    return m.result;
}

int32_t Session::Write(const std::string& tag, uint32_t kind, uint32_t dataType, ValueArea* value) {
    return MeasuredWrite(tag, kind, dataType, value).result;
}

std::string Session::RefusedBeforeSending() const {
    return last_.failure == zorhealth::FailureKind::kNotSent ? zorhealth::VisibleBytes(last_.detail)
                                                             : "";
}

std::string Session::LastReason() const {
    return zorhealth::VisibleBytes(last_.detail);
}

int Session::LineToOpen(LineParams* line) {
    std::string why;
    if (!LineFromOptions(options_.port.line, Info().defaults, line, &why)) {
        Fail(why);
        return kExitUsage;
    }
    return kExitOk;
}

int Session::Open() {
    std::string why;
    const int rc = Open(&why);
    return Said(rc, why);
}

int Session::Open(std::string* why) {
    LineParams line;
    if (!LineFromOptions(options_.port.line, Info().defaults, &line, why)) {
        return kExitUsage;
    }
    return OpenLine(line, why);
}

int Session::OpenLine(const LineParams& line, std::string* why) {
    if (why == nullptr) {
        std::string reason;
        const int rc = OpenLine(line, &reason);
        return Said(rc, reason);
    }
    const PortOptions& p = options_.port;
    const std::string name = DriverPortName(p.port, why);
    if (name.empty()) {
        return kExitUsage;
    }
    // The warning does not stop the open. The flag is set only once a warning was shown, so
    // opening again at another line does not repeat it.
    if (const std::string warning = FtdiLatencyWarning(name); !warning.empty() && !latencyWarned_) {
        Fail("warning: " + warning);
        latencyWarned_ = true;
    }
    // A first open starts from a blank area; Reopen skips this step to keep the connection's
    // settings.
    session_.area() = InstanceArea{};
    open_ = session_.Init(name, line, TimeoutUnits(p.timeoutMs)) == ZOR_OK;
    if (!open_) {
        *why = DiagnosePort(name);
        return kExitComm;
    }
    return kExitOk;
}

bool Session::Reopen() {
    std::string error;
    const std::string name = DriverPortName(options_.port.port, &error);
    LineParams line;
    // Returns before open_ is touched, so a bad name or line leaves the recorded state as it was.
    if (name.empty() || !LineFromOptions(options_.port.line, Info().defaults, &line, &error)) {
        return false;
    }
    open_ = session_.Init(name, line, TimeoutUnits(options_.port.timeoutMs)) == ZOR_OK;
    return open_;
}

zorhealth::MeasuredCall Session::MeasuredRead(const std::string& tag, uint32_t dataType,
                                              ValueArea* value) {
    // Unlike MeasuredWrite, this leaves last_ alone, so LastReason still tells of an earlier call.
    return Monitor().Read(session_, tag.c_str(), dataType, value);
}

zorhealth::MeasuredCall Session::MeasuredWrite(const std::string& tag, uint32_t kind,
                                               uint32_t dataType, ValueArea* value) {
    const zorhealth::MeasuredCall m = Monitor().Write(session_, tag.c_str(), kind, dataType, value);
    last_ = m.outcome;
    return m;
}

uint64_t Session::CallBoundMs() const {
    return zor::CallBoundMs(session_.area().settings.line,
                            static_cast<uint32_t>(LineInForce().timeoutMs));
}

zorhealth::LineSettings Session::LineInForce() const {
    return SettingsOf(session_.area().settings.line);
}

zorhealth::LineSettings Session::LineAsked() {
    // Starts from the defaults because the result of LineFromOptions is ignored here.
    LineParams line = Info().defaults;
    std::string ignored;
    LineFromOptions(options_.port.line, Info().defaults, &line, &ignored);
    return SettingsOf(line);
}

zorhealth::LineSettings Session::SettingsOf(const LineParams& line) const {
    zorhealth::LineSettings s;
    s.port = options_.port.port;
    s.baud = line.baudRate;
    // Only the low byte is shown: 0x108 would give 8.
    s.dataBits = line.dataBits & 0xFF;
    s.parity = ParityName(line.parity);
    s.stopBits = StopBitsName(line.stopBits);
    // What Init gave the port: the option rounded up to whole 10 ms units.
    s.timeoutMs = TimeoutInForceMs(options_.port.timeoutMs);
    return s;
}

void Session::ClosePort() {
    // Clearing open_ makes a second call, such as the destructor's, do nothing. ClosePortOnly
    // leaves it set, so Close still follows here.
    if (open_) {
        session_.Close();
        open_ = false;
    }
}

}  // namespace zorlw
