/*
 * Checks ZorMain's dispatch by function number as the host sees it: the code returned and the
 * exact messages logged on the way. The recording host keeps the log calls, so a test clears them,
 * calls ZorMain with a request block and reads them back in order. A number without a function
 * gives an entry and an exit trace message, while a valid one gives the entry message and then
 * whatever its slot logs and returns.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "entry/functions.h"
#include "entry/slots.h"
#include "entry/zorlwdv.h"
#include "tests/support/recording_host.h"

namespace {

using zortest::LogFormats;
using zortest::Logs;

constexpr const char* kEntered = "ZORLW:Entered ZorMain(), with function %d";

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override { zortest::ResetHost(); }
};

struct BadNumber {
    uint32_t function;
    const char* shown;  // the entry message's argument
    const char* exitMessage;
};

// What the traces' readers call each number is what the table dispatches.
TEST(DispatchTable, TheNameTableNamesExactlyTheSlots) {
    for (uint32_t n = 0; n < zor::ZorFunc.size(); ++n) {
        EXPECT_EQ(zor::ZorFunc[n] == nullptr, zor::FunctionName(n) == nullptr) << n;
    }
    // The first number past the table must give null too.
    EXPECT_EQ(zor::FunctionName(static_cast<uint32_t>(zor::ZorFunc.size())), nullptr);
}

TEST_F(Dispatch, NumbersWithoutAFunctionAnswer2WithTwoMessages) {
    // The entry message shows the number less one, as signed: 0 gives -1 and 0xFFFFFFFF gives -2.
    // Numbers 8, 9 and 17 lie inside the table on null slots, hence their other exit message.
    const BadNumber cases[] = {
        {0, "-1", "ZORLW:Exited ZorMain() invalid function number"},
        {18, "17", "ZORLW:Exited ZorMain() invalid function number"},
        {0xFFFFFFFFu, "-2", "ZORLW:Exited ZorMain() invalid function number"},
        {8, "7", "ZORLW:Exited ZorMain() pointer in ZorFunc[] is NULL"},
        {9, "8", "ZORLW:Exited ZorMain() pointer in ZorFunc[] is NULL"},
        {17, "16", "ZORLW:Exited ZorMain() pointer in ZorFunc[] is NULL"},
    };
    for (const BadNumber& c : cases) {
        SCOPED_TRACE(c.function);
        // SetUp runs once for the whole loop, so each case drops the messages of the one before.
        zortest::ClearLogs();
        // instance and params are never looked at for these numbers.
        RequestBlock request{nullptr, c.function, {}, nullptr};
        EXPECT_EQ(ZorMain(&request), ZOR_COMM_FAIL);
        auto logs = Logs();
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_EQ(logs[0].level, ZOR_LOG_TRACE);
        EXPECT_EQ(logs[0].format, kEntered);
        ASSERT_EQ(logs[0].args.size(), 1u);
        EXPECT_EQ(logs[0].args[0], c.shown);
        EXPECT_EQ(logs[1].level, ZOR_LOG_TRACE);
        EXPECT_EQ(logs[1].format, c.exitMessage);
        EXPECT_TRUE(logs[1].args.empty());
    }
}

TEST_F(Dispatch, ValidNumberLogsOnceThenPassesTheSlotResultThrough) {
    ParseBlock block{};
    block.address = "101";
    block.dataType = ZOR_TYPE_FLOAT;
    RequestBlock request{nullptr, ZOR_FN_PARSE, {}, &block};
    // The host's bytes at 0x08..0x0F must change nothing.
    std::memset(request.hostReserved, 0xA5, sizeof request.hostReserved);
    EXPECT_EQ(ZorMain(&request), ZOR_OK);
    auto logs = Logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].format, kEntered);
    EXPECT_EQ(logs[0].args[0], "2");
    EXPECT_EQ(logs[1].format, "ZORLW: GAS %s pass the Parse function.");

    zortest::ClearLogs();
    // The request still points at this block, so the second call sees the new address.
    block.address = "999";
    EXPECT_EQ(ZorMain(&request), ZOR_REFUSED);  // Parse's 1 reaches the host unchanged
    EXPECT_EQ(LogFormats(),
              (std::vector<std::string>{kEntered, "ZORLW: Parse failed. Invalid GAS : %s."}));
}

}  // namespace
