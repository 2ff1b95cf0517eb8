// zorlw ports: the serial ports of this machine, which one is the adapter, and the name
// to give --port.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "programs/zorlw/cabinet_commands.h"
#include "programs/zorlw/exit_codes.h"
#include "programs/zorlw/serial_ports.h"

namespace zorlw {

// Parses the options, prints each port found to stdout, and returns kExitOk even when there is
// none: an empty list is a result, not a failure.
int RunPortsCommand(const std::vector<std::string>& args) {
    CLI::App app{
        "zorlw ports: list the serial ports of this machine with what the system knows of "
        "each (driver, USB vendor and product, serial number, the process that holds it, an "
        "FTDI adapter's latency timer) and the name to give --port"};
    app.name("zorlw ports");
    bool json = false, all = false;
    app.add_flag("--json", json, "one JSON object per port, null where unknown");
    app.add_flag("--all", all, "pseudo-terminals too");
    app.footer(
        "On Linux the listing reads /sys, /dev and /run/udev; ZORLW_SYSFS_ROOT, "
        "ZORLW_DEV_ROOT and ZORLW_UDEV_ROOT read others instead.\n\n" +
        ExitHelp("ports"));
    // On false the parser has already decided the exit code, which is passed on unchanged before
    // any port is looked up.
    if (int rc = 0; !ParseOwnCommandLine(app, args, &rc)) {
        return rc;
    }
    const std::vector<SerialPortInfo> ports = ListSerialPorts(RootsFromEnvironment(), all);
    for (const SerialPortInfo& p : ports) {
        // One JSON object per line: the newline is added here for PortJson, while PortText is
        // written exactly as it comes.
        const std::string text = json ? PortJson(p) + "\n" : PortText(p);
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    // The hint goes to stderr, so that a script reading stdout gets an empty listing rather than
    // prose.
    if (ports.empty()) {
#if defined(_WIN32)
        std::fprintf(stderr,
                     "zorlw: ports: no COM port found: plug the USB serial adapter in and "
                     "install its driver (Device Manager shows it under Ports (COM & LPT))\n");
#else
        // The %s mentions --all only when it was not given, since repeating it would then find
        // nothing more.
        std::fprintf(stderr,
                     "zorlw: ports: no serial port found%s: plug the USB serial adapter in "
                     "(`dmesg` shows whether the kernel saw it and which driver took it)\n",
                     all ? "" : " (pseudo-terminals are listed with --all)");
#endif
    }
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace zorlw
