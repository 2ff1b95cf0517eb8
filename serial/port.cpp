// The serial layer's algorithms, written once over SerialPlatform.
#include "serial/port.h"

#include <cstring>

namespace zor {

uint8_t DtrControlFor(uint16_t lineFlags) {
    if (lineFlags & kLineFlagsDtrEnable) {
        return kDtrEnable;
    }
    if (lineFlags & kLineFlagsDtrHandshake) {
        return kDtrHandshake;
    }
    return kDtrDisable;
}

uint8_t RtsControlFor(uint16_t lineFlags) {
    if (lineFlags & kLineFlagsRtsEnable) {
        return kRtsEnable;
    }
    if (lineFlags & kLineFlagsRtsHandshake) {
        return kRtsHandshake;
    }
    if (lineFlags & kLineFlagsRtsToggle) {
        return kRtsToggle;
    }
    return kRtsDisable;
}

PortResult PortOpen(const SerialPlatform& platform, const char* name, const LineParams& line,
                    uint16_t lineFlags, PortHandle* handle) {
    const PortHandle port = platform.Open(name);
    *handle = port;
    if (port == kInvalidPort) {
        return PortResult::kOpenFailed;
    }
    // The null device takes no configuration at all.
    if (std::strcmp(name, "NUL") == 0) {
        return PortResult::kOk;
    }
    LineState state;
    if (!platform.GetLineState(port, &state)) {
        platform.Close(port);
        return PortResult::kStateUnreadable;
    }
    PortTimeouts timeouts;
    timeouts.readTotalConstant = kOpenReadTimeoutMs;
    timeouts.writeTotalConstant = WriteTimeoutMs(line, kOpenReadTimeoutMs);
    if (!platform.SetTimeouts(port, timeouts)) {
        platform.Close(port);
        return PortResult::kOpenFailed;
    }
    state.baudRate = line.baudRate;
    state.binary = true;
    state.parityCheck = true;
    state.outxCtsFlow = false;
    state.outxDsrFlow = false;
    state.dtrControl = DtrControlFor(lineFlags);
    state.dsrSensitivity = false;
    state.outX = false;
    state.inX = false;
    state.errorCharEnabled = false;
    state.discardNull = false;
    state.rtsControl = RtsControlFor(lineFlags);
    state.abortOnError = false;
    // Only the low bytes are the platform's codes; the high bytes carry nothing.
    state.byteSize = static_cast<uint8_t>(line.dataBits & 0xFF);
    state.parity = static_cast<uint8_t>(line.parity & 0xFF);
    state.stopBits = static_cast<uint8_t>(line.stopBits & 0xFF);
    state.errorChar = kErrorChar;
    if (!platform.SetLineState(port, state)) {
        platform.Close(port);
        return PortResult::kStateNotApplied;
    }
    // A USB adapter's latency timer (16 ms on many) would cost up to two of its periods
    // per transaction; a device that refuses the request is used as it is.
    platform.SetLowLatency(port);
    platform.SetQueueSizes(port, kQueueSize, kQueueSize);
    return PortResult::kOk;
}

PortHandle OpenWithSettings(const SerialPlatform& platform, const PortSettings& settings) {
    // A name that fills its field has no terminator: opening it would read past the record.
    if (std::memchr(settings.name, '\0', sizeof settings.name) == nullptr) {
        return kNoPort;
    }
    const LineParams line = settings.line;
    PortHandle port = kNoPort;
    if (PortOpen(platform, settings.name, line, settings.lineFlags, &port) != PortResult::kOk) {
        return kNoPort;
    }
    return port;
}

namespace {

// Makes the total read timeout `timeout` x 10 ms; with `writeInStep` the write bound moves by
// as much. Returns the previous read timeout in 10 ms units, 0 when the timeouts cannot be
// read or set.
int32_t SetReadTimeout(const SerialPlatform& platform, PortHandle port, int32_t timeout,
                       bool writeInStep) {
    PortTimeouts timeouts;
    if (!platform.GetTimeouts(port, &timeouts)) {
        return 0;
    }
    const uint32_t previous = timeouts.readTotalConstant;
    // 32-bit arithmetic, wrapping as the platform's DWORD would.
    const uint32_t wanted = static_cast<uint32_t>(timeout) * 10u;
    if (wanted != previous) {
        timeouts.readTotalConstant = wanted;
        // The write bound PortOpen set is a line time on top of the read timeout; none (0)
        // or one below the read timeout is not that bound, and stays as it is.
        if (writeInStep && timeouts.writeTotalConstant != 0 &&
            timeouts.writeTotalConstant >= previous) {
            const uint64_t moved = uint64_t{timeouts.writeTotalConstant} - previous + wanted;
            timeouts.writeTotalConstant =
                moved > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(moved);
        }
        if (!platform.SetTimeouts(port, timeouts)) {
            return 0;
        }
    }
    return static_cast<int32_t>(previous) / 10;
}

}  // namespace

int32_t PortSetReadTimeout(const SerialPlatform& platform, PortHandle port, int32_t timeout) {
    return SetReadTimeout(platform, port, timeout, true);
}

PortResult PortFlushInput(const SerialPlatform& platform, PortHandle port) {
    uint32_t waiting = 0;
    if (platform.ClearError(port, &waiting) && waiting == 0) {
        return PortResult::kOk;
    }
    // Either input is waiting or the status is unknown: drain in full blocks, but not for
    // ever: a line that keeps talking would hold the caller's thread here. The drain's
    // short read timeout is no reason to shorten the write bound.
    const int32_t saved = SetReadTimeout(platform, port, kDrainReadTimeout, false);
    unsigned char discard[kDrainChunk];
    bool readOk;
    uint32_t got;
    uint32_t blocks = 0;
    do {
        got = 0;
        readOk = platform.Read(port, discard, kDrainChunk, &got);
        ++blocks;
    } while (readOk && got == kDrainChunk && blocks < kDrainMaxBlocks);
    // A last block that is still full came within the drain's read timeout of the one
    // before: the line is talking faster than it can be drained.
    const bool unending = readOk && got == kDrainChunk;
    if (saved != 0) {
        SetReadTimeout(platform, port, saved, false);
    }
    if (!readOk) {
        return PortResult::kIoFailed;
    }
    return unending ? PortResult::kLineTalking : PortResult::kOk;
}

PortResult PortWrite(const SerialPlatform& platform, PortHandle port, const void* buffer,
                     uint32_t count, uint32_t* written) {
    uint32_t done = 0;
    if (!platform.Write(port, buffer, count, &done)) {
        return PortResult::kIoFailed;
    }
    if (written != nullptr) {
        *written = done;
    }
    if (done == count) {
        return PortResult::kOk;
    }
    // The bound passed with output still waiting: sent later, it would run into the next
    // frame. Its result changes nothing: the write is short either way.
    platform.PurgeOutput(port);
    return PortResult::kShortWrite;
}

PortResult PortReadExact(const SerialPlatform& platform, PortHandle port, void* buffer,
                         uint32_t count, uint32_t* received) {
    if (received != nullptr) {
        *received = 0;
    }
    if (count > 0xFFFFu) {
        return PortResult::kIoFailed;
    }
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    uint32_t total = 0;
    do {
        const uint32_t ask = count - total;
        uint32_t got = 0;
        if (!platform.Read(port, bytes + total, ask, &got) || got == 0) {
            return PortResult::kIoFailed;
        }
        total += got < ask ? got : ask;
        if (received != nullptr) {
            *received = total;
        }
    } while (total < count);
    return PortResult::kOk;
}

PortResult PortClose(const SerialPlatform& platform, PortHandle port) {
    return platform.Close(port) ? PortResult::kOk : PortResult::kIoFailed;
}

PortResult PortSendBreak(const SerialPlatform& platform, uint32_t duration, PortHandle port) {
    platform.SetBreak(port);
    platform.Sleep(duration);
    platform.ClearBreak(port);
    return PortResult::kOk;
}

PortResult PortDelay(const SerialPlatform& platform, uint32_t duration) {
    platform.Sleep(duration);
    return PortResult::kOk;
}

PortResult PortOpen(const char* name, const LineParams& line, uint16_t lineFlags,
                    PortHandle* handle) {
    return PortOpen(NativeSerial(), name, line, lineFlags, handle);
}
PortHandle OpenWithSettings(const PortSettings& settings) {
    return OpenWithSettings(NativeSerial(), settings);
}
int32_t PortSetReadTimeout(PortHandle port, int32_t timeout) {
    return PortSetReadTimeout(NativeSerial(), port, timeout);
}
PortResult PortFlushInput(PortHandle port) {
    return PortFlushInput(NativeSerial(), port);
}
PortResult PortWrite(PortHandle port, const void* buffer, uint32_t count, uint32_t* written) {
    return PortWrite(NativeSerial(), port, buffer, count, written);
}
PortResult PortReadExact(PortHandle port, void* buffer, uint32_t count, uint32_t* received) {
    return PortReadExact(NativeSerial(), port, buffer, count, received);
}
PortResult PortClose(PortHandle port) {
    return PortClose(NativeSerial(), port);
}
PortResult PortSendBreak(uint32_t duration, PortHandle port) {
    return PortSendBreak(NativeSerial(), duration, port);
}
PortResult PortDelay(uint32_t duration) {
    return PortDelay(NativeSerial(), duration);
}

}  // namespace zor
