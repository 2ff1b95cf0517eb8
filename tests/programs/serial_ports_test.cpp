// zorlw's listing of the serial ports, read from a sysfs tree, a /dev and a udev database
// that the test builds (a USB adapter with an FTDI chip, a CDC-ACM board, a built-in UART,
// a UART slot with no chip, a virtual console and a pseudo-terminal), and its comparison of
// what a loopback sent with what came back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "programs/zorlw/loopback_check.h"
#include "programs/zorlw/serial_ports.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using zorlw::SerialPortInfo;

// The three counts are what CompareEcho must report for this pair of strings.
struct EchoCase {
    const char* what;
    std::string sent, received;
    uint64_t lost, changed, extra;
};

TEST(CompareEchoTest, LostAndExtraBytesShiftTheRestInsteadOfChangingIt) {
    const std::string abc = "ABCDEFGH";
    // Compared place by place, "ABCEFGH" would seem wrong from the fourth byte on, but only D is
    // missing, so the count is one lost and none changed. In "ABDEFGX" the C is lost and the H
    // came back as X: one lost, one changed. The zero bytes are built by count, since a literal
    // would end at the first of them.
    const EchoCase cases[] = {
        {"all back", abc, abc, 0, 0, 0},
        {"nothing back", abc, "", 8, 0, 0},
        {"one lost in the middle", abc, "ABCEFGH", 1, 0, 0},
        {"the last lost", abc, "ABCDEFG", 1, 0, 0},
        {"one changed", abc, "ABCDEFGI", 0, 1, 0},
        {"one extra", abc, "ABCDXEFGH", 0, 0, 1},
        {"lost and changed", abc, "ABDEFGX", 1, 1, 0},
        {"zero bytes", std::string(4, '\0'), std::string(3, '\0'), 1, 0, 0},
    };
    for (const EchoCase& c : cases) {
        const zorlw::EchoDifference d = zorlw::CompareEcho(c.sent, c.received);
        EXPECT_EQ(d.lost, c.lost) << c.what;
        EXPECT_EQ(d.changed, c.changed) << c.what;
        EXPECT_EQ(d.extra, c.extra) << c.what;
    }
}

TEST(RoundTripsTest, PercentilesAreNearestRank) {
    zorlw::RoundTrips t;
    // With no samples the result is 0, not a read from an empty list.
    EXPECT_EQ(t.Percentile(50), 0);
    // Filled from 100 down to 1, so the percentile cannot lean on the order of arrival. By nearest
    // rank, 50% of 100 samples is the 50th smallest, which is 50.
    for (int i = 100; i >= 1; --i) {
        t.ms.push_back(i);
    }
    EXPECT_EQ(t.Percentile(50), 50);
    EXPECT_EQ(t.Percentile(99), 99);
    // 99% of one sample rounds up to rank 1, the sample itself.
    t.ms = {3.0};
    EXPECT_EQ(t.Percentile(99), 3.0);
}

#if defined(__linux__)

