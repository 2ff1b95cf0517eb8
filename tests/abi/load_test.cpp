// Loads the built driver the way a host does and drives it only through ZorMain.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "entry/zorlwdv.h"
#include "host/holnet_config.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ZorMainFn LoadDriver() {
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(ZOR_DRIVER_FILE);
    if (!module) {
        return nullptr;
    }
    return reinterpret_cast<ZorMainFn>(reinterpret_cast<void*>(GetProcAddress(module, "ZorMain")));
#else
    // The driver sits beside this program in the build tree.
    Dl_info self{};
    dladdr(reinterpret_cast<void*>(&LoadDriver), &self);
    std::string dir = self.dli_fname;
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    void* module = dlopen((dir + ZOR_DRIVER_FILE).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        ADD_FAILURE() << dlerror();
        return nullptr;
    }
    return reinterpret_cast<ZorMainFn>(dlsym(module, "ZorMain"));
#endif
}

TEST(Load, MessagesReachTheHostLibraryAndTheProcessLivesOn) {
    std::string path = "zorlw_load_test.log";
    std::remove(path.c_str());
    ASSERT_EQ(HolSetLogFile(path.c_str()), 0);
    HolSetLogLevel(8);

    ZorMainFn zorMain = LoadDriver();
    ASSERT_NE(zorMain, nullptr);

    ParseBlock block{};
    block.address = "151";
    block.dataType = ZOR_TYPE_FLOAT;
    RequestBlock request{nullptr, ZOR_FN_PARSE, {}, &block};
    EXPECT_EQ(zorMain(&request), ZOR_OK);
    EXPECT_EQ(block.tagKind, 1u);
    RequestBlock invalid{nullptr, 0, {}, nullptr};
    EXPECT_EQ(zorMain(&invalid), ZOR_COMM_FAIL);
    HolSetLogFile(nullptr);

    // Still here: the driver's err went to the host library, not to err(3).
    std::string log = ReadAll(path);
    EXPECT_NE(log.find("  8 ZORLW:Entered ZorMain(), with function 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  8 ZORLW: GAS 151 pass the Parse function.\n"), std::string::npos);
    EXPECT_NE(log.find("  8 ZORLW:Entered ZorMain(), with function -1\n"), std::string::npos);
    EXPECT_NE(log.find("ZORLW:Exited ZorMain() invalid function number"), std::string::npos);
    std::remove(path.c_str());
}

}  // namespace
