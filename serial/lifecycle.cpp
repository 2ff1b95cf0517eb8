// The port lifecycle slots: Init, WarmStart, Close, ClosePort, ReopenPort, Reconfigure
// and GetInfo. All state lives in the host's InstanceArea; every layer failure is 2.
#include "serial/lifecycle.h"

#include <array>
#include <cstring>

#include "host/holnet.h"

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

// GetInfo's banner: a line feed, then six rows of 62 columns in code page 437, each
// followed by a line feed.
constexpr char kNotice[] = "ZORLWDV driver, version " ZOR_VERSION;
constexpr size_t kInner = 60;
constexpr size_t kNoticeLength = sizeof kNotice - 1;
static_assert(kNoticeLength <= kInner, "the notice fits its row");

constexpr std::array<char, kBannerLength + 1> MakeBanner() {
    std::array<char, kBannerLength + 1> b{};
    size_t at = 0;
    auto put = [&](char c, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            b[at++] = c;
        }
    };
    auto text = [&](const char* s) {
        while (*s != '\0') {
            b[at++] = *s++;
        }
    };
    constexpr char kH = '\xC4', kV = '\xB3', kFull = '\xDB', kDark = '\xB2', kMedium = '\xB1',
                   kLight = '\xB0';
    put('\n', 1);
    put('\xDA', 1), put(kH, kInner), put('\xBF', 1), put('\n', 1);
    put(kV, 1), put(' ', 1), put(kFull, 5), put(kDark, 6), put(kMedium, 6), put(kLight, 6);
    text("  Z O R L W  ");
    put(kLight, 4), put(kMedium, 6), put(kDark, 6), put(kFull, 5), put(' ', 2), put(kV, 1);
    put('\n', 1);
    put(kV, 1), put(' ', 15), text("T.R.K,Loss-In-Weight System."), put(' ', 17), put(kV, 1);
    put('\n', 1);
    put(kV, 1), put(' ', 6), text("T.R.K,Loss-In-Weight System Communication protocol");
    put(' ', 4), put(kV, 1), put('\n', 1);
    const size_t left = (kInner - kNoticeLength) / 2;
    put(kV, 1), put(' ', left), text(kNotice), put(' ', kInner - kNoticeLength - left);
    put(kV, 1), put('\n', 1);
    put('\xC0', 1), put(kH, kInner), put('\xD9', 1), put('\n', 1);
    b[at] = '\0';
    return b;
}

constexpr std::array<char, kBannerLength + 1> kBanner = MakeBanner();
static_assert(kBanner[kBannerLength - 1] == '\n' && kBanner[kBannerLength] == '\0',
              "the banner is 379 characters");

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
        err(ZOR_LOG_EVENT, "ZORLW:Fail to open COMM port %s", shown);
        return HostResult::kCommFail;
    }
    PortSettings settings{};
    std::memcpy(settings.name, block->portName, length + 1);
    settings.line = block->line;
    settings.lineFlags = kInitLineFlags;
    const PortHandle port = OpenWithSettings(platform, settings);
    if (port == kNoPort) {
        err(ZOR_LOG_EVENT, "ZORLW:Fail to open COMM port %s", shown);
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
    err(ZOR_LOG_EVENT, "ZORLW: LW Driver loaded successfully");
    return HostResult::kOk;
}

HostResult WarmStart(const SerialPlatform& platform, RequestBlock* request) {
    const PortHandle port = request->instance->port;
    if (port != kNoPort && PortFlushInput(platform, port) == PortResult::kIoFailed) {
        err(ZOR_LOG_EVENT, "ZORLW:Fail to flush comm port.");
        return HostResult::kCommFail;
    }
    err(ZOR_LOG_EVENT, "ZORLW: Warm Start.");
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
        err(ZOR_LOG_EVENT, "ZORLW:Fail to close comm.");
        return HostResult::kCommFail;
    }
    return HostResult::kOk;
}

HostResult ReopenPort(const SerialPlatform& platform, RequestBlock* request) {
    InstanceArea* area = request->instance;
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

HostResult GetInfo(RequestBlock* request) {
    InfoBlock* block = static_cast<InfoBlock*>(request->params);
    block->magic82 = 82;
    block->shortName = "LW";
    block->banner = kBanner.data();
    block->value34 = 34;
    block->value4 = 4;
    block->defaults.baudRate = 2400;
    block->defaults.dataBits = 8;
    block->defaults.stopBits = 0;
    block->defaults.parity = 0;
    block->value630020 = 0x00630020;
    return HostResult::kOk;
}

}  // namespace zor
