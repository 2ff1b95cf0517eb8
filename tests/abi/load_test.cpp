// Loads the built driver the way a host does and drives it only through ZorMain.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "driverhost/driver.h"
#include "entry/zorlwdv.h"
#include "holnet/holnet_config.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Load, MessagesReachTheHostLibraryAndTheProcessLivesOn) {
    std::string path = "zorlw_load_test.log";
    std::remove(path.c_str());
    ASSERT_EQ(HolSetLogFile(path.c_str()), 0);
    HolSetLogLevel(8);

    // The driver sits beside this program in the build tree.
    zordriverhost::Driver driver;
    std::string error;
    ASSERT_TRUE(driver.Load("", &error)) << error;

    ParseBlock block{};
    EXPECT_EQ(driver.Parse("151", ZOR_TYPE_FLOAT, &block), ZOR_OK);
    EXPECT_EQ(block.tagKind, 1u);
    EXPECT_EQ(driver.Call(0, nullptr, nullptr), ZOR_COMM_FAIL);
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
