#include "programs/zorlw/serial_ports.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

#include "media/json_writer.h"
#include "programs/zorlw/ftdi_latency.h"
#include "programs/zorlw/port_diagnosis.h"

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>
// clang-format on
#else
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serial/port_names.h"
#endif

namespace zorlw {

namespace {

// Names in the order a person counts them: ttyS2 before ttyS10, COM3 before COM12.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            size_t ei = a.find_first_not_of("0123456789", i);
            size_t ej = b.find_first_not_of("0123456789", j);
            ei = ei == std::string::npos ? a.size() : ei;
            ej = ej == std::string::npos ? b.size() : ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            if (na.size() != nb.size()) {
                return na.size() < nb.size();
            }
            if (na != nb) {
                return na < nb;
            }
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

// What a device says of itself is shown only as printable ASCII.
std::string Printable(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    for (char& c : text) {
        c = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text;
}

std::optional<std::string> NonEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

#if !defined(_WIN32)

std::string Env(const char* name, const std::string& otherwise) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : otherwise;
}

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return Printable(line);
}

std::string RealPath(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string LinkTargetName(const std::string& link) {
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? BaseName(std::string(target, static_cast<size_t>(n))) : std::string();
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    return names;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The udev database's record of a device: its E: properties and its S: links.
struct UdevRecord {
    std::map<std::string, std::string> properties;
    std::vector<std::string> links;  // relative to /dev
};

UdevRecord ReadUdev(const std::string& udevRoot, const std::string& devNumbers) {
    UdevRecord r;
    if (devNumbers.empty()) {
        return r;
    }
    std::ifstream in(udevRoot + "/data/c" + devNumbers);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("E:", 0) == 0) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) {
                r.properties[line.substr(2, eq - 2)] = Printable(line.substr(eq + 1));
            }
        } else if (line.rfind("S:", 0) == 0) {
            r.links.push_back(line.substr(2));
        }
    }
    return r;
}

std::string Property(const UdevRecord& r, const char* key) {
    const auto it = r.properties.find(key);
    return it == r.properties.end() ? "" : it->second;
}

// udev writes spaces in names as underscores in ID_VENDOR and ID_MODEL.
std::string Spaced(std::string text) {
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

// The USB device a port belongs to: the first folder above it with a vendor id.
std::string UsbDeviceOf(const std::string& sysRoot, std::string dir) {
    const std::string top = RealPath(sysRoot);
    while (!dir.empty() && dir != top && dir.size() > top.size()) {
        if (Exists(dir + "/idVendor")) {
            return dir;
        }
        dir = dir.substr(0, dir.find_last_of('/'));
    }
    return "";
}

// Whether text can go between the quotes of a udev rule as it stands.
bool RuleSafe(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
    });
}

// The name and, where the path is too long for the driver, the link to make: to the
// stable name when there is one.
void NameIt(SerialPortInfo& p) {
    // The shortest the driver maps back to the device: "ttyUSB0" for /dev/ttyUSB0.
    char mapped[256];
    if (p.path.rfind("/dev/", 0) == 0 &&
        zor::posix::DevicePath(p.path.c_str() + 5, mapped, sizeof mapped) && p.path == mapped &&
        p.path.size() - 5 <= kPortNameLimit) {
        p.name = p.path.substr(5);
        return;
    }
    std::string error;
    p.name = DriverPortName(p.path, &error);
    if (!p.name.empty()) {
        return;
    }
    std::string base = BaseName(p.path);
    std::replace(base.begin(), base.end(), '/', '-');
    p.name = "./" + base.substr(0, kPortNameLimit - 2);
    p.linkCommand = "ln -s " + p.byId.value_or(p.path) + " " + p.name;
}

// The stable names under <dev>/serial/by-id, by the device each leads to.
std::map<std::string, std::string> ById(const std::string& devRoot) {
    std::map<std::string, std::string> byDevice;
    const std::string dir = devRoot + "/serial/by-id";
    for (const std::string& name : Entries(dir)) {
        const std::string real = RealPath(dir + "/" + name);
        if (!real.empty() && byDevice.count(real) == 0) {
            byDevice[real] = dir + "/" + name;
        }
    }
    return byDevice;
}

