// What the parts of zorlw share: its exit codes, what the command line gives the
// commands, and how an error is reported.
#ifndef ZORLW_CLI_H
#define ZORLW_CLI_H

#include <cstdio>
#include <string>
#include <vector>

namespace zorlw {

// Exit codes, also listed by `zorlw --help` and in the README. A command that reads
// several tags exits with the worst of their results.
enum Exit : int {
    kExitOk = 0,
    kExitRefused = 1,    // the driver returned 1: bad tag or type, or the controller said no
    kExitComm = 2,       // the driver returned 2, or the port could not be opened
    kExitNoAddress = 3,  // pick: the dialog delivered no address (the driver's 53), or no terminal
    kExitUsage = 64,     // bad command line, or a tag the command cannot take
    kExitSetup = 70,     // driver, host library or simulator could not be loaded or started
    kExitCannotWrite = 73,  // an output file (--csv, --report, report -o) cannot be written
};

struct PortOptions {
    std::string port;
    int baud = 0;  // 0: the driver's default from GetInfo
    int dataBits = 0;
    std::string parity;
    std::string stopBits;
    int timeoutMs = 1000;
};

struct GlobalOptions {
    std::string driver;
    std::string logFile;
    std::string logLevel;  // empty: the host library's own (HOLNET_LOG_LEVEL, else events)
    PortOptions port;
};

struct PollOptions {
    std::vector<std::string> tags;
    int intervalMs = 0;
    int sweeps = 0;
    bool json = false;
    std::string csv;     // --csv FILE, "-" for standard output
    std::string report;  // --report FILE
    std::string simDevice;
};

// Prints "zorlw: message" on standard error; false, for `return Fail(...)`.
inline bool Fail(const std::string& message) {
    std::fprintf(stderr, "zorlw: %s\n", message.c_str());
    return false;
}

}  // namespace zorlw

#endif
