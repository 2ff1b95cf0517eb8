// POSIX lines: a pseudo-terminal the simulator creates, and a serial device by path.
#include "sim/line.h"

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

namespace zorsim {

namespace {

// Reads errno as it stands, so callers build the text before a close or unlink that could change
// it.
std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

struct Speed {
    int baud;
    speed_t code;
};
// Searched in both directions. The codes are the system's own constants and need not equal the
// rate, hence the explicit pairs.
constexpr Speed kSpeeds[] = {
    {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},     {2400, B2400},
    {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool SpeedOf(int baud, speed_t* speed) {
    for (const Speed& s : kSpeeds) {
        if (s.baud == baud) {
            *speed = s.code;
            return true;
        }
    }
    return false;
}

// The rate of a termios speed code; 0 for one not listed.
int BaudOf(speed_t code) {
    for (const Speed& s : kSpeeds) {
        if (s.code == code) {
            return s.baud;
        }
    }
    return 0;
}

// Raw 8N1 without flow control: the driver must see every byte as it was sent.
// A pseudo-terminal carries any speed; an odd one is simply not recorded (strict false).
bool MakeRaw(int fd, int baud, bool strict, std::string* error) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        *error = ErrnoText("tcgetattr");
        return false;
    }
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect still works; CREAD
    // turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    // cfmakeraw already gives 8 data bits and no parity, but leaves the stop bits and hardware
    // flow control as they were.
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    // A read is satisfied by a single byte, with no timer between bytes; the deadlines are kept by
    // ppoll in FdLine::Read.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // A baud of 0 leaves the speed the terminal already has.
    if (baud > 0) {
        speed_t speed;
        if (SpeedOf(baud, &speed)) {
            cfsetispeed(&t, speed);
            cfsetospeed(&t, speed);
        } else if (strict) {
            *error = "baud rate " + std::to_string(baud) + " is not one the terminal can be set to";
            return false;
        }
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        *error = ErrnoText("tcsetattr");
        return false;
    }
    return true;
}

// Non-blocking mode is what lets the drain loop in Read end and Write notice a full line.
// Close-on-exec keeps child processes from holding the descriptors open.
void SetFlags(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Link names in use by simulators of this process, so that two never share one.
std::mutex gLinksMutex;
// Holds absolute paths, guarded by gLinksMutex. ChooseLink adds an entry and the PtyLine
// destructor removes it; Close does not, so a reopened line keeps its name.
std::set<std::string> gLinks;

std::string Base36(unsigned long v) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    // Runs at least once, so that 0 gives "0". Digits go in at the front: 1295 gives "zz".
    do {
        s.insert(s.begin(), kDigits[v % 36]);
        v /= 36;
    } while (v != 0);
    return s;
}

// Reading, writing and waking over fd_, which the derived class opens and closes. The wake pipe
// lives as long as the object, not the connection, so a Wake sent while the line is closed is
// still there for the next Read.
class FdLine : public Line {
  public:
    FdLine() {
        int p[2];
        // If no pipe can be made both ends stay -1; ppoll skips negative descriptors, so reading
        // goes on without a way to wake it.
        if (pipe(p) == 0) {
            wakeRead_ = p[0];
            wakeWrite_ = p[1];
            SetFlags(wakeRead_);
            SetFlags(wakeWrite_);
        }
    }
    ~FdLine() override {
        CloseFd(fd_);
        CloseFd(wakeRead_);
        CloseFd(wakeWrite_);
    }

    ReadStatus Read(Bytes* out, SteadyTime deadline) override {
        for (;;) {
            // A closed line has fd_ at -1, which ppoll skips as well: Read then waits for the
            // deadline or a Wake and does not report kGone.
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
            timespec ts{};
            timespec* timeout = nullptr;
            // The maximum time point means no deadline: the null timeout makes ppoll wait without
            // limit.
            if (deadline != SteadyTime::max()) {
                // Worked out anew on each round, so interrupted waits do not add up to more than
                // the deadline allows.
                auto left = deadline - std::chrono::steady_clock::now();
                if (left < std::chrono::nanoseconds(0)) {
                    // ppoll refuses a negative timeout. With zero it still looks once, so bytes
                    // already there are delivered even after the deadline.
                    left = std::chrono::nanoseconds(0);
                }
                auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                // Split into whole seconds and the rest: 1.5 s becomes 1 and 500000000.
                ts.tv_sec = static_cast<time_t>(ns / 1000000000);
                ts.tv_nsec = static_cast<long>(ns % 1000000000);
                timeout = &ts;
            }
            int r = ppoll(fds, 2, timeout, nullptr);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return ReadStatus::kGone;
            }
            // A wake goes before data; bytes that arrived too stay in the kernel for the next
            // Read. Emptying the pipe merges several pending wakes into one kWoken.
            if (fds[1].revents != 0) {
                char drain[64];
                while (read(wakeRead_, drain, sizeof drain) > 0) {
                }
                return ReadStatus::kWoken;
            }
            // Looked at before the hang-up flags, so that bytes sent just before the far side went
            // away are still delivered.
            if (fds[0].revents & POLLIN) {
                char buf[512];
                ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0) {
                    // Appends, so what the caller has not yet used stays in front. Anything beyond
                    // 512 bytes waits for the next call.
                    out->append(buf, static_cast<size_t>(n));
                    return ReadStatus::kData;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                }
                // Reached on a real error and also on a read of 0 bytes, the end of the stream.
                return ReadStatus::kGone;
            }
            // Without POLLIN only hang-up, error or invalid descriptor can be set; poll reports
            // these unasked.
            if (fds[0].revents != 0) {
                return ReadStatus::kGone;
            }
            if (r == 0) {
                return ReadStatus::kTimeout;
            }
        }
    }