SerialPortInfo Describe(const SystemRoots& roots, const std::string& tty,
                        const std::map<std::string, std::string>& byId) {
    SerialPortInfo p;
    p.path = roots.dev + "/" + tty;
    const std::string cls = roots.sys + "/class/tty/" + tty;
    const std::string device = RealPath(cls + "/device");
    // The serial core puts a port and a controller device of its own between a UART and
    // its tty: the driver that took the hardware sits above them.
    std::string owner = device;
    while (LinkTargetName(owner + "/subsystem") == "serial-base" && owner.size() > 1) {
        owner = owner.substr(0, owner.find_last_of('/'));
    }
    p.driver = NonEmpty(LinkTargetName(owner + "/driver"));
    if (const std::string usb = UsbDeviceOf(roots.sys, device); !usb.empty()) {
        p.vid = NonEmpty(Lower(FirstLine(usb + "/idVendor")));
        p.pid = NonEmpty(Lower(FirstLine(usb + "/idProduct")));
        p.manufacturer = NonEmpty(FirstLine(usb + "/manufacturer"));
        p.product = NonEmpty(FirstLine(usb + "/product"));
        p.serial = NonEmpty(FirstLine(usb + "/serial"));
    }
    // The udev database fills in what sysfs did not say.
    const UdevRecord udev = ReadUdev(roots.udev, FirstLine(cls + "/dev"));
    auto fill = [](std::optional<std::string>& field, const std::string& value) {
        if (!field && !value.empty()) {
            field = value;
        }
    };
    fill(p.vid, Lower(Property(udev, "ID_VENDOR_ID")));
    fill(p.pid, Lower(Property(udev, "ID_MODEL_ID")));
    fill(p.manufacturer, Spaced(Property(udev, "ID_VENDOR")));
    fill(p.manufacturer, Property(udev, "ID_VENDOR_FROM_DATABASE"));
    fill(p.product, Spaced(Property(udev, "ID_MODEL")));
    fill(p.product, Property(udev, "ID_MODEL_FROM_DATABASE"));
    fill(p.serial, Property(udev, "ID_SERIAL_SHORT"));
    fill(p.driver, Property(udev, "ID_USB_DRIVER"));
    const std::string real = RealPath(p.path);
    if (const auto it = byId.find(real); it != byId.end()) {
        p.byId = it->second;
    }
    for (const std::string& link : udev.links) {
        if (!p.byId && link.rfind("serial/by-id/", 0) == 0) {
            p.byId = roots.dev + "/" + link;
        }
    }
    p.latencyTimerMs = FtdiLatencyMs(tty, roots.sys);
    p.inUseBy = NonEmpty(PortHolder(p.path));
    NameIt(p);
    return p;
}

// Whether a terminal of sysfs is a serial port: it has a device under it, and a built-in
// UART's entry (ttyS*) says it has a UART at all (type 0: none was found there).
bool IsSerialPort(const std::string& sysRoot, const std::string& tty) {
    const std::string cls = sysRoot + "/class/tty/" + tty;
    if (!Exists(cls + "/device")) {
        return false;
    }
    const std::string type = FirstLine(cls + "/type");
    return type != "0";
}

#else

// The COM ports the registry lists: value data "COM3" under SERIALCOMM.
std::vector<std::string> RegistryPorts() {
    std::vector<std::string> names;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        char value[256];
        DWORD valueSize = sizeof value;
        char data[64] = {};
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG r = RegEnumValueA(key, i, value, &valueSize, nullptr, &type,
                                     reinterpret_cast<BYTE*>(data), &dataSize);
        if (r == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (r == ERROR_SUCCESS && type == REG_SZ && data[0] != '\0') {
            names.emplace_back(data);
        }
    }
    RegCloseKey(key);
    return names;
}

