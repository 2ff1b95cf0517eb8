/*
 * Finds the version word in the banner of a freshly loaded driver and joins it with the program's
 * own version. A failed load still gives the first line, followed by the load error.
 */
#include "programs/zorlw/version.h"

#include <cstring>

#include "driverhost/driver.h"
#include "entry/zorlwdv.h"

namespace zorlw {

std::string VersionInBanner(const char* banner) {
    if (banner == nullptr) {
        return "";
    }
    constexpr const char kWord[] = "version ";
    const char* at = std::strstr(banner, kWord);
    if (at == nullptr) {
        return "";
    }
    // sizeof counts the terminating zero: 9 - 1 = 8 steps to just past the blank.
    at += sizeof kWord - 1;
    // Printable characters only: the banner is the driver's, not ours to pass through.
    std::string version;
    // The string's terminating zero is below ' ', so it ends the loop too.
    while (*at > ' ' && *at < 0x7F) {
        version += *at++;
    }
    return version;
}

std::string VersionReport(const std::string& driverPath) {
    std::string report = "zorlw " ZOR_VERSION "\n";
    zordriverhost::Driver driver;
    std::string error;
    if (!driver.Load(driverPath, &error)) {
        return report + "driver: not loaded: " + error;
    }
    const std::string version = VersionInBanner(driver.GetInfo().banner);
    report +=
        "driver " + (version.empty() ? std::string("(its banner names no version)") : version);
    return report + " (" + driver.path() + ")";
}

}  // namespace zorlw
