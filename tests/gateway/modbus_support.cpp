/*
 * Builds the two ends of a gateway test: known cache contents and scripted write outcomes behind
 * the server, and Modbus TCP traffic in front of it. A test can compute an expected reading with
 * the same formula that filled the cache, then compare it with what a client program or a raw
 * socket got back. Writes handed to the scripted sink are recorded under one mutex and answered
 * from separate threads, either at once or when released. The raw path composes a PDU, wraps it in
 * a frame, sends it and reads one framed answer, with each wait bounded by a deadline.
 */
#include "tests/gateway/modbus_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "entry/zorlwdv.h"
#include "tests/e2e/run_program.h"

namespace zortest {

using zorgateway::Cache;
using zorgateway::TagState;

// The feeder fills the digits above the code, so feeder 2 with code 13 gives 2013.25 for a float
// and 213 otherwise. The fraction 0.25 is exact in binary, so a float carries it without rounding.
double FilledValue(int feeder, const zor::Operation& op) {
    const int code = std::stoi(op.code);
    return op.dataType == ZOR_TYPE_FLOAT ? feeder * 1000 + code + 0.25 : feeder * 100 + code;
}

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// limit, and one that turns true during the last sleep still counts. The wait can therefore
// overrun the limit by about one sleep plus the time the condition takes.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void FillCache(Cache& cache, const std::vector<int>& feeders) {
    std::vector<TagState> tags;
    const int64_t now = NowUs();
    for (int f : feeders) {
        for (const zor::Operation& op : zor::kOperations) {
            if (!zor::IsRead(op)) {
                continue;
            }
            TagState t;
            t.feeder = f;
            // The tag keeps a pointer into the operations table, which works because the loop
            // variable is a reference to the table's entry and not a copy.
            t.op = &op;
            // One character holds the feeder, so this gives a digit only for feeders 0 to 9.
            t.tag[0] = static_cast<char>('0' + f);
            t.tag[1] = op.code[0];
            t.tag[2] = op.code[1];
            t.hasValue = true;
            t.value = FilledValue(f, op);
            t.valueTimeUs = t.readTimeUs = now;
            t.lastResult = 0;
            t.good = 7;
            t.failed = 2;
            tags.push_back(t);
        }
    }
    cache.SetTags(tags);
    // Sixty seconds, in the microseconds that NowUs counts in.
    cache.SetStaleAfterUs(60'000'000);
    zorgateway::LineState line;
    line.portUp = true;
    line.p95Ms = 12.5;
    line.reconnects = 3;
    line.sweeps = 40;
    line.counts.readings = 100;
    line.counts.ok = 90;
    cache.UpdateLine(line);
}

// Copies the tag out, lets the caller change the copy and stores it back under the same index. The
// code must name a known operation and the feeder must have that tag in the cache, because neither
// lookup is checked here.
void EditTag(Cache& cache, int feeder, const char* code,
             const std::function<void(TagState&)>& edit) {
    const int index = cache.Find(feeder, *zor::FindOperation(code));
    TagState t = cache.Tag(static_cast<size_t>(index));
    edit(t);
    cache.Update(static_cast<size_t>(index), t);
}

void SetPortUp(Cache& cache, bool up) {
    zorgateway::LineState line = cache.Line();
    line.portUp = up;
    cache.UpdateLine(line);
}

// Held writes are released first so that their callbacks still run, then each thread is joined,
// since destroying a joinable std::thread ends the program. No write may be submitted once this
// has begun.
ScriptedSink::~ScriptedSink() {
    Release();
    for (std::thread& t : answering_) {
        t.join();
    }
}

zorgateway::WriteSink ScriptedSink::Sink() {
    // The returned function captures this object, so the sink must outlive whoever holds it.
    return [this](const zorgateway::WriteRequest& request,
                  std::function<void(const zorgateway::WriteResult&)> done) {
        std::lock_guard lock(mutex_);
        // Recorded before the outcome is chosen, so refused writes also show up in Requests and
        // count for WaitForRequests.
        requests_.push_back(request);
        changed_.notify_all();
        // A refused write gets its answer from the return value alone; its callback is dropped and
        // never called.
        if (submitted_ == zorgateway::Submitted::kQueueFull ||
            submitted_ == zorgateway::Submitted::kReadOnly) {
            return submitted_;
        }
        if (hold_) {
            held_.push_back(std::move(done));
        } else {
            // The thread takes its own copy of the result, so a later Script cannot change it, and
            // the callback runs without this mutex being held by its thread.
            answering_.emplace_back([done, r = result_] { done(r); });
        }
        return submitted_;
    };
}

void ScriptedSink::Script(zorgateway::Submitted submitted, zorgateway::WriteResult result,
                          bool hold) {
    std::lock_guard lock(mutex_);
    submitted_ = submitted;
    result_ = std::move(result);
    hold_ = hold;
}

// Held writes get the result in force now, not the one set when they were submitted: calling
// Script again before Release changes their answer.
void ScriptedSink::Release() {
    std::lock_guard lock(mutex_);
    for (auto& done : held_) {
        answering_.emplace_back([done, r = result_] { done(r); });
    }
    held_.clear();
}

std::vector<zorgateway::WriteRequest> ScriptedSink::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool ScriptedSink::WaitForRequests(size_t n) {
    std::unique_lock lock(mutex_);
    // The count covers all requests since construction, as the list is never cleared.
    return changed_.wait_for(lock, std::chrono::seconds(2), [&] { return requests_.size() >= n; });
}

