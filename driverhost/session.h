// One connection as a host keeps it: its InstanceArea, and each slot that works on it
// called with typed arguments. Like a serial client library's context: plain, no
// exceptions, every result the driver's own. The caller closes what it opened.
#ifndef ZOR_DRIVERHOST_SESSION_H
#define ZOR_DRIVERHOST_SESSION_H

#include <cstdint>
#include <string>

#include "driverhost/driver.h"
#include "entry/zorlwdv.h"

namespace zordriverhost {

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

// 8 data bits, one stop bit, no parity at this baud rate.
LineParams Line8N1(uint16_t baud);

class Session {
  public:
    explicit Session(const Driver& driver) : driver_(driver) {}

    // Init: opens the port (openFlag 1; 0 opens nothing) with the read timeout in 10 ms
    // units.
    int32_t Init(const std::string& portName, LineParams line, int32_t timeoutUnits,
                 uint32_t openFlag = 1);
    int32_t WarmStart();
    // SingleRead into *value. A host that has parsed the tag gives its kind; the driver
    // reads the address and the data type.
    int32_t SingleRead(const char* address, uint32_t dataType, ValueArea* value,
                       uint32_t tagKind = 0);
    int32_t SingleRead(const Tag& tag, ValueArea* value);
    // SingleWrite of *value (kinds 2 and 3) or the command (kind 4; the value unused).
    int32_t SingleWrite(const char* address, uint32_t tagKind, uint32_t dataType, ValueArea* value);
    int32_t SingleWrite(const Tag& tag, ValueArea value);
    int32_t Close();
    int32_t ClosePort();
    int32_t ReopenPort();
    // Reconfigure: timeoutUnits 0 leaves the stored timeout alone.
    int32_t Reconfigure(const std::string& portName, int32_t timeoutUnits, LineParams line);

    // The line time of a read request at this connection's line settings, in whole ms
    // rounded up: the driver's own figure, after which it waits for the reply's first byte.
    uint32_t ReadRequestLineMs() const;

    // A call of any function with this connection's InstanceArea.
    int32_t Call(uint32_t function, void* params = nullptr);

    InstanceArea& area() { return area_; }
    const InstanceArea& area() const { return area_; }

  private:
    // SingleRead and SingleWrite take the same IoBlock.
    int32_t Io(uint32_t function, const char* address, uint32_t tagKind, uint32_t dataType,
               ValueArea* value);

    const Driver& driver_;
    InstanceArea area_{};
};

}  // namespace zordriverhost

#endif
