// Win32 line: a COM port by name, e.g. one end of a virtual null-modem pair.
#include "sim/line.h"

#ifdef _WIN32

#include <windows.h>

#include <atomic>

namespace zorsim {

namespace {

// A read waits at most this long in one ReadFile, so that Wake is seen in time.
constexpr DWORD kSliceMs = 10;

// Reads the thread's last error, so it has to run right after the failed call: a CloseHandle in
// between could replace the code. Open therefore builds the message first and closes the handle
// second.
std::string LastErrorText(const std::string& what) {
    return what + ": Windows error " + std::to_string(GetLastError());
}

// A blocking COM port. One thread sits in Read while another may call Wake; the atomic wake_ is
// the state meant to cross between them. handle_ is INVALID_HANDLE_VALUE whenever the port is
// closed.
class ComLine : public Line {
  public:
    ComLine(const std::string& name, int baud) : name_(name), baud_(baud) {
        // Ports from COM10 upward open only through the device namespace, so the prefix is added
        // unless the name starts with it: "COM12" becomes "\\.\COM12". PortName still reports the
        // name as given.
        path_ = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
    }
    ~ComLine() override { Close(); }

    bool Open(std::string* error) override {
        // Opening again starts from a closed port; the old handle would otherwise leak and block
        // the new exclusive open.
        Close();
        // Share mode 0 makes the open exclusive, and without the overlapped flag ReadFile and
        // WriteFile block until done or timed out.
        HANDLE h = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            *error = LastErrorText("CreateFileA " + path_);
            return false;
        }
        // The current state is fetched first, so that fields not set below keep the driver's
        // values.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h, &dcb)) {
            *error = LastErrorText("GetCommState " + path_);
            CloseHandle(h);
            return false;
        }
        // Zero or a negative rate leaves the speed the port already has.
        if (baud_ > 0) {
            dcb.BaudRate = static_cast<DWORD>(baud_);
        }
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        // No handshake may hold back or swallow bytes: the stream is binary, so XON, XOFF and NUL
        // have to pass as data.
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        if (!SetCommState(h, &dcb)) {
            *error = LastErrorText("SetCommState " + path_);
            CloseHandle(h);
            return false;
        }
        // Return at once with whatever has arrived, or after one slice with nothing.
        COMMTIMEOUTS t{};
        // This combination has a special meaning in Win32: a read returns as soon as one byte is
        // there, else after the constant.
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = kSliceMs;
        t.WriteTotalTimeoutMultiplier = 0;
        // Limits one WriteFile to two seconds, so a stuck port cannot block the writer for good.
        t.WriteTotalTimeoutConstant = 2000;
        if (!SetCommTimeouts(h, &t)) {
            *error = LastErrorText("SetCommTimeouts " + path_);
            CloseHandle(h);
            return false;
        }
        // Bytes left in the driver's queues from before this open must not be taken for new
        // traffic.
        PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
        // Stored only after every step succeeded, so a failed Open leaves the object closed.
        handle_ = h;
        return true;
    }

    void Close() override {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

    ReadStatus Read(Bytes* out, SteadyTime deadline) override {
        for (;;) {
            // Fetches and clears the flag in one step. A Wake that comes before Read is kept for
            // it, and several Wakes before one Read count as one.
            if (wake_.exchange(false)) {
                return ReadStatus::kWoken;
            }
            // Tested between slices, so a timeout can come up to about one slice (10 ms) late. A
            // deadline already past returns without reading.
            if (std::chrono::steady_clock::now() >= deadline) {
                return ReadStatus::kTimeout;
            }
            char buf[512];
            DWORD got = 0;
            // A failed read, also one on a closed handle, is reported as a lost device.
            if (!ReadFile(handle_, buf, sizeof buf, &got, nullptr)) {
                DWORD errors = 0;
                ClearCommError(handle_, &errors, nullptr);
                return ReadStatus::kGone;
            }
            if (got > 0) {
                out->append(buf, got);
                return ReadStatus::kData;
            }
        }
    }

    bool Write(const char* data, size_t size) override {
        while (size > 0) {
            DWORD written = 0;
            // A write that times out can succeed with a count of 0; treating that as failure keeps
            // the loop from running forever. Bytes written in earlier rounds stay sent.
            if (!WriteFile(handle_, data, static_cast<DWORD>(size), &written, nullptr) ||
                written == 0) {
                return false;
            }
            data += written;
            size -= written;
        }
        return true;
    }

    void Wake() override { wake_.store(true); }

    std::string PortName() const override { return name_; }
    std::string DevicePath() const override { return path_; }

  private:
    std::string name_;
    std::string path_;
    int baud_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> wake_{false};
};

// Pseudo-terminals do not exist here; the line says so when asked to open.
class NoPtyLine : public Line {
  public:
    bool Open(std::string* error) override {
        *error = "pseudo-terminals are POSIX only: give a COM port";
        return false;
    }
    void Close() override {}
    // With no line behind it, a read reports the device as gone at once instead of waiting for the
    // deadline.
    ReadStatus Read(Bytes*, SteadyTime) override { return ReadStatus::kGone; }
    bool Write(const char*, size_t) override { return false; }
    void Wake() override {}
    std::string PortName() const override { return {}; }
    std::string DevicePath() const override { return {}; }
};

}  // namespace

// The result is never null; the caller learns that there is no pseudo-terminal when Open fails.
std::unique_ptr<Line> MakePtyLine(const PtyOptions&) {
    return std::make_unique<NoPtyLine>();
}

std::unique_ptr<Line> MakeDeviceLine(const std::string& device, int baud) {
    return std::make_unique<ComLine>(device, baud);
}

}  // namespace zorsim

#endif