// A machine's worth of sysfs, /dev and udev database under a folder of the test's own.
class FakeMachine {
  public:
    // Builds the whole tree up front. The three roots sit side by side in one temporary folder, so
    // the listing under test reads nothing of the real machine's ports when given roots().
    FakeMachine() {
        // A writable array, because mkdtemp replaces the X's in place.
        char folder[] = "/tmp/zorlw-ports-XXXXXX";
        root_ = mkdtemp(folder);
        roots_.sys = root_ + "/sys";
        roots_.dev = root_ + "/dev";
        roots_.udev = root_ + "/udev";
        const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1";
        // An FTDI adapter: its usb-serial port carries the latency timer.
        UsbDevice(usb + "/1-1", {{"idVendor", "0403"},
                                 {"idProduct", "6001"},
                                 {"manufacturer", "FTDI"},
                                 {"product", "FT232R USB UART"},
                                 {"serial", "A10K3XYZ"}});
        const std::string ftdi = usb + "/1-1/1-1:1.0/ttyUSB0";
        Write(ftdi + "/latency_timer", "16");
        // The driver's name is the last part of the link's target, here ftdi_sio.
        Link(ftdi + "/driver", "bus/usb-serial/drivers/ftdi_sio");
        Tty("ttyUSB0", ftdi, "188:0");
        // A CDC-ACM board that gives no product name: udev's database has it, and its
        // stable name.
        UsbDevice(usb + "/1-2", {{"idVendor", "2341"},
                                 {"idProduct", "0043"},
                                 {"manufacturer", "Arduino (www.arduino.cc)"},
                                 {"serial", "85736323"}});
        // The driver link sits on the interface, while the vendor, product and serial attributes
        // sit one folder up, so the listing has to climb to find them.
        const std::string acm = usb + "/1-2/1-2:1.0";
        Link(acm + "/driver", "bus/usb/drivers/cdc_acm");
        Tty("ttyACM0", acm, "166:0");
        // The file is named after the device numbers given to Tty above, 166:0 with a c in front;
        // the two must agree for the entry to be found.
        WriteAt(roots_.udev + "/data/c166:0",
                "S:serial/by-id/usb-Arduino_Uno_85736323-if00\nE:ID_MODEL=Uno_R3\n"
                "E:ID_VENDOR_ID=2341\n");
        // A built-in UART behind the serial core's own port and controller devices.
        const std::string pnp = "devices/pnp0/00:00";
        // The driver to report is this one, two levels above the terminal's device. The nearer
        // driver link, "port", belongs to serial-base and has to be passed over.
        Link(pnp + "/driver", "bus/pnp/drivers/serial");
        Link(pnp + "/00:00:0/subsystem", "bus/serial-base");
        Link(pnp + "/00:00:0/00:00:0.0/subsystem", "bus/serial-base");
        Link(pnp + "/00:00:0/00:00:0.0/driver", "bus/serial-base/drivers/port");
        Tty("ttyS0", pnp + "/00:00:0/00:00:0.0", "4:64", "4");
        // A UART slot where no chip answered, and a virtual console: no ports.
        Tty("ttyS1", "devices/platform/serial8250", "4:65", "0");
        // A class entry without a device link, unlike those that Tty makes.
        fs::create_directories(roots_.sys + "/class/tty/tty0");
        WriteAt(roots_.dev + "/tty0", "");
        WriteAt(roots_.dev + "/pts/3", "");
        // Lies among the pseudo-terminals but is not one of them, so it must stay out even when
        // all are asked for.
        WriteAt(roots_.dev + "/pts/ptmx", "");
        fs::create_directories(roots_.dev + "/serial/by-id");
        // Only the FTDI adapter gets a real link here; the board's stable name can come from the
        // udev entry alone.
        fs::create_symlink(
            roots_.dev + "/ttyUSB0",
            roots_.dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0");
    }
    ~FakeMachine() {
        // The overload with an error code keeps a failed clean-up from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const zorlw::SystemRoots& roots() const { return roots_; }
    std::string Dev(const std::string& name) const { return roots_.dev + "/" + name; }

  private:
    // Makes missing parent folders and ends the text with a newline, as sysfs attributes do. Empty
    // text gives an empty file, which is what stands in for a device node.
    void WriteAt(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text << (text.empty() ? "" : "\n");
    }
    void Write(const std::string& sysPath, const std::string& text) {
        WriteAt(roots_.sys + "/" + sysPath, text);
    }
    void UsbDevice(const std::string& sysPath,
                   const std::vector<std::pair<std::string, std::string>>& attributes) {
        for (const auto& [name, value] : attributes) {
            Write(sysPath + "/" + name, value);
        }
    }
    // Both paths are relative to the sysfs root. The target is created as a folder if need be, so
    // a link never dangles and the order of calls does not matter; the link itself must not exist
    // yet.
    void Link(const std::string& sysPath, const std::string& sysTarget) {
        fs::create_directories(roots_.sys + "/" + sysTarget);
        fs::create_directories(fs::path(roots_.sys + "/" + sysPath).parent_path());
        fs::create_symlink(roots_.sys + "/" + sysTarget, roots_.sys + "/" + sysPath);
    }
    // The terminal under its device, as the kernel makes it, its class link and its node.
    void Tty(const std::string& name, const std::string& device, const std::string& numbers,
             const std::string& type = "") {
        const std::string dir = device + "/tty/" + name;
        Write(dir + "/dev", numbers);
        if (!type.empty()) {
            Write(dir + "/type", type);
        }
        // Leads from the terminal back to its device, from where the driver and the USB attributes
        // are reached.
        Link(dir + "/device", device);
        Link("class/tty/" + name, dir);
        WriteAt(roots_.dev + "/" + name, "");
    }

    std::string root_;
    zorlw::SystemRoots roots_;
};

// The pointer is into the vector passed in and is good only as long as that vector; null means the
// path was not listed.
const SerialPortInfo* Find(const std::vector<SerialPortInfo>& ports, const std::string& path) {
    for (const SerialPortInfo& p : ports) {
        if (p.path == path) {
            return &p;
        }
    }
    return nullptr;
}

TEST(SerialPortsTest, EachAdapterWithWhatSysfsAndUdevKnow) {
    FakeMachine m;
    const auto ports = zorlw::ListSerialPorts(m.roots(), false);
    // Three of the five terminals: ttyS1 and tty0 are left out. Asserted first because the
    // indexing and the dereferences below rely on it.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].path, m.Dev("ttyACM0"));
    EXPECT_EQ(ports[1].path, m.Dev("ttyS0"));
    EXPECT_EQ(ports[2].path, m.Dev("ttyUSB0"));

    const SerialPortInfo& ftdi = *Find(ports, m.Dev("ttyUSB0"));
    // The whole object is compared, so a change in key order, escaping or null handling shows up
    // here. The adapter is third in the list yet gets feeder2, since ttyS0 before it has no udev
    // rule.
    EXPECT_EQ(zorlw::PortJson(ftdi),
              "{\"name\":\"./ttyUSB0\",\"path\":\"" + m.Dev("ttyUSB0") + "\",\"by_id\":\"" +
                  m.Dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0") +
                  "\",\"driver\":\"ftdi_sio\",\"vid\":\"0403\",\"pid\":\"6001\","
                  "\"manufacturer\":\"FTDI\",\"product\":\"FT232R USB UART\",\"serial\":"
                  "\"A10K3XYZ\",\"in_use_by\":null,\"latency_timer_ms\":16,\"friendly_name\":"
                  "null,\"link_command\":\"ln -s " +
                  m.Dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0") +
                  " ./ttyUSB0\",\"udev_rule\":\"SUBSYSTEM==\\\"tty\\\", "
                  "ATTRS{idVendor}==\\\"0403\\\", ATTRS{idProduct}==\\\"6001\\\", "
                  "ATTRS{serial}==\\\"A10K3XYZ\\\", SYMLINK+=\\\"feeder2\\\"\"}");

    const SerialPortInfo& acm = *Find(ports, m.Dev("ttyACM0"));
    EXPECT_EQ(acm.driver, "cdc_acm");
    // The database writes Uno_R3; the underscore comes back as a space.
    EXPECT_EQ(acm.product, "Uno R3");
    EXPECT_EQ(acm.manufacturer, "Arduino (www.arduino.cc)");
    EXPECT_EQ(acm.byId, m.Dev("serial/by-id/usb-Arduino_Uno_85736323-if00"));
    // No latency_timer file exists for this board, so the value is absent, not zero.
    EXPECT_FALSE(acm.latencyTimerMs);
    EXPECT_EQ(acm.udevName, "feeder1");

    const SerialPortInfo& uart = *Find(ports, m.Dev("ttyS0"));
    EXPECT_EQ(uart.driver, "serial");
    EXPECT_FALSE(uart.vid);
    EXPECT_FALSE(uart.serial);
    EXPECT_TRUE(uart.udevRule.empty());
    // With no by-id name to link to, the command falls back on the device path.
    EXPECT_EQ(uart.linkCommand, "ln -s " + m.Dev("ttyS0") + " ./ttyS0");

    const std::string text = zorlw::PortText(ftdi);
    for (const char* part :
         {"./ttyUSB0", "ftdi_sio  0403:6001  FTDI FT232R USB UART  serial A10K3XYZ",
          "latency timer 16 ms (1 ms is faster)\n", "then --port ./ttyUSB0", "/etc/udev/rules.d/",
          "then --port feeder2: SUBSYSTEM"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
    }
}

TEST(SerialPortsTest, PseudoTerminalsOnlyWithAll) {
    FakeMachine m;
    const auto all = zorlw::ListSerialPorts(m.roots(), true);
    // The three ports from before plus pts/3.
    ASSERT_EQ(all.size(), 4u);
    const SerialPortInfo* pty = Find(all, m.Dev("pts/3"));
    ASSERT_NE(pty, nullptr);
    EXPECT_TRUE(pty->pseudoTerminal);
    EXPECT_EQ(pty->driver, "pty");
    EXPECT_EQ(Find(all, m.Dev("pts/ptmx")), nullptr);
    // The list is a temporary, so the pointer is only compared with null here, never kept.
    EXPECT_EQ(Find(zorlw::ListSerialPorts(m.roots(), false), m.Dev("pts/3")), nullptr);
}

TEST(SerialPortsTest, APortHeldByAnotherProcessNamesIt) {
    FakeMachine m;
    // Two pipes keep the processes in step: the child reports on ready that it has opened the
    // port, then holds it until the parent closes release.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(release[1]);  // so that the parent's close ends the wait below
        const int fd = open(m.Dev("ttyACM0").c_str(), O_RDWR);
        // A byte is sent whether or not the open worked, so a failure reaches the parent as 'n'
        // and does not leave it waiting.
        char c = fd >= 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = write(ready[1], &c, 1);
        // Nothing is ever written to this pipe; the read blocks until the last write end closes
        // and then returns 0.
        n = read(release[0], &c, 1);
        // Leaves without running destructors: the child's copy of m would otherwise delete the
        // tree while the parent still uses it.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has opened the port, so the listing cannot run too early.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const auto ports = zorlw::ListSerialPorts(m.roots(), false);
    const SerialPortInfo& acm = *Find(ports, m.Dev("ttyACM0"));
    ASSERT_TRUE(acm.inUseBy);
    EXPECT_EQ(acm.inUseBy->rfind("process " + std::to_string(child) + " (", 0), 0u) << *acm.inUseBy;
    // Only the port that is held may name a process.
    EXPECT_FALSE(Find(ports, m.Dev("ttyUSB0"))->inUseBy);
    EXPECT_NE(zorlw::PortText(acm).find("in use by process " + std::to_string(child)),
              std::string::npos);
    // Has to come before waitpid: the child exits only once this end is closed, and waiting first
    // would hang both.
    close(release[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
    close(release[0]);
}

#endif

}  // namespace
