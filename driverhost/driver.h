// The host's side of the driver, written once for every program and test that drives it:
// the driver and the host library loaded the way a real host loads them, and the slots
// that need no connection. Everything goes through ZorMain.
#ifndef ZOR_DRIVERHOST_DRIVER_H
#define ZOR_DRIVERHOST_DRIVER_H

#include <cstdint>
#include <string>

#include "entry/zorlwdv.h"
#include "holnet/holnet_config.h"

namespace zordriverhost {

// Called just before and just after every ZorMain call, on the calling thread (the
// benchmark counts heap allocations between the two). Null: nothing is called.
struct CallHooks {
    void (*enter)() = nullptr;
    void (*leave)() = nullptr;
};

class Driver {
  public:
    // Loads the host library, then the driver; an empty path: the driver beside this
    // program. A host library already in the process (a program that links it) is the one
    // the driver binds to; otherwise the one in the driver's folder is loaded. On failure
    // returns false and sets *error to a sentence that names the problem and the fix.
    bool Load(const std::string& driverPath, std::string* error);

    // Host library settings (no effect before Load succeeded).
    bool SetLogFile(const std::string& path);
    void SetLogLevel(int32_t level);
    // The host program's own view of the driver's messages (HolSetLogSink): every message
    // at or above lowestLevel, whatever the log's level. A null sink removes it. false when
    // the host library has no sink.
    bool SetLogSink(HolLogSink sink, void* context, int32_t lowestLevel) const;

    void SetHooks(CallHooks hooks) { hooks_ = hooks; }

    // One ZorMain call with a RequestBlock of these three fields.
    int32_t Call(uint32_t function, InstanceArea* instance, void* params) const;

    // The slots that touch no connection. Parse fills *block (address and data type
    // set, the rest as the driver left it).
    int32_t Parse(const char* address, uint32_t dataType, ParseBlock* block) const;
    InfoBlock GetInfo() const;
    int32_t TagFormat(char* destination, void* ownerWindow = nullptr) const;

    const std::string& path() const { return path_; }

  private:
    void* holnet_ = nullptr;
    void* driver_ = nullptr;
    ZorMainFn zorMain_ = nullptr;
    CallHooks hooks_;
    std::string path_;
};

// Path of the driver built beside this program.
std::string DefaultDriverPath();
// The folder of the running program.
std::string ProgramDirectory();

}  // namespace zordriverhost

#endif
