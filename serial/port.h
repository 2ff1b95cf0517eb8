// The serial port layer: open and configure a port, set its read timeout, drain its
// input, write a buffer, read an exact count, close it. The only code of the driver that
// talks to the operating system's serial services, through SerialPlatform.
//
// Every operation comes twice: with an explicit platform (the algorithm, used by tests
// with a scripted platform) and without (the same algorithm on NativeSerial()).
// The layer keeps no state and logs nothing; callers translate its results.
#ifndef ZOR_SERIAL_PORT_H
#define ZOR_SERIAL_PORT_H

#include <cstdint>

#include "entry/zorlwdv.h"
#include "protocol/frames.h"

namespace zor {

// A port handle as the host's InstanceArea records it: 32 bits, 0 means no port.
using PortHandle = uint32_t;
inline constexpr PortHandle kNoPort = 0;
// What a failed open yields (the value of INVALID_HANDLE_VALUE on Win32).
inline constexpr PortHandle kInvalidPort = 0xFFFFFFFFu;

// Results of the layer's operations. Callers turn them into their own codes; none of
// these values is ever handed to the host.
enum class PortResult : int32_t {
    kOk = 0,
    kOpenFailed = 1,       // cannot be opened, or its timeouts cannot be set
    kShortWrite = 2,       // fewer bytes written than asked
    kStateUnreadable = 4,  // line state cannot be read
    kStateNotApplied = 5,  // line state cannot be applied
    kIoFailed = 7,         // read, write or close failed, or a read got no byte
    kLineTalking = 8,      // a drain gave up: input kept coming past its bound
};

// DTR and RTS control modes, as the device-control block codes them.
enum : uint8_t { kDtrDisable = 0, kDtrEnable = 1, kDtrHandshake = 2 };
enum : uint8_t { kRtsDisable = 0, kRtsEnable = 1, kRtsHandshake = 2, kRtsToggle = 3 };

// The members of a port's line state that the layer reads or changes, named after the
// device-control block. Everything else the platform read is kept in `platform` and
// applied back unchanged.
struct LineState {
    uint32_t baudRate = 0;
    uint8_t byteSize = 0;
    uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
    uint8_t dtrControl = kDtrDisable;
    uint8_t rtsControl = kRtsDisable;
    bool binary = false;
    bool parityCheck = false;
    bool outxCtsFlow = false;
    bool outxDsrFlow = false;
    bool dsrSensitivity = false;
    bool outX = false;
    bool inX = false;
    bool errorCharEnabled = false;  // replace bytes received with a parity error
    bool discardNull = false;
    bool abortOnError = false;
    char errorChar = 0;
    alignas(4) unsigned char platform[32] = {};
};

// The five timeouts, in milliseconds, with the Win32 meaning: with the interval and the
// multiplier at 0 a read returns when the count has arrived or the total has passed, and a
// write when every byte has gone or its total has passed (0: no limit). The driver sets the
// two totals only; the POSIX platform refuses the interval and the multipliers.
struct PortTimeouts {
    uint32_t readInterval = 0;
    uint32_t readTotalMultiplier = 0;
    uint32_t readTotalConstant = 0;
    uint32_t writeTotalMultiplier = 0;
    uint32_t writeTotalConstant = 0;
};

// What the layer needs from the operating system. Every call returns false on failure.
// Implementations: Win32 (kernel32), POSIX (termios) and a scripted fake for tests.
class SerialPlatform {
  public:
    // Opens an existing device by name for exclusive use; kInvalidPort on failure.
    virtual PortHandle Open(const char* name) const = 0;
    virtual bool GetLineState(PortHandle port, LineState* state) const = 0;
    virtual bool SetLineState(PortHandle port, const LineState& state) const = 0;
    virtual bool GetTimeouts(PortHandle port, PortTimeouts* timeouts) const = 0;
    virtual bool SetTimeouts(PortHandle port, const PortTimeouts& timeouts) const = 0;
    virtual bool SetQueueSizes(PortHandle port, uint32_t input, uint32_t output) const = 0;
    // Asks the device to pass received bytes on at once rather than hold them for a
    // latency timer, as USB serial adapters do. False when the device has no such
    // setting or refuses it; the port works all the same, only with more delay.
    virtual bool SetLowLatency(PortHandle port) const = 0;
    // Clears the error state and reports the bytes waiting in the input queue.
    virtual bool ClearError(PortHandle port, uint32_t* bytesWaiting) const = 0;
    // Synchronous, obeying the timeouts; *got is what arrived, possibly 0.
    virtual bool Read(PortHandle port, void* buffer, uint32_t count, uint32_t* got) const = 0;
    // Synchronous, obeying the write total timeout: *written short of count when it passed.
    virtual bool Write(PortHandle port, const void* buffer, uint32_t count,
                       uint32_t* written) const = 0;
    // Discards whatever output has not gone out yet.
    virtual bool PurgeOutput(PortHandle port) const = 0;
    // Closes without waiting for output that cannot go out.
    virtual bool Close(PortHandle port) const = 0;
    virtual bool SetBreak(PortHandle port) const = 0;
    virtual bool ClearBreak(PortHandle port) const = 0;
    virtual void Sleep(uint32_t milliseconds) const = 0;
    // A monotonic clock in milliseconds, for deadlines.
    virtual uint64_t NowMs() const = 0;
    // Why the last failed call of this thread failed, as GetLastError tells it (errno on
    // POSIX); after a failed Open, kErrorPortTableFull when the platform's own table of
    // open ports is full. Meaningful only right after a failure.
    virtual uint32_t LastError() const = 0;