    // The kernel may take only part of a block, so the loop moves on by what was accepted. After
    // false, some of the bytes may already be on the line.
    bool Write(const char* data, size_t size) override {
        while (size > 0) {
            ssize_t n = write(fd_, data, size);
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                // Nobody is reading the other side; give it a moment, not forever.
                pollfd p{fd_, POLLOUT, 0};
                // The second is counted per stall, not per call: each time room appears, the next
                // wait starts afresh.
                if (poll(&p, 1, 1000) > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                    continue;
                }
            }
            return false;
        }
        return true;
    }

    void Wake() override {
        char one = 1;
        // The result can be ignored when the pipe is full: it then already holds unread bytes, and
        // these wake the reader just as well.
        [[maybe_unused]] ssize_t n = write(wakeWrite_, &one, 1);
    }

  protected:
    // Takes the descriptor by reference and resets it, so a repeated close does nothing and cannot
    // hit a number the system has since reused.
    static void CloseFd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    int fd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
};

// Keeps the master side in fd_ and a slave descriptor beside it, and publishes the terminal under
// a symbolic link if asked. Each Open creates a new terminal whose path may differ; the link name
// is chosen once and pointed at the new one, so the driver can reopen the same port name.
class PtyLine : public FdLine {
  public:
    explicit PtyLine(const PtyOptions& options) : options_(options) {}
    ~PtyLine() override {
        // The link goes before its name is released; the other way round, another simulator could
        // claim the name and then lose its link.
        Close();
        if (!linkPath_.empty()) {
            std::lock_guard<std::mutex> lock(gLinksMutex);
            gLinks.erase(linkPath_);
        }
    }

