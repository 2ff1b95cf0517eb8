/*
 * Checks which tag addresses and data types the parser takes, what it writes into the caller's
 * block and what it logs. Most cases go through RunParse, which empties the log, hands the parser
 * a block full of marker values and returns the result, the block and the log entries together. A
 * marker that survives shows a field the parser left alone, so refusals can be checked as closely
 * as successes. Address validation is also called directly, for a sweep over candidate texts and
 * for reads past the terminator.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "entry/slots.h"
#include "tags/address.h"
#include "tests/support/recording_host.h"

namespace {

// Marker for the output fields that a refused parse must leave alone. It differs from every kind,
// operation and width expected in these tests.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// Snapshot of one parse. The block is a copy, but its address member still points at the caller's
// text, which must outlive its use.
struct Outcome {
    zor::HostResult result;
    ParseBlock block;
    std::vector<zortest::LogEntry> logs;
};

Outcome RunParse(const char* address, uint32_t dataType) {
    zortest::ClearLogs();
    ParseBlock block;
    // The fill leaves zeroField and minusOneField at neither 0 nor -1, so finding those values
    // later proves that the parser wrote them, on refusal as well as on success.
    std::memset(&block, 0x5A, sizeof block);
    block.address = address;
    block.dataType = dataType;
    block.tagKind = kUntouched;
    // The operation field is signed, so the marker is stored as -559038737; the refusal test casts
    // it back to unsigned before comparing.
    block.operation = static_cast<int32_t>(kUntouched);
    block.bitWidth = kUntouched;
    RequestBlock request{nullptr, ZOR_FN_PARSE, {}, &block};
    zor::HostResult result = zor::Parse(&request);
    return {result, block, zortest::Logs()};
}

class ParseTest : public ::testing::Test {
  protected:
    void SetUp() override { zortest::ResetHost(); }
};

struct Accepted {
    const char* address;
    uint32_t dataType;
    uint32_t kind;
    int32_t operation;
    uint32_t width;
};

TEST_F(ParseTest, AcceptedTagsHandBackKindOperationAndWidth) {
    // The first digit does not affect the outcome: "186" and "386" both give operation 86. Leading
    // zeros drop out of the number, so "406" gives 6. Type 3 goes with 32 bits and type 0 with 16.
    const Accepted cases[] = {
        {"101", 3, 2, 1, 32},  {"406", 0, 3, 6, 16},  {"207", 0, 4, 7, 16},  {"155", 0, 1, 55, 16},
        {"386", 0, 1, 86, 16}, {"151", 3, 1, 51, 32}, {"481", 3, 1, 81, 32}, {"305", 3, 2, 5, 32},
        {"259", 3, 1, 59, 32}, {"186", 0, 1, 86, 16}, {"107", 0, 4, 7, 16},  {"401", 3, 2, 1, 32},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.address);
        Outcome o = RunParse(c.address, c.dataType);
        EXPECT_EQ(o.result, zor::HostResult::kOk);
        EXPECT_EQ(o.block.tagKind, c.kind);
        EXPECT_EQ(o.block.operation, c.operation);
        EXPECT_EQ(o.block.bitWidth, c.width);
        EXPECT_EQ(o.block.zeroField, 0u);
        EXPECT_EQ(o.block.minusOneField, -1);
        // Asserted rather than expected, because the next lines index the first entry.
        ASSERT_EQ(o.logs.size(), 1u);
        EXPECT_EQ(o.logs[0].level, ZOR_LOG_TRACE);
        EXPECT_EQ(o.logs[0].format, "ZORLW: GAS %s pass the Parse function.");
        EXPECT_EQ(o.logs[0].args, std::vector<std::string>{c.address});
    }
}

TEST_F(ParseTest, ExactlyThe88AddressesOfTheOperationTableAreValid) {
    std::set<std::string> expected;
    for (char feeder = '1'; feeder <= '4'; ++feeder) {
        for (const zor::Operation& op : zor::kOperations) {
            expected.insert(std::string(1, feeder) + op.code);
        }
    }
    // Four feeders times 22 codes. A code listed twice in the table would collapse in the set and
    // make the count fall short.
    ASSERT_EQ(expected.size(), 88u);
    std::set<std::string> valid;
    char text[4] = {};
    for (int a = 0; a < 256; ++a) {
        for (int b = '0'; b <= '9'; ++b) {
            for (int c = '0'; c <= '9'; ++c) {
                // The first character runs through every byte value, including those that are
                // negative where char is signed. Zero would end the text at once, so '1' takes its
                // place; the repeats this causes vanish in the set.
                text[0] = static_cast<char>(a ? a : '1');
                text[1] = static_cast<char>(b);
                text[2] = static_cast<char>(c);
                if (zor::ValidateAddress(text)) {
                    valid.insert(text);
                }
            }
        }
    }
    EXPECT_EQ(valid, expected);
    // Every operation's data type rule matches its table row, whatever the feeder.
    for (const zor::Operation& op : zor::kOperations) {
        std::string address = std::string("2") + op.code;
        Outcome ok = RunParse(address.c_str(), op.dataType);
        EXPECT_EQ(ok.result, zor::HostResult::kOk) << address;
        EXPECT_EQ(ok.block.tagKind, op.tagKind) << address;
        // Picks the other of the two accepted types: a row that wants 0 is tried with 3, and any
        // other row with 0.
        Outcome wrong = RunParse(address.c_str(), op.dataType == 0 ? 3 : 0);
        EXPECT_EQ(wrong.result, zor::HostResult::kRefused) << address;
    }
}

TEST_F(ParseTest, InvalidAddressesAreRefusedWithTheAddressAsGiven) {
    // Covers codes outside the table, feeders 0 and 5, wrong lengths and non-digits. "+51" and "
    // 101" are texts a lenient number conversion would take. The digits after \x81 are escaped
    // too, since a hex escape would otherwise swallow them.
    const char* cases[] = {"108",
                           "109",
                           "187",
                           "188",
                           "189",
                           "100",
                           "150",
                           "180",
                           "121",
                           "161",
                           "001",
                           "501",
                           "",
                           "10",
                           "1011",
                           "101 ",
                           " 101",
                           "1a1",
                           "\x81\x35\x31",
                           "+51",
                           "1 1",
                           "a very long text that is nothing like an address"};
    for (const char* address : cases) {
        SCOPED_TRACE(address);
        // Types 0 and 3 each suit some operation and 7 suits none, yet the outcome must be the
        // same: the address is judged before the type.
        for (uint32_t type : {0u, 3u, 7u}) {
            Outcome o = RunParse(address, type);
            EXPECT_EQ(o.result, zor::HostResult::kRefused);
            EXPECT_EQ(o.block.minusOneField, -1);
            EXPECT_EQ(o.block.zeroField, 0u);
            EXPECT_EQ(o.block.tagKind, kUntouched);
            EXPECT_EQ(static_cast<uint32_t>(o.block.operation), kUntouched);
            EXPECT_EQ(o.block.bitWidth, kUntouched);
            ASSERT_EQ(o.logs.size(), 1u);  // no data type message after a bad address
            EXPECT_EQ(o.logs[0].level, ZOR_LOG_EVENT);
            EXPECT_EQ(o.logs[0].format, "ZORLW: Parse failed. Invalid GAS : %s.");
            EXPECT_EQ(o.logs[0].args, std::vector<std::string>{address});
        }
    }
}

TEST_F(ParseTest, ValidationReadsNothingPastTheTerminator) {
    // A guard byte that would make the text valid if it were read.
    const char text[5] = {'1', '0', '\0', '1', '\0'};
    EXPECT_FALSE(zor::ValidateAddress(text));
    // The reverse case: a character after the terminator must not make a valid address count as
    // too long.
    const char four[5] = {'1', '0', '1', '\0', 'X'};
    EXPECT_TRUE(zor::ValidateAddress(four));
}

struct WrongType {
    const char* address;
    uint32_t dataType;
    const char* message;
};

TEST_F(ParseTest, DataTypeMustFitTheOperation) {
    const char* u16 = "ZORLW: Parse failed. Tag %s, type should be 'Unsigned16'";
    const char* flt = "ZORLW: Parse failed. Tag %s, type should be 'Float'";
    // The expected message follows from the address, not from the type given: "151" asks for
    // 'Float' whether it gets 0, 1 or 2.
    const WrongType cases[] = {
        {"307", 3, u16}, {"406", 3, u16}, {"155", 1, u16}, {"386", 0xFFFFFFFF, u16},
        {"151", 0, flt}, {"151", 1, flt}, {"151", 2, flt}, {"101", 4, flt},
    };
    for (const WrongType& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " type " + std::to_string(c.dataType));
        Outcome o = RunParse(c.address, c.dataType);
        EXPECT_EQ(o.result, zor::HostResult::kRefused);
        EXPECT_EQ(o.block.minusOneField, -1);
        EXPECT_EQ(o.block.zeroField, 0u);
        EXPECT_EQ(o.block.tagKind, kUntouched);
        EXPECT_EQ(o.block.bitWidth, kUntouched);
        ASSERT_EQ(o.logs.size(), 1u);
        EXPECT_EQ(o.logs[0].level, ZOR_LOG_EVENT);
        EXPECT_EQ(o.logs[0].format, c.message);
        EXPECT_EQ(o.logs[0].args, std::vector<std::string>{c.address});
    }
}

TEST_F(ParseTest, BlockParseRefusesEveryTag) {
    ParseBlock block;
    // Unlike Parse, BlockParse must not write even zeroField or minusOneField, so the whole block
    // is compared byte for byte with a copy. The address is set because the log message quotes it.
    std::memset(&block, 0x77, sizeof block);
    block.address = "101";
    ParseBlock before = block;
    RequestBlock request{nullptr, ZOR_FN_BLOCK_PARSE, {}, &block};
    EXPECT_EQ(zor::BlockParse(&request), zor::HostResult::kRefused);
    EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
    auto logs = zortest::Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, ZOR_LOG_EVENT);
    EXPECT_EQ(logs[0].format, "ZORLW :Block Parse failed Tag '%s', No block Support");
    EXPECT_EQ(logs[0].args, std::vector<std::string>{"101"});
}

}  // namespace