  protected:
    ~SerialPlatform() = default;
};

// How many ports the POSIX platform holds open at once (Win32 keeps no table of its own).
inline constexpr uint32_t kPortTableSize = 1024;
// The last error of an Open that failed because every entry of the table is taken. An
// application-defined value (Win32 reserves bit 29 for them), which no system call leaves.
inline constexpr uint32_t kErrorPortTableFull = 0x20000001u;

// The platform of this build: kernel32 on Win32, termios elsewhere.
const SerialPlatform& NativeSerial();

// Fixed settings of the layer.
inline constexpr uint32_t kOpenReadTimeoutMs = 1000;
inline constexpr uint32_t kQueueSize = 1200;
inline constexpr char kErrorChar = static_cast<char>(0xFC);
inline constexpr int32_t kDrainReadTimeout = 5;  // 10 ms units
inline constexpr uint32_t kDrainChunk = 512;
// A drain reads at most this many blocks: 4608 bytes, and as each read waits at most the
// drain's read timeout, about 450 ms. When the last of them still comes back full, input
// arrives faster than it can be discarded (a device that streams, a wrong device on the
// port) and the drain fails.
inline constexpr uint32_t kDrainMaxBlocks = 9;
// The longest a drain reads: every block waits at most the drain's read timeout.
inline constexpr uint32_t kDrainBoundMs = kDrainMaxBlocks * kDrainReadTimeout * 10u;
inline constexpr uint16_t kLineFlagsDtrEnable = 0x0101;
inline constexpr uint16_t kLineFlagsDtrHandshake = 0x8000;
inline constexpr uint16_t kLineFlagsRtsEnable = 0x0202;
inline constexpr uint16_t kLineFlagsRtsHandshake = 0x1000;
inline constexpr uint16_t kLineFlagsRtsToggle = 0x2000;

// The time `bytes` bytes take on a line with these settings, in whole milliseconds
// rounded up: per byte a start bit, the data bits, a parity bit unless there is none, and
// the stop bits. 0 at baud 0.
constexpr uint32_t LineTimeMs(const LineParams& line, uint32_t bytes) {
    const uint32_t baud = line.baudRate;
    if (baud == 0) {
        return 0;
    }
    // Only the low bytes are the port's codes, as at open.
    const uint32_t data = line.dataBits & 0xFFu;
    const uint32_t parity = (line.parity & 0xFFu) != 0 ? 1u : 0u;
    const uint32_t stop = line.stopBits & 0xFFu;
    const uint32_t stopHalves = stop == 0 ? 2u : stop == 1 ? 3u : 4u;
    const uint64_t halfBits =
        static_cast<uint64_t>(bytes) * (2u * (1u + data + parity) + stopHalves);
    return static_cast<uint32_t>((halfBits * 1000u + 2u * baud - 1u) / (2u * baud));
}

// The bound on every write (the write total timeout, with no per-byte multiplier): the line
// time of the longest request, a Float write, at the port's settings, plus the port's total
// read timeout T, so that it follows the timeout a host chose. A far end that stops taking
// bytes (a stopped bridge, a hung virtual COM peer) fills the line's buffers, and a write
// would otherwise wait for it for ever.
constexpr uint32_t WriteTimeoutMs(const LineParams& line, uint32_t readTimeoutMs) {
    const uint64_t bound = uint64_t{LineTimeMs(line, kFloatFrameLength)} + readTimeoutMs;
    return bound > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bound);
}

