// End-to-end support: the real driver library, loaded like a host loads it and driven
// only through ZorMain, on one end of a line whose other end is the simulated controller.
//
// Natively the line is a new pseudo-terminal and the driver opens the simulator's link
// to it. In the Win32 build it is a virtual null-modem pair of COM ports made by
// scripts/with-com-pair: the driver opens ZOR_TEST_COM_A, the simulator ZOR_TEST_COM_B.
#ifndef ZOR_TESTS_E2E_SUPPORT_H
#define ZOR_TESTS_E2E_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driverhost/session.h"
#include "entry/zorlwdv.h"
#include "sim/simulator.h"

namespace zore2e {

// The driver and the host library it binds to, loaded once per process.
class Driver {
  public:
    // Loads on first use; false with *error when the libraries cannot be loaded.
    static bool Load(std::string* error);

    // Sends the host library's log, trace level included, to a fresh file.
    static void StartLog(const std::string& path);
    // The texts logged since StartLog, one per line, as the host library wrote them.
    static std::vector<std::string> LoggedTexts();
    static size_t CountLogged(const std::string& text);

    Driver();
    ~Driver();

    // One connection: its own InstanceArea.
    int32_t Init(const std::string& port, int32_t timeoutUnits, uint16_t baud = 9600);
    int32_t Read(const char* tag, uint32_t dataType, ValueArea* value);
    // The data type follows the kind: Float for kind 2, Unsigned16 for the others.
    int32_t Write(const char* tag, uint32_t kind, ValueArea* value);
    int32_t Call(uint32_t function, void* params = nullptr);
    InstanceArea& area() { return session_.area(); }

  private:
    zordriverhost::Session session_;
};

// The simulator's side of the line.
class Line {
  public:
    explicit Line(zorsim::Options options = {});
    ~Line();
    // false with *why when this build has no line to give (then the test skips).
    bool Start(std::string* why);
    zorsim::Simulator& sim() { return *sim_; }
    // The name a host gives the driver: on Windows COM10 and above only open as
    // "\\.\COM10".
    const std::string& DriverPort() const { return driverPort_; }
    // The name a user types ("COM31", "./zs1k2a0").
    const std::string& UserPort() const { return userPort_; }

  private:
    zorsim::Options options_;
    std::unique_ptr<zorsim::Simulator> sim_;
    std::string driverPort_;
    std::string userPort_;
};

// The COM pair's names in the Win32 build ("COM21", "COM22"); empty elsewhere or when the
// test does not run under with-com-pair.
std::string ComA();
std::string ComB();

// Milliseconds from a to b.
double Ms(zorsim::SteadyTime a, zorsim::SteadyTime b);

}  // namespace zore2e

#endif
