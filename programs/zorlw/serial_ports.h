// The serial ports of this machine and what the system knows of each, for `zorlw ports`:
// on Linux from sysfs, the udev database, /dev/serial/by-id and the descriptors in /proc;
// on Windows from the registry's list of COM ports, with those QueryDosDevice knows that
// it misses, and the device manager's records. Each port comes with the name to give --port, and on
// Linux with the ways to name it for good.
#ifndef ZORLW_SERIAL_PORTS_H
#define ZORLW_SERIAL_PORTS_H

#include <optional>
#include <string>
#include <vector>

namespace zorlw {

// Where the Linux listing reads; tests point them at a tree of their own.
struct SystemRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string udev = "/run/udev";  // its database is under data/
};

// The defaults, each replaced by ZORLW_SYSFS_ROOT, ZORLW_DEV_ROOT or ZORLW_UDEV_ROOT when
// that is set.
SystemRoots RootsFromEnvironment();

// One port. Every optional is empty where the system does not say.
struct SerialPortInfo {
    // What to give --port: "ttyUSB0", "COM3"; when the device's path is longer than the
    // driver's port name field, a short link ("./ttyUSB0") that linkCommand makes.
    std::string name;
    std::string path;         // "/dev/ttyUSB0", "\\.\COM3"
    std::string linkCommand;  // "ln -s /dev/serial/by-id/... ./ttyUSB0"; empty when not needed
    bool pseudoTerminal = false;
    std::optional<std::string> byId;          // "/dev/serial/by-id/usb-..."
    std::optional<std::string> driver;        // "ftdi_sio", "cdc_acm", "serial8250"; "FTSER2K"
    std::optional<std::string> vid, pid;      // four hex digits, lower case
    std::optional<std::string> manufacturer;  // as the adapter names its maker
    std::optional<std::string> product;
    std::optional<std::string> serial;
    std::optional<std::string> friendlyName;  // Windows: "USB Serial Port (COM3)"
    std::optional<std::string> inUseBy;       // "process 1234 (zorsim)"
    std::optional<unsigned> latencyTimerMs;   // FTDI adapters only
    // Linux, for a USB adapter with a serial number: a udev rule that names it
    // /dev/<udevName> whichever socket it is plugged into; empty otherwise.
    std::string udevRule;
    std::string udevName;  // "feeder1"
};

// The ports, in the order of their names; pseudo-terminals only with `all`.
std::vector<SerialPortInfo> ListSerialPorts(const SystemRoots& roots, bool all);

// One port as an object with the members name, path, by_id, driver, vid, pid,
// manufacturer, product, serial, in_use_by, latency_timer_ms (null where unknown), then
// friendly_name, link_command and udev_rule (null where there is none).
std::string PortJson(const SerialPortInfo& port);

// One port for a person: a line of what is known, then, indented, how to name it.
std::string PortText(const SerialPortInfo& port);

}  // namespace zorlw

#endif
