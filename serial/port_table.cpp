#include "serial/port_table.h"

#include <pthread.h>

namespace zor::posix {
namespace {

// What the platform itself would keep: the ports this layer has open. Instances may run
// on different threads, so the table is guarded; descriptors are used outside the lock
// because the host serialises the requests of an instance, and a handle is an instance's.
// Large enough for every serial port of any host. A handle is the entry's number (12
// bits) under a generation count, so that a stale handle never names a newer port.
constexpr size_t kMaxPorts = kPortTableSize;
constexpr unsigned kSlotBits = 12;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1u;
static_assert(kMaxPorts <= kSlotMask, "an entry's number fits its bits");
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
OpenPort g_ports[kMaxPorts];
uint32_t g_generation = 0;

class TableLock {
  public:
    TableLock() { pthread_mutex_lock(&g_lock); }
    ~TableLock() { pthread_mutex_unlock(&g_lock); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

// The entry of a live handle, with the lock held; nullptr otherwise.
OpenPort* FindLocked(PortHandle port) {
    const uint32_t slot = (port & kSlotMask) - 1u;
    if (port == kNoPort || port == kInvalidPort || slot >= kMaxPorts) {
        return nullptr;
    }
    OpenPort& entry = g_ports[slot];
    return entry.handle == port ? &entry : nullptr;
}

}  // namespace

PortHandle AddPort(int fd, bool terminal) {
    TableLock lock;
    for (size_t i = 0; i < kMaxPorts; ++i) {
        OpenPort& entry = g_ports[i];
        if (entry.handle != kNoPort) {
            continue;
        }
        g_generation = (g_generation % (0xFFFFFFFFu >> kSlotBits)) + 1u;
        entry.handle = (g_generation << kSlotBits) | static_cast<uint32_t>(i + 1);
        entry.fd = fd;
        entry.terminal = terminal;
        entry.timeouts = PortTimeouts{};
        return entry.handle;
    }
    return kInvalidPort;
}

bool FindPort(PortHandle port, OpenPort* out) {
    TableLock lock;
    const OpenPort* entry = FindLocked(port);
    if (entry == nullptr) {
        return false;
    }
    *out = *entry;
    return true;
}

bool SetPortTimeouts(PortHandle port, const PortTimeouts& timeouts) {
    TableLock lock;
    OpenPort* entry = FindLocked(port);
    if (entry == nullptr || !entry->terminal) {
        return false;
    }
    entry->timeouts = timeouts;
    return true;
}

bool RemovePort(PortHandle port, OpenPort* out) {
    TableLock lock;
    OpenPort* entry = FindLocked(port);
    if (entry == nullptr) {
        return false;
    }
    *out = *entry;
    *entry = OpenPort{};
    return true;
}

size_t OpenPortCount() {
    TableLock lock;
    size_t n = 0;
    for (const OpenPort& entry : g_ports) {
        n += entry.handle != kNoPort ? 1 : 0;
    }
    return n;
}

}  // namespace zor::posix
