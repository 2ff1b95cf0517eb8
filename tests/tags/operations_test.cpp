// The operations table's own facts: one machine name per operation, and every lookup by
// text finding the entry the code finds.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "tags/address.h"
#include "tags/operation_text.h"

namespace {

using zor::kOperations;
using zor::Operation;

// Registers and topics are built from the names: each reading and each setting is one.
TEST(Operations, MachineNamesAreSnakeCaseUniquePerDirectionAndSharedByAReadBack) {
    // regex_match must cover the whole name, so "reset_total" passes while "Reset", "reset_" and
    // "reset__total" fail.
    const std::regex snake("[a-z][a-z0-9]*(_[a-z0-9]+)*");
    std::set<std::string> read, written;
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.code);
        EXPECT_TRUE(std::regex_match(op.name, snake)) << op.name;
        // insert reports false for a name already in the set. With one set per direction, a
        // setting and its read-back may share a name, but two readings or two settings may not.
        EXPECT_TRUE((zor::IsRead(op) ? read : written).insert(op.name).second) << op.name;
        EXPECT_GT(std::strlen(op.label), 0u);
        EXPECT_LE(std::strlen(op.shortLabel), 14u);
        // Null for an operation without a read-back. Where there is one, the pair must agree on
        // name and type, and SettingOf must lead back to this very entry, not to an equal copy.
        if (const Operation* back = zor::ReadBackOf(op)) {
            EXPECT_FALSE(zor::IsRead(op));
            EXPECT_TRUE(zor::IsRead(*back));
            EXPECT_STREQ(back->name, op.name);
            EXPECT_EQ(back->dataType, op.dataType);
            EXPECT_EQ(zor::SettingOf(*back), &op);
        }
    }
    EXPECT_STREQ(zor::FindOperation("01")->name, "feed_rate_setpoint");
    EXPECT_STREQ(zor::FindOperation("81")->name, "feed_rate_setpoint");
    EXPECT_STREQ(zor::FindOperation("07")->name, "reset_total");
    // The two kinds without a partner: the reset is written but has nothing to read back, and 51
    // is a reading that no setting feeds.
    EXPECT_EQ(zor::ReadBackOf(*zor::FindOperation("07")), nullptr);
    EXPECT_EQ(zor::SettingOf(*zor::FindOperation("51")), nullptr);
}

TEST(Operations, LookupsByTextFindTheEntryOfTheCode) {
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.code);
        EXPECT_EQ(zor::FindOperation(op.code[0], op.code[1]), &op);
        EXPECT_EQ(zor::FindOperation(std::string(op.code)), &op);
        // The name alone is not enough, since 01 and 81 are both feed_rate_setpoint; the direction
        // picks one.
        EXPECT_EQ(zor::FindOperationByName(op.name, zor::IsRead(op)), &op);
        for (const char* feeder : zor::kFeederTexts.text) {
            // A tag is the feeder's digit followed by the two-digit code: feeder 1 and code 51
            // give "151".
            const std::string tag = feeder + std::string(op.code);
            EXPECT_EQ(zor::OperationOfTag(tag), &op);
            EXPECT_EQ(zor::FeederOfTag(tag), feeder[0] - '0');
            EXPECT_TRUE(zor::ValidateAddress(tag.c_str()));
        }
    }
    struct Miss {
        const char* tag;
        bool op;  // the code part names an operation
    };
    // The first two have a known code but a feeder outside 1 to 4, so the operation is found and
    // yet the address is refused. "108" has a good feeder and an unknown code, and the others have
    // the wrong length.
    for (const Miss& m : {Miss{"551", true}, Miss{"051", true}, Miss{"108", false},
                          Miss{"15", false}, Miss{"1511", false}, Miss{"", false}}) {
        SCOPED_TRACE(m.tag);
        EXPECT_EQ(zor::OperationOfTag(m.tag) != nullptr, m.op);
        EXPECT_FALSE(zor::ValidateAddress(m.tag));
    }
    // 0 means no valid feeder, as the feeders count from 1.
    EXPECT_EQ(zor::FeederOfTag("551"), 0);
    EXPECT_EQ(zor::FindOperation("5"), nullptr);
    EXPECT_EQ(zor::FindOperationByName("present_feed_rate", false), nullptr);
}

TEST(Operations, CodeRangesAreRunsOfTheTable) {
    // 7, 9 and 6 codes make 22, which over four feeders gives the 88 tags the soak polls.
    EXPECT_EQ(zor::CodeRanges([](const Operation&) { return true; }), "01-07, 51-59, 81-86");
    EXPECT_EQ(zor::CodeRanges(zor::IsRead), "51-59, 81-86");
    EXPECT_EQ(zor::CodeRanges([](const Operation& op) { return op.readBack != nullptr; }), "01-06");
    // Neighbouring codes join into one run, as 06 and 07 do, while a code on its own, such as 55,
    // is printed without a dash.
    EXPECT_EQ(
        zor::CodeRanges([](const Operation& op) { return op.dataType == ZOR_TYPE_UNSIGNED16; }),
        "06-07, 55, 86");
    EXPECT_EQ(zor::FeederRange(), "1 to 4");
}

TEST(Operations, TypeNamesReadBackAsTheirType) {
    for (const uint32_t type : {uint32_t{ZOR_TYPE_FLOAT}, uint32_t{ZOR_TYPE_UNSIGNED16}}) {
        EXPECT_EQ(zor::DataTypeOfName(zor::DataTypeName(type)), type);
    }
    EXPECT_EQ(zor::DataTypeOfName("unsigned16"), uint32_t{ZOR_TYPE_UNSIGNED16});
    // An unknown name gives 0 and an unknown type gives "?", so neither lookup fails outright.
    EXPECT_EQ(zor::DataTypeOfName("double"), 0u);
    EXPECT_STREQ(zor::DataTypeName(7), "?");
}

}  // namespace
