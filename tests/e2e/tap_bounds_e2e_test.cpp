// The tap under a hostile line and a hostile output, run as a user runs it: both sides
// are pseudo-terminals whose far ends this test holds, so that it can flood a side, stop
// reading one, and take the tap's standard output away. Whatever happens, the tap keeps
// forwarding in flat memory and ends within a second of SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/run_program.h"
#include "tests/support/small_disk.h"
#include "tests/support/text_files.h"

namespace {

using zortest::Count;
using zortest::Has;
using zortest::Slurp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// STX, text, the sum of the text, ETX.
std::string Frame(const std::string& text) {
    unsigned sum = 0;
    for (unsigned char c : text) {
        sum += c;
    }
    return "\x02" + text + static_cast<char>(sum & 0xFF) + "\x03";
}

// A pseudo-terminal whose slave the tap opens and whose master this test plays the far
// end on, raw and non-blocking.
class FarEnd {
  public:
    FarEnd() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return;
        }
        name_ = ptsname(master_);
        // Held open so that the line does not hang up between the tap's opens.
        slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    ~FarEnd() {
        if (slave_ >= 0) {
            close(slave_);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    bool Ready() const { return slave_ >= 0; }
    // The name the tap opens ("pts/7").
    std::string PortName() const { return name_.substr(5); }
    // Writes what the line takes now; the count written.
    size_t Offer(const std::string& bytes) {
        const ssize_t n = write(master_, bytes.data(), bytes.size());
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Reads what is waiting, at most `wait` for the first byte.
    std::string Take(std::chrono::milliseconds wait) {
        pollfd p{master_, POLLIN, 0};
        std::string out;
        if (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            char buf[65536];
            ssize_t n;
            while ((n = read(master_, buf, sizeof buf)) > 0) {
                out.append(buf, static_cast<size_t>(n));
            }
        }
        return out;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

// What a tap holds at most beyond what it held when it began to forward, natively; under
// AddressSanitizer its shadow memory comes on top. Counted from there, not from nothing:
// what the program holds before it forwards (the libraries zorlw links, and under
// AddressSanitizer their shadow, some 100 MiB) is no part of the tap's bounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kHeldMiB = 48;
#else
constexpr double kHeldMiB = 28;
#endif
// ThreadSanitizer keeps a history of the memory each thread touched, which grows with the
// traffic: there memory shows nothing of the tap's own.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsTheTaps = false;
#else
constexpr bool kMemoryIsTheTaps = true;
#endif
// AddressSanitizer runs the tap several times slower: its queues may still be filling
// after the first seconds, so there the growth after them says nothing of a bound. Its
// peak is still held.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGrowthIsTheTaps = false;
constexpr auto kUnreadFloodFor = std::chrono::seconds(8);
#else
constexpr bool kGrowthIsTheTaps = kMemoryIsTheTaps;
constexpr auto kUnreadFloodFor = std::chrono::seconds(4);
#endif

// The peak resident memory of a process, in MiB (VmHWM); -1 when it cannot be read.
double PeakMiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return -1;
}

class TapBounds : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!host_.Ready() || !device_.Ready()) {
            GTEST_SKIP() << "no pseudo-terminals here";
        }
        base_ = std::string("tap_bounds_") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        out_ = base_ + ".out";
        err_ = base_ + ".err";
    }
    void TearDown() override {
        for (const std::string& p : {out_, err_, base_ + ".pcap"}) {
            std::remove(p.c_str());
        }
    }

    // Starts the tap with its standard output into `out` (a file, or a pipe's name).
    void StartTap(const std::vector<std::string>& extra, const std::string& out = "") {
        std::vector<std::string> args = {"tap", "--host-side", host_.PortName(), "--device-side",
                                         device_.PortName()};
        args.insert(args.end(), extra.begin(), extra.end());
        // Under AddressSanitizer freed memory waits in its quarantine, which would pass for
        // the tap's own.
        zore2e::RunOptions options;
        options.environment = {"ASAN_OPTIONS=quarantine_size_mb=0"};
        pid_ = zore2e::StartProgram("zorlw", args, out.empty() ? out_ : out, err_, options);
        ASSERT_GT(pid_, 0);
        const auto until = Clock::now() + 30s;
        while (!Has(Slurp(err_), "forwarding") && Clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(Has(Slurp(err_), "forwarding")) << Slurp(err_);
    }

    // SIGTERM, and how long the tap took to end; its exit code in *code (-1: killed, or
    // ended by a signal).
    double StopTap(int* code) {
        const auto start = Clock::now();
        kill(pid_, SIGTERM);
        *code = zore2e::WaitForProgram(pid_, 20s);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // A request through the tap reaches the controller's end, and its reply the host's.
    void ExpectForwarding() {
        const std::string request = Frame("151");
        host_.Offer(request);
        std::string got;
        for (auto until = Clock::now() + 5s; !Has(got, request) && Clock::now() < until;) {
            got += device_.Take(50ms);
        }
        EXPECT_TRUE(Has(got, request)) << "the request did not reach the controller";
        const std::string reply = Frame("99.25");
        device_.Offer(reply);
        got.clear();
        for (auto until = Clock::now() + 5s; !Has(got, reply) && Clock::now() < until;) {
            got += host_.Take(50ms);
        }
        EXPECT_TRUE(Has(got, reply)) << "the reply did not reach the host";
    }

    FarEnd host_, device_;
    std::string base_, out_, err_;
    int pid_ = -1;
};

// A flood without STX is forwarded byte for byte while the decoder keeps one record per
// run: its length and its first 32 bytes.
TEST_F(TapBounds, AFloodWithoutStxIsForwardedInFlatMemory) {
    StartTap({"--quiet", "--pcap", base_ + ".pcap"});
    const double atStart = PeakMiB(pid_);
    const std::string chunk(4096, 'U');
    uint64_t sent = 0, received = 0;
    double early = 0, peak = 0;
    const auto start = Clock::now();
    for (auto until = start + 3s; Clock::now() < until;) {
        sent += device_.Offer(chunk);
        received += host_.Take(0ms).size();
        peak = std::max(peak, PeakMiB(pid_));
        early = Clock::now() - start < 1s ? peak : early;
    }
    for (auto until = Clock::now() + 5s; received < sent && Clock::now() < until;) {
        received += host_.Take(50ms).size();
    }
    EXPECT_EQ(received, sent) << "every flooded byte reaches the host";
    EXPECT_GT(sent, 1u << 20) << "the flood was too slow to show anything";
    if (kMemoryIsTheTaps) {
        EXPECT_LT(peak - early, 4.0) << "MiB more after " << sent << " bytes without STX";
        EXPECT_LT(peak - atStart, kHeldMiB);
    }
    int code = 0;
    EXPECT_LT(StopTap(&code), 1.5);
    EXPECT_EQ(code, 0) << Slurp(err_);
    EXPECT_TRUE(Has(Slurp(err_), "bytes-before-stx")) << Slurp(err_);
    // Every packet of the capture is whole and holds at most the first 32 bytes of its run.
    if (std::system("command -v tshark >/dev/null 2>&1") == 0) {
        const std::string fields = base_ + ".fields";
        const std::string command =
            "tshark -r " + base_ + ".pcap -T fields -e frame.cap_len > " + fields + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << Slurp(fields);
        std::istringstream in(Slurp(fields));
        for (std::string line; std::getline(in, line);) {
            EXPECT_LE(std::atoi(line.c_str()), 33) << line;
        }
        std::remove(fields.c_str());
    }
}

// Bytes that waited in the host side's port before the tap began, frames among them, are
// one stray run: the tap never saw those requests go out, and pairs no reply with them.
TEST_F(TapBounds, BytesWaitingAtTheStartAreOneStrayRun) {
    const std::string waiting = Frame("152") + "xyz" + Frame("153");
    ASSERT_EQ(host_.Offer(waiting), waiting.size());
    StartTap({"--json"});
    ExpectForwarding();
    int code = 0;
    StopTap(&code);
    EXPECT_EQ(code, 0) << Slurp(err_);
    const std::string out = Slurp(out_);
    EXPECT_EQ(Count(out, "\"anomaly\":\"bytes-before-stx\""), 1u) << out;
    EXPECT_TRUE(Has(out, "\"hex\":\"02 31 35 32 98 03 78 79 7a 02 31 35 33 99 03\"")) << out;
    EXPECT_EQ(Count(out, "\"type\":\"exchange\""), 1u) << out;
    EXPECT_TRUE(Has(out, "\"tag\":\"151\"")) << out;
    EXPECT_FALSE(Has(out, "\"tag\":\"152\"")) << out;
}

// A standard output that nobody reads (`zorlw tap | sleep 40`) costs dropped lines, not
// memory, and the tap still ends at once with its summary.
TEST_F(TapBounds, AnUnreadOutputDropsRecordsAndTheTapStillEnds) {
    const std::string fifo = base_ + ".fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // held, never read
    ASSERT_GE(reader, 0);
    StartTap({}, fifo);
    const double atStart = PeakMiB(pid_);
    std::string replies;
    for (int i = 0; i < 200; ++i) {
        replies += Frame("1");
    }
    // The output's queues fill to their bounds in the first seconds; after that nothing
    // more may be held.
    double early = 0, peak = 0;
    const auto start = Clock::now();
    for (auto until = start + kUnreadFloodFor; Clock::now() < until;) {
        device_.Offer(replies);
        host_.Take(0ms);
        peak = std::max(peak, PeakMiB(pid_));
        early = Clock::now() - start < kUnreadFloodFor / 2 ? peak : early;
    }
    if (kGrowthIsTheTaps) {
        EXPECT_LT(peak - early, 4.0) << "MiB more with an unread standard output";
    }
    if (kMemoryIsTheTaps) {
        // the queue's 4096 records and 4 MiB of lines
        EXPECT_LT(peak - atStart, kHeldMiB + 16);
    }
    // The host takes what the flood left on its way, and the line then works as before.
    while (!host_.Take(300ms).empty()) {
    }
    ExpectForwarding();
    int code = 0;
    EXPECT_LT(StopTap(&code), 1.5);
    EXPECT_EQ(code, 0);
    const std::string err = Slurp(err_);
    EXPECT_TRUE(Has(err, "dropped")) << err;
    EXPECT_TRUE(Has(err, "exchanges: ")) << "the summary, where it can be read\n" << err;
    close(reader);
    std::remove(fifo.c_str());
}

// A host side that stops taking bytes: what goes to it is dropped after a second and
// counted, the other way goes on, and SIGTERM still ends the tap at once.
TEST_F(TapBounds, ASideThatStopsTakingBytesLosesThemAndTheTapStillEnds) {
    StartTap({"--json"});
    std::string replies;
    for (int i = 0; i < 200; ++i) {
        replies += Frame("1");
    }
    for (auto until = Clock::now() + 3s; Clock::now() < until;) {
        device_.Offer(replies);  // the host's end is never read
        std::this_thread::sleep_for(1ms);
    }
    // The host still reaches the controller.
    const std::string request = Frame("151");
    host_.Offer(request);
    std::string got;
    for (auto until = Clock::now() + 5s; !Has(got, request) && Clock::now() < until;) {
        got += device_.Take(50ms);
    }
    EXPECT_TRUE(Has(got, request));
    int code = 0;
    EXPECT_LT(StopTap(&code), 1.5);
    EXPECT_EQ(code, 0) << Slurp(err_);
    const std::string out = Slurp(out_);
    EXPECT_TRUE(Has(out, "\"lost_bytes\":{\"to_host\":"))
        << out.substr(out.rfind('\n', out.size() - 2));
    EXPECT_FALSE(Has(out, "\"lost_bytes\":{\"to_host\":0,"))
        << out.substr(out.rfind('\n', out.size() - 2));
}

// `zorlw tap | head -2`: the reader goes away, the tap says so once and keeps forwarding.
TEST_F(TapBounds, AnOutputThatGoesAwayIsSaidOnceAndForwardingGoesOn) {
    const std::string fifo = base_ + ".fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    StartTap({}, fifo);
    for (int i = 0; i < 3; ++i) {
        ExpectForwarding();
    }
    char buf[256];
    for (auto until = Clock::now() + 5s;
         read(reader, buf, sizeof buf) <= 0 && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    close(reader);  // as head does after its lines
    for (int i = 0; i < 3; ++i) {
        ExpectForwarding();
    }
    int code = 0;
    EXPECT_LT(StopTap(&code), 1.5);
    EXPECT_EQ(code, 0) << Slurp(err_);
    EXPECT_EQ(Count(Slurp(err_), "standard output"), 1u) << Slurp(err_) << Slurp(out_);
    std::remove(fifo.c_str());
}

// A capture on a full disk ends on a whole packet and is reported once; the tap forwards
// on and ends with 74.
TEST_F(TapBounds, ACaptureOnAFullDiskEndsOnAWholePacket) {
    zortest::SmallDisk disk(4096);
    if (!disk.Ready()) {
        GTEST_SKIP() << disk.Why();
    }
    const std::string capture = disk.Path("line.pcap");
    StartTap({"--quiet", "--pcap", capture});
    std::string replies;
    for (int i = 0; i < 50; ++i) {
        replies += Frame("12.5");
    }
    for (int i = 0; i < 20; ++i) {
        device_.Offer(replies);
        host_.Take(20ms);
    }
    ExpectForwarding();
    int code = 0;
    StopTap(&code);
    EXPECT_EQ(code, 74) << Slurp(err_);
    const std::string err = Slurp(err_);
    EXPECT_EQ(Count(err, "No space left on device"), 1u) << err;
    // The file is its header and whole records.
    const std::string bytes = Slurp(capture);
    size_t at = 24;
    while (at + 16 <= bytes.size()) {
        uint32_t stored = 0;
        std::memcpy(&stored, bytes.data() + at + 8, 4);
        at += 16 + stored;
    }
    EXPECT_EQ(at, bytes.size()) << "the capture ends inside a packet";
    EXPECT_GT(bytes.size(), 24u);
}

// A FIFO in place of the capture is refused, not waited on.
TEST_F(TapBounds, ACaptureThatIsAPipeIsRefused) {
    const std::string fifo = base_ + ".pcap";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const zore2e::ProgramRun run =
        zore2e::RunProgram("zorlw",
                           {"tap", "--host-side", host_.PortName(), "--device-side",
                            device_.PortName(), "--pcap", fifo},
                           10s);
    EXPECT_EQ(run.exitCode, 73) << run.err;
    EXPECT_TRUE(Has(run.err, "not a regular file")) << run.err;
}

}  // namespace