std::vector<nlohmann::json> Pymodbus(int port, zorgateway::WordOrder order,
                                     const std::vector<nlohmann::json>& requests,
                                     std::string* failure) {
    std::vector<std::string> args{ZOR_SOURCE_DIR "/tests/gateway/modbus_client.py",
                                  std::to_string(port),
                                  order == zorgateway::WordOrder::kAbcd ? "abcd" : "cdab"};
    for (const nlohmann::json& r : requests) {
        args.push_back(r.dump());
    }
    const zore2e::ProgramRun run =
        zore2e::RunProgram("/usr/bin/python3", args, std::chrono::seconds(60));
    std::vector<nlohmann::json> answers;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off, a line that is not JSON becomes a discarded value and still counts
        // as an answer below.
        answers.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    if (run.exitCode != 0 || answers.size() != requests.size()) {
        if (failure != nullptr) {
            *failure = "exit " + std::to_string(run.exitCode) + "\n" + run.out + run.err;
        }
        return {};
    }
    return answers;
}

MbpollRun Mbpoll(int port, const std::vector<std::string>& args,
                 const std::vector<std::string>& values) {
    std::vector<std::string> all{"-m", "tcp", "-p", std::to_string(port), "-1", "-o", "10"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("127.0.0.1");
    if (!values.empty()) {
        all.push_back("--");  // a negative value is no option
        all.insert(all.end(), values.begin(), values.end());
    }
    const zore2e::ProgramRun run =
        zore2e::RunProgram("/usr/bin/mbpoll", all, std::chrono::seconds(60));
    return {run.exitCode, run.out, run.err};
}

std::vector<std::pair<int, std::string>> MbpollValues(const std::string& out) {
    std::vector<std::pair<int, std::string>> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // For "[100]: -7" the bracket is found at 4, so the three characters from 1 give reference
        // 100, and the text from 6 is trimmed to "-7". Lines of any other shape are skipped.
        const size_t close = line.find("]:");
        if (line.empty() || line[0] != '[' || close == std::string::npos) {
            continue;
        }
        std::string value = line.substr(close + 2);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        values.emplace_back(std::stoi(line.substr(1, close - 1)), value);
    }
    return values;
}

RawClient::RawClient(int port, int receiveBuffer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receiveBuffer > 0) {
        // Set before connecting because TCP settles its window scaling during the handshake.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool RawClient::Send(const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test. A partial send also counts as failure.
    return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
}

namespace {

// Reads up to n bytes before the deadline; false when the time ran out or the peer closed.
bool ReadFull(int fd, uint8_t* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        // Recomputed on each pass so that bytes trickling in cannot extend the deadline. The check
        // for zero or less also keeps a negative timeout, which means wait forever, away from
        // poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

std::vector<uint8_t> RawClient::Receive(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> frame(7);
    if (fd_ < 0 || !ReadFull(fd_, frame.data(), 7, deadline)) {
        return {};
    }
    // The length field counts the unit byte, which is already among the seven read. A length of 5
    // makes an 11-byte frame with 4 bytes left to read; a length of 0 is rejected before the
    // subtraction could wrap.
    const size_t length = static_cast<size_t>(frame[4] << 8 | frame[5]);
    frame.resize(6 + length);
    if (length < 1 || !ReadFull(fd_, frame.data() + 7, length - 1, deadline)) {
        return {};
    }
    return frame;
}

// Data still arriving is read and discarded until end of stream or a receive error, both of which
// count as closed. A client that never connected returns true at once.
bool RawClient::ClosedWithin(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t sink[256];
    while (fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t r = recv(fd_, sink, sizeof sink, 0);
        if (r <= 0) {
            return true;
        }
    }
    return true;
}

std::vector<uint8_t> Frame(int unit, const std::vector<uint8_t>& pdu, uint16_t transaction) {
    const size_t length = pdu.size() + 1;
    // The vector starts zeroed, which leaves the protocol id in bytes 2 and 3 at 0. A five-byte
    // read PDU gives length 6 and a frame of 12 bytes.
    std::vector<uint8_t> f(7 + pdu.size());
    f[0] = static_cast<uint8_t>(transaction >> 8);
    f[1] = static_cast<uint8_t>(transaction);
    f[4] = static_cast<uint8_t>(length >> 8);
    f[5] = static_cast<uint8_t>(length);
    f[6] = static_cast<uint8_t>(unit);
    std::copy(pdu.begin(), pdu.end(), f.begin() + 7);
    return f;
}

std::vector<uint8_t> ReadPdu(uint8_t function, int address, int count) {
    return {function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
            static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

// Numbers go high byte first: address 300 with the single value 0x1234 gives 10 01 2C 00 01 02 12
// 34 in hex. The byte count has one byte, so it matches the data for up to 127 values.
std::vector<uint8_t> WritePdu(int address, const std::vector<uint16_t>& values) {
    std::vector<uint8_t> pdu{16,
                             static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address),
                             static_cast<uint8_t>(values.size() >> 8),
                             static_cast<uint8_t>(values.size()),
                             static_cast<uint8_t>(values.size() * 2)};
    for (uint16_t v : values) {
        pdu.push_back(static_cast<uint8_t>(v >> 8));
        pdu.push_back(static_cast<uint8_t>(v));
    }
    return pdu;
}

int PortOf(const zorgateway::ModbusServer& server) {
    const std::string where = server.Where();
    return std::stoi(where.substr(where.rfind(':') + 1));
}

}  // namespace zortest
