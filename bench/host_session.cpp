/*
 * Loads the driver library at run time and sends each request through its one entry point,
 * ZorMain. Connection and ParseTag fill the block for a request and hand it to Driver::Call, which
 * wraps it in a RequestBlock and runs the optional hooks around the entry. Load must have returned
 * true before the first Call, because Call goes straight through zorMain_. A Connection passes the
 * same InstanceArea with each of its requests, so Init, reads, writes and ClosePort on it concern
 * one instance.
 */
#include "bench/host_session.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace zorbench {

std::string DriverBesideProgram() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length. On
    // failure "./x" takes its place, which yields "./libzorlwdv.so".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("./x");
    return self.substr(0, self.find_last_of('/') + 1) + "libzorlwdv.so";
}

bool Driver::Load(const std::string& path, std::string* error) {
    path_ = path.empty() ? DriverBesideProgram() : path;
    // RTLD_NOW resolves the driver's symbols here, so a missing one fails Load with a message
    // instead of ending a measurement midway.
    module_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
        const char* e = dlerror();
        *error = "cannot load the driver " + path_ + ": " + (e ? e : "unknown error");
        return false;
    }
    zorMain_ = reinterpret_cast<ZorMainFn>(dlsym(module_, "ZorMain"));
    if (zorMain_ == nullptr) {
        *error = path_ + " has no ZorMain export";
        return false;
    }
    return true;
}

int32_t Driver::Call(InstanceArea* instance, uint32_t function, void* params) const {
    RequestBlock request{};
    request.instance = instance;
    request.function = function;
    request.params = params;
    if (hooks_.enter != nullptr) {
        hooks_.enter();
    }
    const int32_t result = zorMain_(&request);
    if (hooks_.leave != nullptr) {
        hooks_.leave();
    }
    return result;
}

// Tries one data type after the other and writes *tag only when the driver accepts, so a refused
// address leaves the caller's tag as it was.
bool ParseTag(const Driver& driver, const char* address, Tag* tag) {
    for (uint32_t type :
         {static_cast<uint32_t>(ZOR_TYPE_FLOAT), static_cast<uint32_t>(ZOR_TYPE_UNSIGNED16)}) {
        ParseBlock block{};
        block.address = address;
        block.dataType = type;
        if (driver.Call(nullptr, ZOR_FN_PARSE, &block) == ZOR_OK) {
            std::snprintf(tag->address, sizeof tag->address, "%s", address);
            tag->dataType = type;
            tag->kind = block.tagKind;
            return true;
        }
    }
    return false;
}

std::vector<std::string> AllAddresses() {
    static const char* const kCodes[] = {"01", "02", "03", "04", "05", "06", "07", "51",
                                         "52", "53", "54", "55", "56", "57", "58", "59",
                                         "81", "82", "83", "84", "85", "86"};
    std::vector<std::string> out;
    // 4 feeders times 22 codes give the 88 addresses, from "101" to "486".
    for (char feeder = '1'; feeder <= '4'; ++feeder) {
        for (const char* code : kCodes) {
            out.push_back(std::string(1, feeder) + code);
        }
    }
    return out;
}

// The block is a member, cleared on each Init, so it outlives the call as long as the Connection
// does. A timeout of 100 units is one second.
int32_t Connection::Init(const std::string& portName, uint16_t baud, int32_t timeoutUnits) {
    init_ = InitBlock{};
    std::snprintf(init_.portName, sizeof init_.portName, "%s", portName.c_str());
    init_.openFlag = 1;
    init_.timeout = timeoutUnits;
    init_.line.baudRate = baud;
    init_.line.dataBits = 8;
    init_.line.stopBits = 0;
    init_.line.parity = 0;
    return driver_.Call(&area_, ZOR_FN_INIT, &init_);
}

int32_t Connection::ClosePort() {
    return driver_.Call(&area_, ZOR_FN_CLOSE_PORT, nullptr);
}

int32_t Connection::WarmStart() {
    return driver_.Call(&area_, ZOR_FN_WARM_START, nullptr);
}

int32_t Connection::Read(const Tag& tag, ValueArea* value) {
    IoBlock io{};
    io.address = tag.address;
    io.tagKind = tag.kind;
    io.dataType = tag.dataType;
    io.value = value;
    return driver_.Call(&area_, ZOR_FN_SINGLE_READ, &io);
}

// value is this call's own copy, and io.value points at it, so the pointer is good only until
// Write returns.
int32_t Connection::Write(const Tag& tag, ValueArea value) {
    IoBlock io{};
    io.address = tag.address;
    io.tagKind = tag.kind;
    io.dataType = tag.dataType;
    io.value = &value;
    return driver_.Call(&area_, ZOR_FN_SINGLE_WRITE, &io);
}

}  // namespace zorbench
