// The serial platform on Win32: kernel32's communication services, unchanged.
#include "serial/port_win32.h"

#include <cstring>

namespace zor {
namespace win32 {

// SetCommState checks the length in DCBlength, so packing options that change the block's layout
// stop the build here.
static_assert(sizeof(DCB) == 28, "DCBlength is 28");
// LineStateFromDcb and DcbFromLineState copy sizeof(DCB) bytes to and from the platform array; a
// smaller array would be overrun.
static_assert(sizeof(DCB) <= sizeof(LineState::platform), "the block fits LineState");

void LineStateFromDcb(const DCB& dcb, LineState* state) {
    state->baudRate = dcb.BaudRate;
    state->byteSize = dcb.ByteSize;
    state->parity = dcb.Parity;
    state->stopBits = dcb.StopBits;
    state->dtrControl = static_cast<uint8_t>(dcb.fDtrControl);
    state->rtsControl = static_cast<uint8_t>(dcb.fRtsControl);
    state->binary = dcb.fBinary != 0;
    state->parityCheck = dcb.fParity != 0;
    state->outxCtsFlow = dcb.fOutxCtsFlow != 0;
    state->outxDsrFlow = dcb.fOutxDsrFlow != 0;
    state->dsrSensitivity = dcb.fDsrSensitivity != 0;
    state->outX = dcb.fOutX != 0;
    state->inX = dcb.fInX != 0;
    state->errorCharEnabled = dcb.fErrorChar != 0;
    state->discardNull = dcb.fNull != 0;
    state->abortOnError = dcb.fAbortOnError != 0;
    state->errorChar = dcb.ErrorChar;
    // Members without a field of their own, such as XonLim, XoffLim, XonChar and DCBlength,
    // survive only in this copy.
    std::memcpy(state->platform, &dcb, sizeof dcb);
}

DCB DcbFromLineState(const LineState& state) {
    DCB dcb;
    // The saved bytes come first and the fields overwrite them. The state must therefore have been
    // filled by LineStateFromDcb: the fields alone supply no DCBlength.
    std::memcpy(&dcb, state.platform, sizeof dcb);
    dcb.BaudRate = state.baudRate;
    dcb.ByteSize = state.byteSize;
    dcb.Parity = state.parity;
    dcb.StopBits = state.stopBits;
    // The two control members are two bits wide: 0 to 3 pass unchanged, while 4 would become 0.
    dcb.fDtrControl = state.dtrControl & 3u;
    dcb.fRtsControl = state.rtsControl & 3u;
    dcb.fBinary = state.binary;
    dcb.fParity = state.parityCheck;
    dcb.fOutxCtsFlow = state.outxCtsFlow;
    dcb.fOutxDsrFlow = state.outxDsrFlow;
    dcb.fDsrSensitivity = state.dsrSensitivity;
    dcb.fOutX = state.outX;
    dcb.fInX = state.inX;
    dcb.fErrorChar = state.errorCharEnabled;
    dcb.fNull = state.discardNull;
    dcb.fAbortOnError = state.abortOnError;
    dcb.ErrorChar = state.errorChar;
    return dcb;
}

}  // namespace win32

namespace {

// Handles of this 32-bit target fit the host's 32-bit field as they are.
HANDLE ToHandle(PortHandle port) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(port));
}

// Win32 computes a total timeout as multiplier * bytes + constant: a multiplier of 2 and a
// constant of 50 give a 10-byte read 70 ms.
COMMTIMEOUTS ToCommTimeouts(const PortTimeouts& t) {
    COMMTIMEOUTS c;
    c.ReadIntervalTimeout = t.readInterval;
    c.ReadTotalTimeoutMultiplier = t.readTotalMultiplier;
    c.ReadTotalTimeoutConstant = t.readTotalConstant;
    c.WriteTotalTimeoutMultiplier = t.writeTotalMultiplier;
    c.WriteTotalTimeoutConstant = t.writeTotalConstant;
    return c;
}

// Holds no state: a PortHandle is the kernel handle itself, so there is no table or lock as on
// POSIX, and the device keeps the timeouts. A failed call leaves its reason in the thread's
// last-error value, so LastError must be called on the same thread before another Win32 call
// replaces it.
class Win32Serial final : public SerialPlatform {
  public:
    constexpr Win32Serial() = default;

