/*
 * Finds the latency timer of an FTDI serial port and words the advice on lowering it. On Windows
 * the lookup walks the adapter keys in the registry until one carries the wanted port name;
 * elsewhere it reads a single sysfs attribute. A failed lookup gives no value rather than an
 * error, and FtdiLatencyWarning on Windows then stays silent. Elsewhere that function returns an
 * empty string without looking.
 */
#include "programs/zorlw/ftdi_latency.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstring>
#else
#include <fstream>
#endif

namespace zorlw {

namespace {

#if defined(_WIN32)

// Takes off the device prefix, so "\\.\COM12" becomes "COM12" and "COM3" stays as it is. Searching
// with rfind from position 0 tests the start of the string only.
std::string ComName(const std::string& port) {
    return port.rfind("\\\\.\\", 0) == 0 ? port.substr(4) : port;
}

// Ignores case, so a port typed as com3 still matches COM3.
bool SameName(const char* a, const char* b) {
    return lstrcmpiA(a, b) == 0;
}

// The latency timer of the FTDI port named `com` ("COM3"); false when no FTDI port has
// that name.
bool FtdiLatency(const char* com, DWORD* latency) {
    HKEY bus;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFtdiBusKey, 0, KEY_READ, &bus) != ERROR_SUCCESS) {
        return false;
    }
    bool found = false;
    char device[256];
    for (DWORD i = 0; !found; ++i) {
        // Set anew on each turn, because RegEnumKeyExA overwrites it with the length of the name
        // it returned.
        DWORD size = sizeof device;
        if (RegEnumKeyExA(bus, i, device, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            // Running out of keys ends the loop here, as does any other error.
            break;
        }
        const std::string sub = std::string(device) + "\\0000\\Device Parameters";
        HKEY params;
        if (RegOpenKeyExA(bus, sub.c_str(), 0, KEY_READ, &params) != ERROR_SUCCESS) {
            // Nothing was opened for this adapter, so there is no key to close before going on.
            continue;
        }
        char name[32] = {};
        // One byte is held back so that the zeroed last byte ends the name: the registry does not
        // promise a terminator on its strings.
        DWORD nameSize = sizeof name - 1;
        DWORD type = 0;
        if (RegQueryValueExA(params, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                             &nameSize) == ERROR_SUCCESS &&
            type == REG_SZ && SameName(name, com)) {
            DWORD value = 0;
            DWORD valueSize = sizeof value;
            if (RegQueryValueExA(params, "LatencyTimer", nullptr, &type,
                                 reinterpret_cast<BYTE*>(&value), &valueSize) == ERROR_SUCCESS &&
                type == REG_DWORD) {
                *latency = value;
                found = true;
            }
        }
        // Closed on every turn that opened it, match or not, before the loop tests found.
        RegCloseKey(params);
    }
    RegCloseKey(bus);
    return found;
}

#endif

}  // namespace

#if defined(_WIN32)

std::optional<unsigned> FtdiLatencyMs(const std::string& tty, const std::string&) {
    DWORD latency = 0;
    if (!FtdiLatency(ComName(tty).c_str(), &latency)) {
        return std::nullopt;
    }
    return static_cast<unsigned>(latency);
}

std::string FtdiLatencyAdvice(const std::string& tty, unsigned latencyMs) {
    const std::string com = ComName(tty);
    return com + " is an FTDI USB adapter whose latency timer is " + std::to_string(latencyMs) +
           " ms, which can cost up to twice that per reading: set it to 1 ms in Device "
           "Manager (Ports (COM & LPT), " +
           com +
           ", Properties, Port Settings, Advanced, Latency Timer), then unplug the adapter "
           "and plug it in again";
}

std::string FtdiLatencyWarning(const std::string& port) {
    const std::optional<unsigned> latency = FtdiLatencyMs(port);
    // The limit itself does not warn: with kLatencyWarnMs at 2, a timer of 2 ms is passed over and
    // one of 3 ms is reported.
    if (!latency || *latency <= kLatencyWarnMs) {
        return "";
    }
    return FtdiLatencyAdvice(port, *latency);
}

#else

std::optional<unsigned> FtdiLatencyMs(const std::string& tty, const std::string& sysRoot) {
    // The name becomes one folder of the path below, so a slash is turned down: "ttyUSB0" is
    // looked up, while "/dev/ttyUSB0" gives none.
    if (tty.empty() || tty.find('/') != std::string::npos) {
        return std::nullopt;
    }
    // Only the FTDI driver gives its ports this attribute.
    std::ifstream in(sysRoot + "/class/tty/" + tty + "/device/latency_timer");
    unsigned ms = 0;
    // A file that is not there and one that holds no number both make the extraction fail, so this
    // one test covers both.
    if (!(in >> ms)) {
        return std::nullopt;
    }
    return ms;
}

std::string FtdiLatencyAdvice(const std::string& tty, unsigned latencyMs) {
    return tty + " is an FTDI USB adapter whose latency timer is " + std::to_string(latencyMs) +
           " ms, which can cost up to twice that per reading: set it to 1 ms with `echo 1 | "
           "sudo tee /sys/bus/usb-serial/devices/" +
           tty +
           "/latency_timer`, and for good with the udev rule ACTION==\"add\", "
           "SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"";
}

std::string FtdiLatencyWarning(const std::string&) {
    return "";
}

#endif

}  // namespace zorlw