// DTR and RTS modes chosen by the line flags: first matching test wins.
uint8_t DtrControlFor(uint16_t lineFlags);
uint8_t RtsControlFor(uint16_t lineFlags);

// Opens and configures a port, its write bound included; *handle receives the handle as
// soon as the device is open. Returns kOk, kOpenFailed, kStateUnreadable or
// kStateNotApplied; after any but kOk *handle must not be used.
PortResult PortOpen(const SerialPlatform& platform, const char* name, const LineParams& line,
                    uint16_t lineFlags, PortHandle* handle);
PortResult PortOpen(const char* name, const LineParams& line, uint16_t lineFlags,
                    PortHandle* handle);

// PortOpen with a record's name, line parameters and line flags: the new handle, or
// kNoPort when the open failed or the name has no terminator within its 12 bytes.
PortHandle OpenWithSettings(const SerialPlatform& platform, const PortSettings& settings);
PortHandle OpenWithSettings(const PortSettings& settings);

// Makes the total read timeout `timeout` x 10 ms, and moves the write bound with it (see
// WriteTimeoutMs). Returns the previous read timeout in 10 ms units, or 0 when the
// timeouts cannot be read or set.
int32_t PortSetReadTimeout(const SerialPlatform& platform, PortHandle port, int32_t timeout);
int32_t PortSetReadTimeout(PortHandle port, int32_t timeout);

// Discards pending input. kOk when nothing was waiting or the drain ended normally,
// kIoFailed when its last read failed, kLineTalking when all kDrainMaxBlocks blocks it
// read came back full.
PortResult PortFlushInput(const SerialPlatform& platform, PortHandle port);
PortResult PortFlushInput(PortHandle port);

// One write call, within the port's write bound. kOk all written; kShortWrite short
// (count in *written): the bound passed, and what was not sent has been discarded so that
// it never goes out later; kIoFailed the write failed. `written` may be null.
PortResult PortWrite(const SerialPlatform& platform, PortHandle port, const void* buffer,
                     uint32_t count, uint32_t* written);
PortResult PortWrite(PortHandle port, const void* buffer, uint32_t count, uint32_t* written);

// Reads until `count` bytes (at most 65535) have arrived. kOk when they all did; kIoFailed
// when a read failed or got no byte within the read timeout, *received then holding what
// did arrive. `received` may be null. A count above 65535 gives kIoFailed without reading.
PortResult PortReadExact(const SerialPlatform& platform, PortHandle port, void* buffer,
                         uint32_t count, uint32_t* received);
PortResult PortReadExact(PortHandle port, void* buffer, uint32_t count, uint32_t* received);

// kOk, or kIoFailed when the platform refuses to close the handle.
PortResult PortClose(const SerialPlatform& platform, PortHandle port);
PortResult PortClose(PortHandle port);

// Break for `duration` ms; returns kOk whatever the calls report.
PortResult PortSendBreak(const SerialPlatform& platform, uint32_t duration, PortHandle port);
PortResult PortSendBreak(uint32_t duration, PortHandle port);

// Sleeps `duration` ms; returns kOk.
PortResult PortDelay(const SerialPlatform& platform, uint32_t duration);
PortResult PortDelay(uint32_t duration);

}  // namespace zor

#endif
