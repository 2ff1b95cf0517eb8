// zorlw's session with the driver: the driver and the host library loaded with the
// command line's settings, and the one connection its commands open, read and write.
#ifndef ZORLW_SESSION_H
#define ZORLW_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driverhost/driver.h"
#include "driverhost/session.h"
#include "entry/zorlwdv.h"
#include "files/output_file.h"
#include "health/line_health.h"
#include "health/transaction_monitor.h"
#include "programs/zorlw/cli.h"

namespace zorlw {

// What Init gives the port for a --timeout of this many ms: whole 10 ms units, rounded up.
int TimeoutInForceMs(int timeoutMs);

// An output that is the same file as the host library's log, the driver, or another
// output, in a sentence; empty when every output is a file of its own. Checked before the
// driver loads, as the log opens with it.
std::string OutputClash(const GlobalOptions& g, const std::vector<zorfiles::NamedPath>& outputs);

class Session {
  public:
    explicit Session(const GlobalOptions& options) : options_(options) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Loads the driver and sets the host library's log; on failure says why and returns
    // the exit code: kExitSetup when a library will not load, kExitCannotWrite when the
    // log cannot be opened.
    int LoadDriver();
    // The same, the reason in *why instead of on standard error.
    int LoadDriver(std::string* why);

    InfoBlock Info() { return host_.GetInfo(); }

    // The host library's log (--log-file) opened again by its name, appending (SIGHUP,
    // for logrotate). true when there is none; false with *why.
    bool ReopenLog(std::string* why);

    // The line the command line asks for, over the driver's defaults: kExitOk, or
    // kExitUsage having said why this system cannot open it.
    int LineToOpen(LineParams* line);
    // Opens the port with Init. kExitOk, or on failure says why and returns the exit
    // code: kExitUsage for a port or line the command line cannot name, kExitComm
    // otherwise.
    int Open();
    // The same, the reason in *why instead of on standard error.
    int Open(std::string* why);
    // The same at this line rather than the command line's; also after ClosePortOnly.
    // With `why`, the reason goes there instead of to standard error.
    int OpenLine(const LineParams& line, std::string* why = nullptr);
    // Close, when the port is open.
    void ClosePort();
    // After a lost connection: ClosePort, keeping the connection's settings...
    void ClosePortOnly() { session_.ClosePort(); }
    // ...and Init with them again, --timeout included (ReopenPort would give the port its
    // own 1 s); true when the port is open again. Says nothing: the caller tries again.
    bool Reopen();

    int32_t Parse(const std::string& tag, uint32_t dataType, ParseBlock* block) {
        return host_.Parse(tag.c_str(), dataType, block);
    }
    // SingleRead and SingleWrite through the monitor, which keeps what the driver said.
    int32_t Read(const std::string& tag, uint32_t dataType, ValueArea* value);
    int32_t Write(const std::string& tag, uint32_t kind, uint32_t dataType, ValueArea* value);
    int32_t Pick(char* destination) { return host_.TagFormat(destination); }

    // A read timed from the host's side, its failure kind and attempts read from the
    // driver's messages. The first call installs the host library's sink.
    zorhealth::MeasuredCall MeasuredRead(const std::string& tag, uint32_t dataType,
                                         ValueArea* value);
    // A write measured the same way; RefusedBeforeSending and LastReason then tell of it.
    zorhealth::MeasuredCall MeasuredWrite(const std::string& tag, uint32_t kind, uint32_t dataType,
                                          ValueArea* value);
    // The line time of a read request on the open port, in ms: the driver's figure.
    double ReadRequestLineMs() const { return session_.ReadRequestLineMs(); }
    // The driver's bound on one call on the open port (CallBoundMs), in ms.
    uint64_t CallBoundMs() const;
    // The open port's line as Init applied it, and the read timeout in force.
    zorhealth::LineSettings LineInForce() const;
    // The line the command line asks for, as LineInForce would show it once open: for
    // records made before the port opened for the first time.
    zorhealth::LineSettings LineAsked();

    // When the driver refused the last Write before sending anything: its reason, escaped
    // for the terminal (driver texts may carry bytes from the line); empty otherwise.
    std::string RefusedBeforeSending() const;
    // The driver's message that decided the last Read or Write, escaped; empty when
    // there is none.
    std::string LastReason() const;

    GlobalOptions& options() { return options_; }

  private:
    zorhealth::LineSettings SettingsOf(const LineParams& line) const;

    GlobalOptions options_;
    zordriverhost::Driver host_;
    zordriverhost::Session session_{host_};
    bool open_ = false;
    bool latencyWarned_ = false;  // the adapter's latency timer is told once a session
    // The host library's one sink, installed at the first read or write.
    zorhealth::TransactionMonitor& Monitor();

    std::unique_ptr<zorhealth::TransactionMonitor> monitor_;
    zorhealth::TransactionOutcome last_;
};

}  // namespace zorlw

#endif