    PortHandle Open(const char* name) const override {
        // Share mode 0 makes a second open fail while this handle is open. Without
        // FILE_FLAG_OVERLAPPED the handle is synchronous, which is why Read and Write can pass no
        // OVERLAPPED. The name goes in as given, so COM10 and above need the device-namespace
        // prefix.
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        // A failed open has no branch of its own: INVALID_HANDLE_VALUE becomes 0xFFFFFFFF on this
        // 32-bit target.
        return static_cast<PortHandle>(reinterpret_cast<uintptr_t>(h));
    }
    bool GetLineState(PortHandle port, LineState* state) const override {
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        // This length also travels through state->platform and back to SetCommState in
        // SetLineState.
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(ToHandle(port), &dcb)) {
            return false;
        }
        win32::LineStateFromDcb(dcb, state);
        return true;
    }
    bool SetLineState(PortHandle port, const LineState& state) const override {
        // Start from a state that GetLineState filled, change fields and pass it here. Bytes
        // already queued stay queued.
        DCB dcb = win32::DcbFromLineState(state);
        return SetCommState(ToHandle(port), &dcb) != 0;
    }
    bool GetTimeouts(PortHandle port, PortTimeouts* timeouts) const override {
        COMMTIMEOUTS c;
        if (!GetCommTimeouts(ToHandle(port), &c)) {
            return false;
        }
        timeouts->readInterval = c.ReadIntervalTimeout;
        timeouts->readTotalMultiplier = c.ReadTotalTimeoutMultiplier;
        timeouts->readTotalConstant = c.ReadTotalTimeoutConstant;
        timeouts->writeTotalMultiplier = c.WriteTotalTimeoutMultiplier;
        timeouts->writeTotalConstant = c.WriteTotalTimeoutConstant;
        return true;
    }
    bool SetTimeouts(PortHandle port, const PortTimeouts& timeouts) const override {
        // All five values are replaced together, so a caller changing one should start from what
        // GetTimeouts returned.
        COMMTIMEOUTS c = ToCommTimeouts(timeouts);
        return SetCommTimeouts(ToHandle(port), &c) != 0;
    }
    bool SetQueueSizes(PortHandle port, uint32_t input, uint32_t output) const override {
        return SetupComm(ToHandle(port), input, output) != 0;
    }
    bool SetLowLatency(PortHandle) const override {
        // The serial services have no such request: an FTDI adapter's latency timer is a
        // setting of its port in the registry (zorlw warns when it is high).
        return false;
    }
    bool ClearError(PortHandle port, uint32_t* bytesWaiting) const override {
        DWORD errors = 0;
        COMSTAT status;
        std::memset(&status, 0, sizeof status);
        // Besides reporting the queue, this clears the device's error condition; with
        // fAbortOnError set, reads and writes fail after an error until it is called. The error
        // bits themselves are dropped.
        if (!ClearCommError(ToHandle(port), &errors, &status)) {
            return false;
        }
        *bytesWaiting = status.cbInQue;
        return true;
    }
    bool Read(PortHandle port, void* buffer, uint32_t count, uint32_t* got) const override {
        DWORD n = 0;
        // A total timeout is a success with a short count, possibly 0, so the caller must compare
        // *got with count. The count is stored on failure too.
        const BOOL ok = ReadFile(ToHandle(port), buffer, count, &n, nullptr);
        *got = n;
        return ok != 0;
    }
    bool Write(PortHandle port, const void* buffer, uint32_t count,
               uint32_t* written) const override {
        DWORD n = 0;
        // As in Read, a write that times out can succeed with fewer bytes than asked.
        const BOOL ok = WriteFile(ToHandle(port), buffer, count, &n, nullptr);
        *written = n;
        return ok != 0;
    }
    bool PurgeOutput(PortHandle port) const override {
        // TXABORT ends writes in progress and TXCLEAR empties the output buffer; received bytes
        // stay.
        return PurgeComm(ToHandle(port), PURGE_TXABORT | PURGE_TXCLEAR) != 0;
    }
    bool Close(PortHandle port) const override { return CloseHandle(ToHandle(port)) != 0; }
    // The break lasts until ClearBreak; nothing here times it.
    bool SetBreak(PortHandle port) const override { return SetCommBreak(ToHandle(port)) != 0; }
    bool ClearBreak(PortHandle port) const override { return ClearCommBreak(ToHandle(port)) != 0; }
    void Sleep(uint32_t milliseconds) const override { ::Sleep(milliseconds); }
    // The 64-bit count does not wrap after 49.7 days as the 32-bit one does, but it advances in
    // steps of about 10 to 16 ms.
    uint64_t NowMs() const override { return GetTickCount64(); }
    uint32_t LastError() const override { return GetLastError(); }
};

// Initialised at compile time, so NativeSerial works even from another file's static initialiser.
constexpr Win32Serial kWin32Serial;

}  // namespace

const SerialPlatform& NativeSerial() {
    return kWin32Serial;
}

}  // namespace zor
