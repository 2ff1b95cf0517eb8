// zorlw --version: zorlw's own version, and the version of the driver as loaded, which
// the driver states in its GetInfo banner and which may differ from zorlw's.
#ifndef ZORLW_VERSION_H
#define ZORLW_VERSION_H

#include <string>

namespace zorlw {

// The version in a GetInfo banner: the word after "version " in its rows, or "" when
// the banner names none.
std::string VersionInBanner(const char* banner);

// What --version prints: zorlw's version, then the driver's with the path it was loaded
// from, or why the driver could not be loaded. driverPath empty: the default driver.
std::string VersionReport(const std::string& driverPath);

}  // namespace zorlw

#endif
