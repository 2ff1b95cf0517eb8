// What the Modbus server's tests share: a cache filled as the line owner would fill it,
// a scripted write sink in the line owner's place, and the clients that talk to the
// server: pymodbus and mbpoll (programs no one here wrote), and a raw socket for what no
// well-behaved client would send.
#ifndef ZOR_TESTS_GATEWAY_MODBUS_SUPPORT_H
#define ZOR_TESTS_GATEWAY_MODBUS_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gateway/cache.h"
#include "gateway/modbus_server.h"

namespace zortest {

// Now as the cache's times are kept: unix µs.
int64_t NowUs();
// Waits, at most the time, for a condition that other threads or processes make true;
// true once it holds.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& condition);

// The value the filled cache holds for a feeder's tag: a different one for every tag and
// feeder, with a fraction where the tag is a float.
double FilledValue(int feeder, const zor::Operation& op);

// Every read tag of the feeders, each read just now with FilledValue; the port up.
void FillCache(zorgateway::Cache& cache, const std::vector<int>& feeders);

// Changes one tag of the cache in place.
void EditTag(zorgateway::Cache& cache, int feeder, const char* code,
             const std::function<void(zorgateway::TagState&)>& edit);
void SetPortUp(zorgateway::Cache& cache, bool up);

// The line owner's side of writes, scripted: what SubmitWrite says, and the result each
// write gets, from a thread of its own as the line owner's would. With hold set, results
// wait for Release().
class ScriptedSink {
  public:
    ~ScriptedSink();
    zorgateway::WriteSink Sink();

    void Script(zorgateway::Submitted submitted, zorgateway::WriteResult result, bool hold = false);
    void Release();
    std::vector<zorgateway::WriteRequest> Requests();
    // Waits up to two seconds for n writes to have been handed over.
    bool WaitForRequests(size_t n);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    zorgateway::Submitted submitted_ = zorgateway::Submitted::kQueued;
    zorgateway::WriteResult result_;
    bool hold_ = false;
    std::vector<zorgateway::WriteRequest> requests_;
    std::vector<std::function<void(const zorgateway::WriteResult&)>> held_;
    std::vector<std::thread> answering_;
};

// pymodbus (tests/gateway/modbus_client.py) sends the requests on one connection; one
// answer each (see the script). An empty result when the script failed, with its output
// in *failure.
std::vector<nlohmann::json> Pymodbus(int port, zorgateway::WordOrder order,
                                     const std::vector<nlohmann::json>& requests,
                                     std::string* failure = nullptr);

// mbpoll once (-1, -o 10) against 127.0.0.1:port with the arguments, writing the values
// when there are any; its output and exit code.
struct MbpollRun {
    int exitCode = -1;
    std::string out, err;
};
MbpollRun Mbpoll(int port, const std::vector<std::string>& args,
                 const std::vector<std::string>& values = {});
// The "[ref]: value" lines of mbpoll's output, by reference.
std::vector<std::pair<int, std::string>> MbpollValues(const std::string& out);

// A plain TCP connection to the server, for hostile bytes and for watching when an
// answer arrives.
class RawClient {
  public:
    // receiveBuffer: the socket's SO_RCVBUF, set before it connects; 0: the system's.
    explicit RawClient(int port, int receiveBuffer = 0);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    bool Send(const std::vector<uint8_t>& bytes);
    // The next answer (an MBAP frame) within the time; empty when none came.
    std::vector<uint8_t> Receive(int timeoutMs);
    // True when the server closed the connection within the time.
    bool ClosedWithin(int timeoutMs);

  private:
    int fd_ = -1;
};

// An MBAP frame: transaction id 1, protocol 0, the length of unit and PDU.
std::vector<uint8_t> Frame(int unit, const std::vector<uint8_t>& pdu, uint16_t transaction = 1);
// The PDU of a read of registers (03, 04) and of a write of registers (16).
std::vector<uint8_t> ReadPdu(uint8_t function, int address, int count);
std::vector<uint8_t> WritePdu(int address, const std::vector<uint16_t>& values);

// The port of a started server ("127.0.0.1:40123").
int PortOf(const zorgateway::ModbusServer& server);

}  // namespace zortest

#endif
