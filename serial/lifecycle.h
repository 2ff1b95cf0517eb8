// The port lifecycle slots over an explicit serial platform. The slots of entry/slots.h
// (zor::Init, ...) are these on NativeSerial(); tests call these with a scripted one.
#ifndef ZOR_SERIAL_LIFECYCLE_H
#define ZOR_SERIAL_LIFECYCLE_H

#include <cstdint>

#include "entry/slots.h"
#include "entry/zorlwdv.h"
#include "serial/port.h"

namespace zor {

// Line flags that Init stores: they select no DTR or RTS mode, so both lines are held off.
inline constexpr uint16_t kInitLineFlags = 8;
// The lowest timeout word Init stores, and the port's read timeout for one of 0 or below.
inline constexpr int32_t kLowestTimeout = 100;

HostResult Init(const SerialPlatform& platform, RequestBlock* request);
HostResult WarmStart(const SerialPlatform& platform, RequestBlock* request);
HostResult Close(const SerialPlatform& platform, RequestBlock* request);
HostResult ClosePort(const SerialPlatform& platform, RequestBlock* request);
HostResult ReopenPort(const SerialPlatform& platform, RequestBlock* request);
HostResult Reconfigure(const SerialPlatform& platform, RequestBlock* request);

}  // namespace zor

#endif
