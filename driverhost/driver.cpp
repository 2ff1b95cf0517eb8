#include "driverhost/driver.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

#include <vector>

#include "holnet/holnet_config.h"

namespace zordriverhost {
namespace {

#if defined(_WIN32)
constexpr const char* kDriverFile = "ZORLWDV.dll";
constexpr const char* kHostFile = "HOLNET.dll";
constexpr char kSep = '\\';
#else
constexpr const char* kDriverFile = "libzorlwdv.so";
constexpr const char* kHostFile = "libholnet.so";
constexpr char kSep = '/';
#endif

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string ProgramPath() {
#if defined(_WIN32)
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    return std::string(buf, n);
#else
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("./zorlw");
#endif
}

std::string LastLoadError() {
#if defined(_WIN32)
    char buf[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   GetLastError(), 0, buf, sizeof buf, nullptr);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
#else
    const char* e = dlerror();
    return e ? e : "unknown error";
#endif
}

// The host library when this process has it already (linked into the program).
void* LoadedHostLibrary() {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetModuleHandleA(kHostFile));
#else
    return dlopen(kHostFile, RTLD_NOW | RTLD_NOLOAD);
#endif
}

bool FileExists(const std::string& path) {
#if defined(_WIN32)
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    return access(path.c_str(), F_OK) == 0;
#endif
}

// The first of the candidate paths that exists; the first when none does, so that the
// error names the usual place.
std::string FirstExisting(const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates) {
        if (!c.empty() && FileExists(c)) {
            return c;
        }
    }
    return candidates.front();
}

void* OpenModule(const std::string& path) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
#else
    // Global, so that the driver's reference to err@HOLNET_1 binds to this copy.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
#endif
}

void* Symbol(void* module, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

}  // namespace

std::string ProgramDirectory() {
    return DirectoryOf(ProgramPath());
}

std::string DefaultDriverPath() {
    const std::string here = ProgramDirectory() + kSep;
#if defined(_WIN32)
    // The release zip: the driver at the top, the tools in tools\ below it.
    return FirstExisting({here + kDriverFile, here + ".." + kSep + kDriverFile});
#elif defined(ZOR_INSTALLED_DRIVER)
    // An installed tree: the driver under its soname in the library folder.
    return FirstExisting({here + kDriverFile, here + ZOR_INSTALLED_DRIVER});
#else
    return here + kDriverFile;
#endif
}

bool Driver::Load(const std::string& driverPath, std::string* error) {
    path_ = driverPath.empty() ? DefaultDriverPath() : driverPath;
    holnet_ = LoadedHostLibrary();
    if (!holnet_) {
        // The stand-in travels with the tools, never beside the driver in a release (there
        // it would replace a host's own library when the folder is copied): first beside
        // this program, then beside the driver (a driver built elsewhere), then where an
        // installed tree keeps it. Loaded first, it is the one the driver binds to.
        const std::string here = ProgramDirectory() + kSep;
        const std::string hostPath = FirstExisting({
            here + kHostFile, DirectoryOf(path_) + kSep + kHostFile,
#if defined(ZOR_INSTALLED_HOST_LIBRARY)
                here + ZOR_INSTALLED_HOST_LIBRARY,
#endif
        });
        holnet_ = OpenModule(hostPath);
        if (!holnet_) {
            *error = "cannot load the host library " + hostPath + ": " + LastLoadError() +
                     " (it must sit beside this program or beside the driver; build both, or "
                     "pass --driver)";
            return false;
        }
    }
    driver_ = OpenModule(path_);
    if (!driver_) {
        *error = "cannot load the driver " + path_ + ": " + LastLoadError() +
                 " (build it first, or pass its path with --driver)";
        return false;
    }
    zorMain_ = reinterpret_cast<ZorMainFn>(Symbol(driver_, "ZorMain"));
    if (!zorMain_) {
        *error = path_ + " has no ZorMain export: it is not this driver";
        return false;
    }
    return true;
}

bool Driver::SetLogFile(const std::string& path) {
    using Fn = int32_t(HOL_API*)(const char*);
    auto fn = reinterpret_cast<Fn>(Symbol(holnet_, "HolSetLogFile"));
    return fn && fn(path.c_str()) == 0;
}

void Driver::SetLogLevel(int32_t level) {
    using Fn = void(HOL_API*)(int32_t);
    if (auto fn = reinterpret_cast<Fn>(Symbol(holnet_, "HolSetLogLevel"))) {
        fn(level);
    }
}

bool Driver::SetLogSink(HolLogSink sink, void* context, int32_t lowestLevel) const {
    using Fn = void(HOL_API*)(HolLogSink, void*, int32_t);
    auto fn = reinterpret_cast<Fn>(Symbol(holnet_, "HolSetLogSink"));
    if (fn) {
        fn(sink, context, lowestLevel);
    }
    return fn != nullptr;
}

int32_t Driver::Call(uint32_t function, InstanceArea* instance, void* params) const {
    RequestBlock request{};
    request.instance = instance;
    request.function = function;
    request.params = params;
    if (hooks_.enter != nullptr) {
        hooks_.enter();
    }
    const int32_t result = zorMain_(&request);
    if (hooks_.leave != nullptr) {
        hooks_.leave();
    }
    return result;
}

int32_t Driver::Parse(const char* address, uint32_t dataType, ParseBlock* block) const {
    *block = ParseBlock{};
    block->address = address;
    block->dataType = dataType;
    return Call(ZOR_FN_PARSE, nullptr, block);
}

InfoBlock Driver::GetInfo() const {
    InfoBlock info{};
    Call(ZOR_FN_GET_INFO, nullptr, &info);
    return info;
}

int32_t Driver::TagFormat(char* destination, void* ownerWindow) const {
    DialogBlock block{};
    block.destination = destination;
    block.ownerWindow = ownerWindow;
    return Call(ZOR_FN_TAG_FORMAT, nullptr, &block);
}

}  // namespace zordriverhost
