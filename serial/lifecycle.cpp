// The port lifecycle slots: Init, WarmStart, Close, ClosePort, ReopenPort and
// Reconfigure. All state lives in the host's InstanceArea; every layer failure is 2.
#include "serial/lifecycle.h"

#include <cstring>

#include "entry/log.h"

namespace zor {
namespace {

constexpr uint32_t kStateOpened = 0;
constexpr uint32_t kStateClosed = 1;

// The length of a name within its 12-byte field; the field's size when it has no
// terminator there.
size_t NameLength(const char (&name)[12]) {
    const void* end = std::memchr(name, '\0', sizeof name);
    return end == nullptr ? sizeof name : static_cast<size_t>(static_cast<const char*>(end) - name);
}

}  // namespace

HostResult Init(const SerialPlatform& platform, RequestBlock* request) {
    InstanceArea* area = request->instance;
    const InitBlock* block = static_cast<const InitBlock*>(request->params);
    area->state = block->openFlag;
    if (area->state == 0) {
        return HostResult::kOk;
    }
    // The name as the messages show it: nothing past the host's 12 bytes.
    char shown[sizeof block->portName + 1];
    std::memcpy(shown, block->portName, sizeof block->portName);
    shown[sizeof block->portName] = '\0';
    const size_t length = NameLength(block->portName);
    if (length == sizeof block->portName) {
        Log<MessageId::kOpenFailed>(shown);
        return HostResult::kCommFail;
    }
    PortSettings settings{};
    std::memcpy(settings.name, block->portName, length + 1);
    settings.line = block->line;
    settings.lineFlags = kInitLineFlags;
    const PortHandle port = OpenWithSettings(platform, settings);
    if (port == kNoPort) {
        // The serial layer logs nothing: the platform's last error tells a full table.
        if (platform.LastError() == kErrorPortTableFull) {
            Log<MessageId::kPortTableFull>(settings.name, static_cast<unsigned>(kPortTableSize));
        }
        Log<MessageId::kOpenFailed>(shown);
        return HostResult::kCommFail;
    }
    const PortHandle previous = area->port;
    area->port = port;
    area->state = kStateOpened;
    // A port recorded before would otherwise stay open, in exclusive use, unrecorded.
    if (previous != kNoPort && previous != port) {
        PortClose(platform, previous);
    }
    // A read timeout of 0 would never end a read from a silent controller.
    const int32_t timeout = block->timeout;
    PortSetReadTimeout(platform, port, timeout > 0 ? timeout : kLowestTimeout);
    area->settings = settings;
    area->timeout = timeout < kLowestTimeout ? kLowestTimeout : timeout;
    Log<MessageId::kLoaded>();
    return HostResult::kOk;
}

HostResult WarmStart(const SerialPlatform& platform, RequestBlock* request) {
    const PortHandle port = request->instance->port;
    if (port != kNoPort && PortFlushInput(platform, port) != PortResult::kOk) {
        Log<MessageId::kFlushFailed>();
        return HostResult::kCommFail;
    }
    Log<MessageId::kWarmStart>();
    return HostResult::kOk;
}

HostResult ClosePort(const SerialPlatform& platform, RequestBlock* request) {
    InstanceArea* area = request->instance;
    if (area->port == kNoPort) {
        return HostResult::kOk;
    }
    if (PortClose(platform, area->port) != PortResult::kOk) {
        return HostResult::kCommFail;
    }
    area->port = kNoPort;
    area->state = kStateClosed;
    return HostResult::kOk;
}

HostResult Close(const SerialPlatform& platform, RequestBlock* request) {
    if (ClosePort(platform, request) == HostResult::kCommFail) {
        Log<MessageId::kCloseFailed>();
        return HostResult::kCommFail;
    }
    return HostResult::kOk;
}

HostResult ReopenPort(const SerialPlatform& platform, RequestBlock* request) {
    InstanceArea* area = request->instance;
    // Hosts call this after the device went away and came back: the handle still recorded
    // would otherwise stay open, unrecorded, and hold the device (exclusive use refuses
    // the new open; a USB adapter would come back under another name).
    if (area->port != kNoPort) {
        ClosePort(platform, request);
        area->port = kNoPort;
    }
    const PortSettings settings = area->settings;
    const PortHandle port = OpenWithSettings(platform, settings);
    if (port == kNoPort) {
        return HostResult::kCommFail;
    }
    area->state = kStateClosed;
    area->port = port;
    return HostResult::kOk;
}

HostResult Reconfigure(const SerialPlatform& platform, RequestBlock* request) {
    InstanceArea* area = request->instance;
    const ReconfigureBlock* block = static_cast<const ReconfigureBlock*>(request->params);
    const size_t length = NameLength(block->portName);
    if (length == sizeof block->portName) {
        return HostResult::kCommFail;
    }
    if (block->timeout != 0) {
        area->timeout = block->timeout;
    }
    // An open port is closed first, also under the same name: it is in exclusive use, and
    // new line parameters could not reach it otherwise.
    if (area->port != kNoPort) {
        ClosePort(platform, request);
    }
    std::memcpy(area->settings.name, block->portName, length + 1);
    area->settings.line = block->line;
    const PortSettings settings = area->settings;
    const PortHandle port = OpenWithSettings(platform, settings);
    if (port == kNoPort) {
        return HostResult::kCommFail;
    }
    area->port = port;
    return HostResult::kOk;
}

HostResult Init(RequestBlock* request) {
    return Init(NativeSerial(), request);
}
HostResult WarmStart(RequestBlock* request) {
    return WarmStart(NativeSerial(), request);
}
HostResult Close(RequestBlock* request) {
    return Close(NativeSerial(), request);
}
HostResult ClosePort(RequestBlock* request) {
    return ClosePort(NativeSerial(), request);
}
HostResult ReopenPort(RequestBlock* request) {
    return ReopenPort(NativeSerial(), request);
}
HostResult Reconfigure(RequestBlock* request) {
    return Reconfigure(NativeSerial(), request);
}

}  // namespace zor
