// USB serial adapters with FTDI chips hold received bytes for their latency timer (16 ms
// unless changed), which costs up to two timer periods per transaction. Windows keeps the
// timer as a setting of the adapter's port in the registry, where zorlw reads it.
#ifndef ZORLW_FTDI_LATENCY_H
#define ZORLW_FTDI_LATENCY_H

#include <string>

namespace zorlw {

// Where the FTDI driver keeps the settings of its ports (under HKEY_LOCAL_MACHINE): one
// key per adapter, each with "0000\Device Parameters" holding PortName and LatencyTimer.
inline constexpr const char* kFtdiBusKey = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
// Latency timers above this slow the line noticeably.
inline constexpr unsigned kLatencyWarnMs = 2;

// A warning with the way to change it when `port` ("COM3", "\\.\COM12") is an FTDI
// adapter whose latency timer is above kLatencyWarnMs; empty otherwise, and always empty
// outside Windows (the driver asks Linux for low latency itself).
std::string FtdiLatencyWarning(const std::string& port);

}  // namespace zorlw

#endif
