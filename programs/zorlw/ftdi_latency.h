// USB serial adapters with FTDI chips hold received bytes for their latency timer (16 ms
// unless changed), which costs up to two timer periods per transaction. Windows keeps the
// timer as a setting of the adapter's port in the registry, Linux as an attribute of the
// adapter's port in sysfs; zorlw reads it from there, and only here.
#ifndef ZORLW_FTDI_LATENCY_H
#define ZORLW_FTDI_LATENCY_H

#include <optional>
#include <string>

namespace zorlw {

// Where the FTDI driver keeps the settings of its ports (under HKEY_LOCAL_MACHINE): one
// key per adapter, each with "0000\Device Parameters" holding PortName and LatencyTimer.
inline constexpr const char* kFtdiBusKey = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
// Latency timers above this slow the line noticeably.
inline constexpr unsigned kLatencyWarnMs = 2;

// The latency timer in ms of the FTDI adapter port `tty` names: on Windows a COM port
// ("COM3", "\\.\COM12"), from the registry; on Linux the kernel's name of the terminal
// ("ttyUSB0"), from <sysRoot>/class/tty/NAME/device/latency_timer. None when the port is
// no FTDI adapter's or the timer cannot be read.
std::optional<unsigned> FtdiLatencyMs(const std::string& tty, const std::string& sysRoot = "/sys");

// How to set the timer of that port to 1 ms on this system, as one sentence that starts
// by naming the port and its timer.
std::string FtdiLatencyAdvice(const std::string& tty, unsigned latencyMs);

// A warning with the way to change it when `port` ("COM3", "\\.\COM12") is an FTDI
// adapter whose latency timer is above kLatencyWarnMs; empty otherwise, and always empty
// outside Windows (the driver asks Linux for low latency itself).
std::string FtdiLatencyWarning(const std::string& port);

}  // namespace zorlw

#endif
