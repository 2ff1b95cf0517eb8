#include "programs/zorlw/session.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "files/output_file.h"
#include "health/text_media.h"
#include "programs/zorlw/ftdi_latency.h"
#include "programs/zorlw/port_diagnosis.h"

namespace zorlw {

Session::~Session() {
    ClosePort();
}

int Session::LoadDriver() {
    std::string error;
    if (!host_.Load(options_.driver, &error)) {
        Fail(error);
        return kExitSetup;
    }
    if (!options_.logFile.empty() && !host_.SetLogFile(options_.logFile)) {
        // The host library says only that it refused; the reason is the same check's.
        std::string why;
        if (std::FILE* f = zorfiles::OpenSharedLog(options_.logFile, &why)) {
            std::fclose(f);
            why = "cannot open the log file " + options_.logFile;
        }
        Fail(zorhealth::VisibleBytes(why) + " (--log-file)");
        return kExitCannotWrite;
    }
    // Without --log-level the host library keeps its own setting (HOLNET_LOG_LEVEL).
    if (!options_.logLevel.empty()) {
        host_.SetLogLevel(options_.logLevel == "trace" || options_.logLevel == "8" ? 8 : 32);
    }
    return kExitOk;
}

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
    const zorhealth::MeasuredCall m = Monitor().Write(session_, tag.c_str(), kind, dataType, value);
    last_ = m.outcome;
    return m.result;
}

std::string Session::RefusedBeforeSending() const {
    return last_.failure == zorhealth::FailureKind::kNotSent ? zorhealth::VisibleBytes(last_.detail)
                                                             : "";
}

std::string Session::LastReason() const {
    return zorhealth::VisibleBytes(last_.detail);
}

int Session::Open() {
    const PortOptions& p = options_.port;
    std::string error;
    const std::string name = DriverPortName(p.port, &error);
    if (name.empty()) {
        Fail(error);
        return kExitUsage;
    }
#if !defined(_WIN32)
    if (p.stopBits == "1.5") {
        Fail(
            "--stop-bits 1.5: POSIX serial ports cannot send 1.5 stop bits (termios offers 1 "
            "or 2); give --stop-bits 1 or 2, or use a Windows host for a line that needs 1.5");
        return kExitUsage;
    }
#endif
    if (const std::string warning = FtdiLatencyWarning(name); !warning.empty()) {
        Fail("warning: " + warning);
    }
    LineParams line = Info().defaults;
    if (p.baud) {
        line.baudRate = static_cast<uint16_t>(p.baud);
    }
    if (p.dataBits) {
        line.dataBits = static_cast<uint16_t>(p.dataBits);
    }
    if (!p.parity.empty()) {
        static const char* kParity[] = {"none", "odd", "even", "mark", "space"};
        for (uint16_t i = 0; i < 5; ++i) {
            if (p.parity == kParity[i]) {
                line.parity = i;
            }
        }
    }
    if (!p.stopBits.empty()) {
        line.stopBits = p.stopBits == "2" ? 2 : p.stopBits == "1.5" ? 1 : 0;
    }
    session_.area() = InstanceArea{};
    if (session_.Init(name, line, (p.timeoutMs + 9) / 10) != ZOR_OK) {
        Fail(DiagnosePort(name));
        return kExitComm;
    }
    open_ = true;
    return kExitOk;
}

zorhealth::MeasuredCall Session::MeasuredRead(const std::string& tag, uint32_t dataType,
                                              ValueArea* value) {
    return Monitor().Read(session_, tag.c_str(), dataType, value);
}

zorhealth::LineSettings Session::LineInForce() const {
    static const char* const kParity[] = {"none", "odd", "even", "mark", "space"};
    static const char* const kStopBits[] = {"1", "1.5", "2"};
    const LineParams& line = session_.area().settings.line;
    zorhealth::LineSettings s;
    s.port = options_.port.port;
    s.baud = line.baudRate;
    s.dataBits = line.dataBits & 0xFF;
    s.parity = (line.parity & 0xFF) < 5 ? kParity[line.parity & 0xFF] : "?";
    s.stopBits = (line.stopBits & 0xFF) < 3 ? kStopBits[line.stopBits & 0xFF] : "?";
    // What Init gave the port: the option rounded up to whole 10 ms units.
    s.timeoutMs = (options_.port.timeoutMs + 9) / 10 * 10;
    return s;
}

void Session::ClosePort() {
    if (open_) {
        session_.Close();
        open_ = false;
    }
}

}  // namespace zorlw
