// The host's side of the benchmark, the fault soak and the multi-port tests: the real
// driver (libzorlwdv.so) loaded with dlopen and driven only through ZorMain, with the
// host's records kept the way a host keeps them. POSIX only.
#ifndef ZORBENCH_HOST_SESSION_H
#define ZORBENCH_HOST_SESSION_H

#include <cstdint>
#include <string>
#include <vector>

#include "entry/zorlwdv.h"

namespace zorbench {

// Called just before and just after every ZorMain call, on the calling thread; the
// benchmark counts heap allocations between the two. Null: nothing is called.
struct CallHooks {
    void (*enter)() = nullptr;
    void (*leave)() = nullptr;
};

class Driver {
  public:
    // Loads the driver from path; an empty path: libzorlwdv.so beside this program.
    // The host library stand-in is already loaded (linked), so the driver binds to it.
    bool Load(const std::string& path, std::string* error);
    int32_t Call(InstanceArea* instance, uint32_t function, void* params) const;
    const std::string& path() const { return path_; }
    void SetHooks(CallHooks hooks) { hooks_ = hooks; }

  private:
    void* module_ = nullptr;
    ZorMainFn zorMain_ = nullptr;
    std::string path_;
    CallHooks hooks_;
};

// libzorlwdv.so in the folder of the running program.
std::string DriverBesideProgram();

// One tag as a host keeps it after Parse accepted it.
struct Tag {
    char address[4] = {};
    uint32_t dataType = ZOR_TYPE_FLOAT;
    uint32_t kind = ZOR_KIND_READ_ONLY;
    int feeder() const { return address[0] - '0'; }
    int code() const { return (address[1] - '0') * 10 + (address[2] - '0'); }
};

// Parses the address through the driver with the data type that fits it (Float first,
// then Unsigned16). false when the driver accepts neither.
bool ParseTag(const Driver& driver, const char* address, Tag* tag);
// The 88 addresses: feeders 1 to 4, codes 01 to 07, 51 to 59 and 81 to 86.
std::vector<std::string> AllAddresses();

// One connection: its InstanceArea and the blocks a host passes with each request.
class Connection {
  public:
    explicit Connection(const Driver& driver) : driver_(driver) {}
    // Init with 8N1 at the given baud and read timeout (10 ms units).
    int32_t Init(const std::string& portName, uint16_t baud, int32_t timeoutUnits);
    int32_t ClosePort();
    int32_t WarmStart();
    int32_t Read(const Tag& tag, ValueArea* value);
    // A write of value (kind 2 or 3) or the command (kind 4; value unused).
    int32_t Write(const Tag& tag, ValueArea value);
    const InstanceArea& area() const { return area_; }

  private:
    const Driver& driver_;
    InstanceArea area_{};
    InitBlock init_{};
};

}  // namespace zorbench

#endif
