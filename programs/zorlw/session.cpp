#include "programs/zorlw/session.h"

#include "programs/zorlw/port_diagnosis.h"

namespace zorlw {

bool Session::LoadDriver() {
    std::string error;
    if (!host_.Load(options_.driver, &error)) {
        return Fail(error);
    }
    if (!options_.logFile.empty() && !host_.SetLogFile(options_.logFile)) {
        return Fail("cannot open the log file " + options_.logFile);
    }
    host_.SetLogLevel(options_.logLevel == "trace" || options_.logLevel == "8" ? 8 : 32);
    return true;
}

bool Session::Open() {
    const PortOptions& p = options_.port;
    const std::string name = HostPortName(p.port);
    if (name.empty() || name.size() > 11) {
        return Fail("port name '" + p.port +
                    "' must be 1 to 11 characters (for example "
                    "ttyUSB0, pts/3, COM1, or a path such as ./ttyV0)");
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
        return Fail(DiagnosePort(name));
    }
    open_ = true;
    return true;
}

zorhealth::MeasuredCall Session::MeasuredRead(const std::string& tag, uint32_t dataType,
                                              ValueArea* value) {
    if (!monitor_) {
        monitor_ = std::make_unique<zorhealth::TransactionMonitor>(host_);
    }
    return monitor_->Read(session_, tag.c_str(), dataType, value);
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
