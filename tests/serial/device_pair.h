// A real serial device for tests, with the far end of its line.
//
// POSIX: a fresh pseudo-terminal; the driver opens the slave by its /dev name ("pts/N"),
// the test holds the master. Win32: the COM pair named by ZOR_TEST_COM_A (the port under
// test) and ZOR_TEST_COM_B (the far end, opened here through the same layer), as
// scripts/with-com-pair provides under Wine; without them the tests skip.
#ifndef ZOR_TESTS_SERIAL_DEVICE_PAIR_H
#define ZOR_TESTS_SERIAL_DEVICE_PAIR_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "entry/zorlwdv.h"
#include "serial/port.h"

namespace zortest {

class DevicePair {
  public:
    DevicePair();
    ~DevicePair();
    DevicePair(const DevicePair&) = delete;
    DevicePair& operator=(const DevicePair&) = delete;

    // False when no device is available; Why() says why.
    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }
    // The port name as a host gives it (fits the 12-byte name field).
    const std::string& Name() const { return name_; }
    // Sends bytes from the far end.
    void PeerSend(const std::string& bytes);
    // What the far end receives within `timeoutMs`, at most `count` bytes.
    std::string PeerReceive(size_t count, int timeoutMs);
    // The far end sends without pause until StopFlood, destruction, or (so that a drain
    // without end fails a test instead of hanging it) 10 seconds: a device that streams,
    // or a wrong device on the port. Returns once the line's buffers are full.
    void StartFlood();
    void StopFlood();
    // The far end stops taking what the port under test sends, as a stopped bridge or a
    // hung virtual COM peer does: the line is filled until a write from `port` can no
    // longer go out. False, with Why(), when the line cannot be filled here.
    bool StopTaking(zor::PortHandle port);
    // The far end takes again: what the line holds reaches it and is returned.
    std::string ResumeTaking();
#if !defined(_WIN32)
    int MasterFd() const {
        return master_;
    }
    // Closes the far end: the line hangs up.
    void HangUp();
    const std::string& Path() const {
        return path_;
    }
#endif

  private:
    // Sends up to `bytes.size()` without waiting long for room; what went out.
    size_t PeerSendSome(const std::string& bytes);

    std::atomic<bool> flooding_{false};
    std::atomic<bool> floodFull_{false};
    std::thread flood_;
    bool ready_ = false;
    std::string why_;
    std::string name_;
#if defined(_WIN32)
    zor::PortHandle peer_ = zor::kNoPort;
#else
    int master_ = -1;
    std::string path_;
#endif
};

// A far end that answers each request of `requestLength` bytes with `reply`, one byte
// every `gapMs`, and starts over when the next request comes; for at most 60 s.
class TricklingFarEnd {
  public:
    TricklingFarEnd(DevicePair& pair, std::string reply, int gapMs, size_t requestLength = 6);
    ~TricklingFarEnd();
    TricklingFarEnd(const TricklingFarEnd&) = delete;
    TricklingFarEnd& operator=(const TricklingFarEnd&) = delete;
    // Requests received so far.
    int Requests() const { return requests_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Whether a second open of an open port fails on this system; if not, why.
bool ExclusiveOpensEnforced(std::string* why);

// An InitBlock that opens `name` at 9600 8N1 with the read timeout `timeout` (10 ms units).
InitBlock InitBlockFor(const std::string& name, int32_t timeout);

// The process's open descriptors (POSIX) or handles (Win32: the count, or where the system
// does not keep one, the lowest free handle slot); 0 when it cannot tell. Grows with every
// descriptor or handle left open.
size_t OpenHandleCount();

// Waits, within a bounded time, until the port reports at least `count` bytes waiting.
bool WaitForWaiting(zor::PortHandle port, uint32_t count);

// The native platform with every read recorded ("512->188") and a hook after each read.
class TapSerial final : public zor::SerialPlatform {
  public:
    std::function<void(uint32_t got)> afterRead;
    std::vector<std::string>& Reads() const { return reads_; }

    zor::PortHandle Open(const char* name) const override { return N().Open(name); }
    bool GetLineState(zor::PortHandle p, zor::LineState* s) const override {
        return N().GetLineState(p, s);
    }
    bool SetLineState(zor::PortHandle p, const zor::LineState& s) const override {
        return N().SetLineState(p, s);
    }
    bool GetTimeouts(zor::PortHandle p, zor::PortTimeouts* t) const override {
        return N().GetTimeouts(p, t);
    }
    bool SetTimeouts(zor::PortHandle p, const zor::PortTimeouts& t) const override {
        return N().SetTimeouts(p, t);
    }
    bool SetQueueSizes(zor::PortHandle p, uint32_t i, uint32_t o) const override {
        return N().SetQueueSizes(p, i, o);
    }
    bool SetLowLatency(zor::PortHandle p) const override { return N().SetLowLatency(p); }
    bool ClearError(zor::PortHandle p, uint32_t* w) const override { return N().ClearError(p, w); }
    bool Read(zor::PortHandle p, void* b, uint32_t count, uint32_t* got) const override;
    bool Write(zor::PortHandle p, const void* b, uint32_t c, uint32_t* w) const override {
        return N().Write(p, b, c, w);
    }
    bool PurgeOutput(zor::PortHandle p) const override { return N().PurgeOutput(p); }
    bool Close(zor::PortHandle p) const override { return N().Close(p); }
    bool SetBreak(zor::PortHandle p) const override { return N().SetBreak(p); }
    bool ClearBreak(zor::PortHandle p) const override { return N().ClearBreak(p); }
    void Sleep(uint32_t ms) const override { N().Sleep(ms); }
    uint64_t NowMs() const override { return N().NowMs(); }
    uint32_t LastError() const override { return N().LastError(); }

  private:
    static const zor::SerialPlatform& N() { return zor::NativeSerial(); }
    mutable std::vector<std::string> reads_;
};

}  // namespace zortest

#endif
