// Loads the driver and the host library stand-in the way a real host does, and wraps
// the driver's function slots. Everything goes through ZorMain.
#ifndef ZORLW_DRIVER_HOST_H
#define ZORLW_DRIVER_HOST_H

#include <cstdint>
#include <string>

#include "entry/zorlwdv.h"

namespace zorlw {

class DriverHost {
  public:
    // Loads the host library from the driver's folder, then the driver. On failure
    // returns false and sets *error to a sentence that names the problem and the fix.
    bool Load(const std::string& driverPath, std::string* error);

    // Host library settings (no effect before Load succeeded).
    bool SetLogFile(const std::string& path);
    void SetLogLevel(int32_t level);

    int32_t Call(uint32_t function, InstanceArea* instance, void* params) const;

    const std::string& driverPath() const { return driverPath_; }

  private:
    void* Symbol(void* module, const char* name) const;

    void* holnet_ = nullptr;
    void* driver_ = nullptr;
    ZorMainFn zorMain_ = nullptr;
    std::string driverPath_;
};

// Path of the driver built beside this program.
std::string DefaultDriverPath();

}  // namespace zorlw

#endif