    bool Open(std::string* error) override {
        Close();
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0) {
            *error = ErrnoText("posix_openpt");
            return false;
        }
        char name[128];
        // The slave can be opened only after grantpt and unlockpt. ptsname_r fills a local buffer,
        // where ptsname would share a static one between threads.
        if (grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            *error = ErrnoText("pseudo-terminal setup");
            close(master);
            return false;
        }
        // Holding a slave descriptor of our own keeps the master from seeing a hang-up
        // whenever the driver closes its side, and keeps the raw settings in place.
        int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            *error = ErrnoText(std::string("open ") + name);
            close(master);
            return false;
        }
        // Done before the link is placed, so a driver that follows the link finds the terminal
        // already raw.
        if (!MakeRaw(slave, options_.baud, false, error)) {
            close(slave);
            close(master);
            return false;
        }
        SetFlags(master);
        // Up to here a failure closes the local descriptors; from here on Close owns the cleanup,
        // as when PlaceLink fails.
        fd_ = master;
        slave_ = slave;
        device_ = name;
        if (options_.link && !PlaceLink(error)) {
            Close();
            return false;
        }
        return true;
    }

    void Close() override {
        // The link is removed first, so that it does not outlive the terminal it points to.
        // linkPath_ stays set for the next Open.
        if (linked_) {
            // Only our own link goes: someone may have put something else there.
            struct stat st {};
            if (lstat(linkPath_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                unlink(linkPath_.c_str());
            }
            linked_ = false;
        }
        CloseFd(slave_);
        CloseFd(fd_);
    }

    bool SettingsSeen(LineSeen* seen) const override {
        // The terminal's settings are one record for every opener: what the driver's side
        // set is what this side reads.
        termios t{};
        // Needs the slave descriptor, so a closed line answers false and leaves *seen as it was.
        if (slave_ < 0 || tcgetattr(slave_, &t) != 0) {
            return false;
        }
        seen->baud = BaudOf(cfgetospeed(&t));
        seen->twoStopBits = (t.c_cflag & CSTOPB) != 0;
        return true;
    }

    std::string PortName() const override {
        if (options_.link) {
            return portName_;
        }
        // rfind at position 0 is a prefix test: "/dev/pts/5" becomes "pts/5".
        return device_.rfind("/dev/", 0) == 0 ? device_.substr(5) : device_;
    }
    std::string DevicePath() const override { return device_; }
    std::string LinkPath() const override { return options_.link ? linkPath_ : std::string(); }

  private:
    // Points the link at the current pseudo-terminal: a new link beside it, renamed over
    // the old one, so that the name never points at a half-made terminal.
    bool PlaceLink(std::string* error) {
        // Only the first successful choice is made; later calls find linkPath_ set and reuse it.
        if (linkPath_.empty() && !ChooseLink(error)) {
            return false;
        }
        std::string temp = linkPath_ + ".new";
        // A temporary link left by an interrupted run would make symlink fail. Usually there is
        // none, so the result does not matter.
        unlink(temp.c_str());
        if (symlink(device_.c_str(), temp.c_str()) != 0) {
            *error = ErrnoText("symlink " + temp);
            return false;
        }
        // rename replaces an existing link in one step, whereas symlink refuses a name that is
        // taken.
        if (rename(temp.c_str(), linkPath_.c_str()) != 0) {
            *error = ErrnoText("rename " + temp + " to " + linkPath_);
            unlink(temp.c_str());
            return false;
        }
        linked_ = true;
        return true;
    }

    bool ChooseLink(std::string* error) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            *error = ErrnoText("getcwd");
            return false;
        }
        // Held over both the check and the insertion, so two simulators cannot pick the same name;
        // it also guards the static counter below.
        std::lock_guard<std::mutex> lock(gLinksMutex);
        if (!options_.linkName.empty()) {
            const std::string& name = options_.linkName;
            bool path = name[0] == '/' || name.rfind("./", 0) == 0;
            portName_ = path ? name : "./" + name;
            // Made absolute so that entries in gLinks compare equal and Close still finds the link
            // after a change of directory. In /tmp, "a" gives the port "./a" and the path
            // "/tmp/a".
            linkPath_ = name[0] == '/' ? name : std::string(cwd) + "/" + portName_.substr(2);
            struct stat st {};
            // lstat looks at the link itself, so an old one, even dangling, may be replaced.
            // Anything else is refused, because the rename in PlaceLink would overwrite a file.
            if (lstat(linkPath_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
                *error = linkPath_ + " exists and is not a symbolic link";
                linkPath_.clear();
                return false;
            }
            if (!gLinks.insert(linkPath_).second) {
                *error = linkPath_ + " is already the link of another simulator";
                // Cleared so that the destructor does not release the other simulator's entry, and
                // so that a later Open chooses again.
                linkPath_.clear();
                return false;
            }
            return true;
        }
        // "./zs", the process id and a counter, in base 36: at most 11 characters, the
        // size of the driver's port name field.
        static unsigned counter = 0;
        std::string pid = Base36(static_cast<unsigned long>(getpid()));
        // 1296 is 36 * 36, which keeps the counter to two digits. With the 4 characters of "./zs",
        // that leaves 5 for the process id.
        for (unsigned tries = 0; tries < 1296; ++tries) {
            std::string name = "zs" + pid + Base36(counter++ % 1296);
            std::string full = std::string(cwd) + "/" + name;
            struct stat st {};
            bool taken = lstat(full.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
            // A link of that name is left over from a dead process of the same id.
            if (!taken && gLinks.insert(full).second) {
                portName_ = "./" + name;
                linkPath_ = full;
                return true;
            }
        }
        *error = "no free link name in the working directory";
        return false;
    }

    PtyOptions options_;
    int slave_ = -1;
    std::string device_;
    std::string portName_;
    std::string linkPath_;
    bool linked_ = false;
};

// An existing serial device. Unlike the pseudo-terminal it insists on a rate the system can set,
// since on a real line a wrong rate garbles the bytes.
class DeviceLine : public FdLine {
  public:
    // Named as the driver names its port: a path ("/...", "./...", "../..."), or a name
    // under /dev.
    DeviceLine(const std::string& name, int baud)
        : path_(name.empty() || name[0] == '/' || name.rfind("./", 0) == 0 ||
                        name.rfind("../", 0) == 0
                    ? name
                    : "/dev/" + name),
          baud_(baud) {}
    ~DeviceLine() override { Close(); }

    bool Open(std::string* error) override {
        Close();
        // O_NONBLOCK keeps open itself from waiting for a carrier, as CLOCAL is not set until
        // MakeRaw; Read and Write rely on it afterwards.
        int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = ErrnoText("open " + path_);
            return false;
        }
        // A file or /dev/null opens as well, and would take the replies without a word.
        if (isatty(fd) == 0) {
            close(fd);
            *error = path_ +
                     " is not a serial device (a file or a device without line "
                     "settings): give the simulator's end of the cable or pair, for "
                     "example ttyUSB1";
            return false;
        }
        if (!MakeRaw(fd, baud_, true, error)) {
            close(fd);
            return false;
        }
        // Drops what was queued before the settings took effect, so the first Read does not begin
        // with stale bytes.
        tcflush(fd, TCIOFLUSH);
        fd_ = fd;
        return true;
    }
    void Close() override { CloseFd(fd_); }
    std::string PortName() const override { return path_; }
    std::string DevicePath() const override { return path_; }

  private:
    std::string path_;
    int baud_;
};

}  // namespace

std::unique_ptr<Line> MakePtyLine(const PtyOptions& options) {
    return std::make_unique<PtyLine>(options);
}

std::unique_ptr<Line> MakeDeviceLine(const std::string& device, int baud) {
    return std::make_unique<DeviceLine>(device, baud);
}

}  // namespace zorsim

#endif