// Whether a COM port the system has no name object for is there all the same (Wine's
// ports mapped by a link in the prefix's dosdevices after it started): a handle with no
// access rights, which reads and writes nothing and leaves the line alone.
bool DevicePresent(const std::string& com) {
    HANDLE h = CreateFileA(("\\\\.\\" + com).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Held by another program: there.
        return GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(h);
    return true;
}

// The COM ports the system has a device name for, asked one by one, beyond those the
// registry listed; and those present without one.
void AddDosDevicePorts(std::vector<std::string>* names) {
    for (int n = 1; n <= 256; ++n) {
        const std::string com = "COM" + std::to_string(n);
        bool known = false;
        for (const std::string& have : *names) {
            known = known || lstrcmpiA(have.c_str(), com.c_str()) == 0;
        }
        char target[512];
        if (!known &&
            (QueryDosDeviceA(com.c_str(), target, sizeof target) != 0 || DevicePresent(com))) {
            names->push_back(com);
        }
    }
}

// "VID_0403" in a device's instance id: the four hex digits after it, lower case.
std::optional<std::string> IdField(const std::string& id, const char* key) {
    const size_t at = id.find(key);
    if (at == std::string::npos || at + 8 > id.size()) {
        return std::nullopt;
    }
    return Lower(id.substr(at + 4, 4));
}

std::string InstanceId(DEVINST inst) {
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    return CM_Get_Device_IDA(inst, id, sizeof id, 0) == CR_SUCCESS ? std::string(id) : "";
}

std::optional<std::string> DeviceText(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property) {
    char text[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(
            set, &data, property, &type, reinterpret_cast<BYTE*>(text), sizeof text - 1, nullptr) ||
        type != REG_SZ) {
        return std::nullopt;
    }
    return NonEmpty(Printable(text));
}

// What the device manager knows of each port of the Ports class, by COM name (upper case).
std::map<std::string, SerialPortInfo> DeviceManagerPorts() {
    std::map<std::string, SerialPortInfo> found;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return found;
    }
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        char com[64] = {};
        DWORD size = sizeof com - 1;
        DWORD type = 0;
        const bool named = RegQueryValueExA(key, "PortName", nullptr, &type,
                                            reinterpret_cast<BYTE*>(com), &size) == ERROR_SUCCESS &&
                           type == REG_SZ;
        RegCloseKey(key);
        if (!named) {
            continue;
        }
        SerialPortInfo p;
        p.friendlyName = DeviceText(set, data, SPDRP_FRIENDLYNAME);
        p.manufacturer = DeviceText(set, data, SPDRP_MFG);
        p.product = DeviceText(set, data, SPDRP_DEVICEDESC);
        p.driver = DeviceText(set, data, SPDRP_SERVICE);
        // A USB device's instance id is USB\VID_0403&PID_6001\<serial>; a port of a
        // vendor's bus (FTDIBUS\VID_0403+PID_6001+...\0000) has that device as parent.
        std::string id = InstanceId(data.DevInst);
        DEVINST parent = 0;
        if (id.rfind("USB\\", 0) != 0 && CM_Get_Parent(&parent, data.DevInst, 0) == CR_SUCCESS &&
            InstanceId(parent).rfind("USB\\", 0) == 0) {
            id = InstanceId(parent);
        }
        p.vid = IdField(id, "VID_");
        p.pid = IdField(id, "PID_");
        if (const size_t last = id.find_last_of('\\');
            id.rfind("USB\\", 0) == 0 && last > 4 && id.find('&', last) == std::string::npos) {
            p.serial = NonEmpty(Printable(id.substr(last + 1)));
        }
        std::string upper = com;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        found[upper] = p;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

#endif

}  // namespace

#if defined(_WIN32)

SystemRoots RootsFromEnvironment() {
    return {};
}

