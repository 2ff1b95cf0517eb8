// `zorlw scan --port P`: the command line of the scan (scan.h) and its probe on the real
// port, through the driver's ClosePort, Init and SingleRead.
#ifndef ZORLW_SCAN_COMMAND_H
#define ZORLW_SCAN_COMMAND_H

#include "programs/zorlw/scan.h"
#include "programs/zorlw/session.h"

namespace CLI {
class App;
}

namespace zorlw {

// Adds the `scan` subcommand; its options go to *options.
CLI::App* AddScanCommand(CLI::App& app, ScanOptions* options);
// Scans the port of *options with the session's driver; returns the exit code.
int CmdScan(Session& s, const ScanOptions& options);

}  // namespace zorlw

#endif
