/*
 * Typed arguments become the parameter blocks that ZorMain takes: a method with arguments fills a
 * zeroed block on its own stack, and Session::Call passes it to the Driver with the session's one
 * InstanceArea, so successive calls work on the same connection. The driver's result comes back
 * unchanged. ParseTag needs no session; the Tag it fills supplies the address, data type and kind
 * to the Tag overloads. The Driver is held by reference and must outlive the session.
 */
#include "driverhost/session.h"

#include <cstdio>

#include "protocol/frames.h"
#include "serial/port.h"

namespace zordriverhost {

bool ParseTag(const Driver& driver, const char* address, Tag* tag) {
    // The first accepted type wins, so Unsigned16 is tried only after Float is refused; if both
    // are, *tag stays untouched.
    for (uint32_t type :
         {static_cast<uint32_t>(ZOR_TYPE_FLOAT), static_cast<uint32_t>(ZOR_TYPE_UNSIGNED16)}) {
        ParseBlock block{};
        if (driver.Parse(address, type, &block) == ZOR_OK) {
            // Three characters and the terminator fit: "105" gives feeder() 1 and code() 5.
            std::snprintf(tag->address, sizeof tag->address, "%s", address);
            tag->dataType = type;
            tag->kind = block.tagKind;
            return true;
        }
    }
    return false;
}

LineParams Line8N1(uint16_t baud) {
    return LineParams{baud, 8, 0, 0};
}

int32_t Session::Init(const std::string& portName, LineParams line, int32_t timeoutUnits,
                      uint32_t openFlag) {
    InitBlock init{};
    std::snprintf(init.portName, sizeof init.portName, "%s", portName.c_str());
    init.openFlag = openFlag;
    init.timeout = timeoutUnits;
    init.line = line;
    return Call(ZOR_FN_INIT, &init);
}

int32_t Session::WarmStart() {
    return Call(ZOR_FN_WARM_START);
}

int32_t Session::Io(uint32_t function, const char* address, uint32_t tagKind, uint32_t dataType,
                    ValueArea* value) {
    // The block carries pointers, not copies, so address and value must stay valid until Call
    // returns.
    IoBlock io{};
    io.address = address;
    io.tagKind = tagKind;
    io.dataType = dataType;
    io.value = value;
    return Call(function, &io);
}

int32_t Session::SingleRead(const char* address, uint32_t dataType, ValueArea* value,
                            uint32_t tagKind) {
    return Io(ZOR_FN_SINGLE_READ, address, tagKind, dataType, value);
}

int32_t Session::SingleRead(const Tag& tag, ValueArea* value) {
    return SingleRead(tag.address, tag.dataType, value, tag.kind);
}

int32_t Session::SingleWrite(const char* address, uint32_t tagKind, uint32_t dataType,
                             ValueArea* value) {
    return Io(ZOR_FN_SINGLE_WRITE, address, tagKind, dataType, value);
}

// Kind comes before data type here but last in SingleRead; both are uint32_t, so the compiler
// accepts a swap.
int32_t Session::SingleWrite(const Tag& tag, ValueArea value) {
    return SingleWrite(tag.address, tag.kind, tag.dataType, &value);
}

int32_t Session::Close() {
    return Call(ZOR_FN_CLOSE);
}

int32_t Session::ClosePort() {
    return Call(ZOR_FN_CLOSE_PORT);
}

int32_t Session::ReopenPort() {
    return Call(ZOR_FN_REOPEN_PORT);
}

int32_t Session::Reconfigure(const std::string& portName, int32_t timeoutUnits, LineParams line) {
    ReconfigureBlock block{};
    std::snprintf(block.portName, sizeof block.portName, "%s", portName.c_str());
    block.timeout = timeoutUnits;
    block.line = line;
    return Call(ZOR_FN_RECONFIGURE, &block);
}

uint32_t Session::ReadRequestLineMs() const {
    // Uses the line held in the InstanceArea, not a copy of Init's argument.
    return zor::LineTimeMs(area_.settings.line, zor::kReadRequestLength);
}

int32_t Session::Call(uint32_t function, void* params) {
    return driver_.Call(function, &area_, params);
}

}  // namespace zordriverhost
