// Where the simulated controller is attached: a pseudo-terminal it creates (POSIX), or a
// serial device it opens by path (POSIX) or by COM name (Win32). One narrow interface:
// open, read with a deadline, write, wake a waiting read, close.
#ifndef ZORSIM_LINE_H
#define ZORSIM_LINE_H

#include <chrono>
#include <memory>
#include <string>

#include "sim/frames.h"

namespace zorsim {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class ReadStatus {
    kData,     // bytes were appended
    kTimeout,  // the deadline passed
    kWoken,    // Wake() was called
    kGone,     // the device is gone (hang-up, I/O error)
};

// What the other side of a pseudo-terminal set: the terminal carries no line, so parity
// and data bits are always 8N; the speed and the stop bits are kept as set.
struct LineSeen {
    int baud = 0;  // 0: a rate without a number here
    bool twoStopBits = false;
};

class Line {
  public:
    virtual ~Line() = default;
    // Creates the pseudo-terminal or opens the device. Called again after Close when the
    // device comes back. false with *error on failure.
    virtual bool Open(std::string* error) = 0;
    // Closes what Open made; a pseudo-terminal disappears and its link is removed.
    virtual void Close() = 0;
    // Waits until bytes arrive, the deadline passes or Wake is called.
    virtual ReadStatus Read(Bytes* out, SteadyTime deadline) = 0;
    // Writes every byte; false when the device failed.
    virtual bool Write(const char* data, size_t size) = 0;
    // Makes the current or the next Read return kWoken; from any thread.
    virtual void Wake() = 0;

    // The name to give the driver as its port ("./zs1a2b3", "pts/5", "/dev/ttyUSB0", "COM3").
    virtual std::string PortName() const = 0;
    // The device itself ("/dev/pts/5", "\\.\COM3").
    virtual std::string DevicePath() const = 0;
    // The absolute path of the link to a pseudo-terminal; empty without one.
    virtual std::string LinkPath() const { return {}; }
    // The settings the far side gave the line, where this side can see them (a
    // pseudo-terminal); false elsewhere.
    virtual bool SettingsSeen(LineSeen* seen) const {
        (void)seen;
        return false;
    }
};

struct PtyOptions {
    bool link = true;
    // Name of the link; empty: "./zs" and a name unique to this process and simulator.
    std::string linkName;
    int baud = 0;  // set on the terminal, so that the driver reads back what it expects
};

// A new pseudo-terminal with its slave side in raw mode. POSIX only: elsewhere Open fails.
std::unique_ptr<Line> MakePtyLine(const PtyOptions& options);
// A serial device at the given baud, 8N1, raw. POSIX: a path, or a bare name under /dev
// ("ttyUSB1"), as the driver names ports; Win32: "COM3" or "\\.\COM3".
std::unique_ptr<Line> MakeDeviceLine(const std::string& device, int baud);

// A device line when `device` is given, else a new pseudo-terminal with these options.
inline std::unique_ptr<Line> MakeLine(const std::string& device, const PtyOptions& pty) {
    return device.empty() ? MakePtyLine(pty) : MakeDeviceLine(device, pty.baud);
}

}  // namespace zorsim

#endif