std::vector<SerialPortInfo> ListSerialPorts(const SystemRoots&, bool) {
    // The system's device names hold ports the registry's list misses (Wine lists only
    // the ports it found at the prefix's start there).
    std::vector<std::string> names = RegistryPorts();
    AddDosDevicePorts(&names);
    for (std::string& n : names) {
        for (char& c : n) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    const auto known = DeviceManagerPorts();
    std::vector<SerialPortInfo> ports;
    for (const std::string& com : names) {
        SerialPortInfo p;
        if (const auto it = known.find(com); it != known.end()) {
            p = it->second;
        }
        p.name = com;
        p.path = "\\\\.\\" + com;
        p.latencyTimerMs = FtdiLatencyMs(com);
        ports.push_back(p);
    }
    return ports;
}

#else

SystemRoots RootsFromEnvironment() {
    SystemRoots r;
    r.sys = Env("ZORLW_SYSFS_ROOT", r.sys);
    r.dev = Env("ZORLW_DEV_ROOT", r.dev);
    r.udev = Env("ZORLW_UDEV_ROOT", r.udev);
    return r;
}

std::vector<SerialPortInfo> ListSerialPorts(const SystemRoots& roots, bool all) {
    std::vector<SerialPortInfo> ports;
    const auto byId = ById(roots.dev);
    for (const std::string& tty : Entries(roots.sys + "/class/tty")) {
        if (IsSerialPort(roots.sys, tty) && Exists(roots.dev + "/" + tty)) {
            ports.push_back(Describe(roots, tty, byId));
        }
    }
    // Pseudo-terminals have no device in sysfs: they are found where they are opened.
    if (all) {
        for (const std::string& n : Entries(roots.dev + "/pts")) {
            if (n.find_first_not_of("0123456789") != std::string::npos) {
                continue;  // ptmx
            }
            SerialPortInfo p;
            p.path = roots.dev + "/pts/" + n;
            p.pseudoTerminal = true;
            p.driver = "pty";
            p.inUseBy = NonEmpty(PortHolder(p.path));
            NameIt(p);
            ports.push_back(p);
        }
    }
    // The rules name the adapters feeder1, feeder2, ... in the order listed.
    int next = 1;
    for (SerialPortInfo& p : ports) {
        if (p.vid && p.pid && p.serial && RuleSafe(*p.vid) && RuleSafe(*p.pid) &&
            RuleSafe(*p.serial)) {
            p.udevName = "feeder" + std::to_string(next++);
            p.udevRule = "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + *p.vid +
                         "\", ATTRS{idProduct}==\"" + *p.pid + "\", ATTRS{serial}==\"" + *p.serial +
                         "\", SYMLINK+=\"" + p.udevName + "\"";
        }
    }
    return ports;
}

#endif

std::string PortJson(const SerialPortInfo& p) {
    zorhealth::JsonWriter w;
    auto opt = [&w](const char* key, const std::optional<std::string>& v) {
        w.Key(key);
        if (v) {
            w.String(*v);
        } else {
            w.Null();
        }
    };
    w.Object().Key("name").String(p.name).Key("path").String(p.path);
    opt("by_id", p.byId);
    opt("driver", p.driver);
    opt("vid", p.vid);
    opt("pid", p.pid);
    opt("manufacturer", p.manufacturer);
    opt("product", p.product);
    opt("serial", p.serial);
    opt("in_use_by", p.inUseBy);
    w.Key("latency_timer_ms");
    if (p.latencyTimerMs) {
        w.Int(*p.latencyTimerMs);
    } else {
        w.Null();
    }
    opt("friendly_name", p.friendlyName);
    opt("link_command", NonEmpty(p.linkCommand));
    opt("udev_rule", NonEmpty(p.udevRule));
    w.End();
    return w.Text();
}

std::string PortText(const SerialPortInfo& p) {
    std::string s = p.name;
    s.resize(std::max<size_t>(s.size() + 1, 12), ' ');
    s += p.path;
    auto add = [&s](const std::string& text) { s += "  " + text; };
    if (p.pseudoTerminal) {
        add("pseudo-terminal");
    } else if (p.driver) {
        add(*p.driver);
    }
    if (p.vid && p.pid) {
        add(*p.vid + ":" + *p.pid);
    }
    if (p.friendlyName) {
        add("\"" + *p.friendlyName + "\"");
    }
    std::string made;
    for (const auto& part : {p.manufacturer, p.product}) {
        if (part && (!p.friendlyName || p.friendlyName->find(*part) == std::string::npos)) {
            made += (made.empty() ? "" : " ") + *part;
        }
    }
    if (!made.empty()) {
        add(made);
    }
    if (p.serial) {
        add("serial " + *p.serial);
    }
    if (p.latencyTimerMs) {
        add("latency timer " + std::to_string(*p.latencyTimerMs) + " ms" +
            (*p.latencyTimerMs > kLatencyWarnMs ? " (1 ms is faster)" : ""));
    }
    if (p.inUseBy) {
        add("in use by " + *p.inUseBy);
    }
    s += "\n";
    if (p.byId) {
        s += "    stable name: " + *p.byId + "\n";
    }
    if (!p.linkCommand.empty()) {
        s += "    " + p.path + " is longer than the driver's " + std::to_string(kPortNameLimit) +
             " characters: `" + p.linkCommand + "`, then --port " + p.name + "\n";
    }
    if (!p.udevRule.empty()) {
        s += "    to name it /dev/" + p.udevName +
             " in any socket, put this line in /etc/udev/rules.d/99-feeder.rules and "
             "replug it, then --port " +
             p.udevName + ": " + p.udevRule + "\n";
    }
    return s;
}

}  // namespace zorlw
