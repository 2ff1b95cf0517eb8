#include "gateway/register_map.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "entry/zorlwdv.h"

namespace zorgateway {
namespace {

// A client reads a block in one request only when no register of it is claimed twice
// and the block fits in one read.
TEST(RegisterMap, NoRegisterIsClaimedTwiceAndEachBlockFitsOneRead) {
    std::map<std::pair<Table, bool>, std::set<int>> claimed;
    std::map<std::pair<Table, bool>, std::pair<int, int>> span;
    for (const MapRow& r : RegisterMap()) {
        const auto key = std::pair{r.table, IsGatewayUnit(r.firstUnit)};
        for (int a = r.address; a < r.address + r.count; ++a) {
            EXPECT_TRUE(claimed[key].insert(a).second) << r.name << " at " << a;
        }
        EXPECT_EQ(r.count, r.type == "uint16" || r.type == "bool" ? 1 : 2) << r.name;
        const bool status = r.address >= kStatusBase;
        EXPECT_EQ(status, r.op == nullptr) << r.name;
        if (status) {
            auto& s = span.try_emplace(key, r.address, r.address).first->second;
            s.second = std::max(s.second, r.address + r.count);
            EXPECT_LE(s.second - s.first, 125) << r.name;
        }
    }
}

// Every operation of the table is reachable: each reading as an input register or in
// the holding register of its setting, each setting and the reset writable, and every
// reading's state in the status block.
TEST(RegisterMap, EveryOperationHasItsPlace) {
    std::map<std::string, int> seen;
    for (const MapRow& r : RegisterMap()) {
        if (r.op != nullptr) {
            ++seen[r.op->code];
            EXPECT_EQ(r.writable, !zor::IsRead(*r.op)) << r.name;
            EXPECT_EQ(r.type, r.table == Table::kCoils           ? "bool"
                              : r.op->dataType == ZOR_TYPE_FLOAT ? "float32"
                                                                 : "uint32")
                << r.name;
        }
        if (r.about != nullptr) {
            ++seen[std::string("status ") + r.about->code];
        }
    }
    for (const zor::Operation& op : zor::kOperations) {
        if (zor::IsRead(op)) {
            EXPECT_EQ(seen[std::string("status ") + op.code], 3) << op.code;
        }
        // A read-back is served through its setting's holding register.
        EXPECT_EQ(seen[op.code], zor::SettingOf(op) != nullptr ? 0 : 1) << op.code;
    }
}

}  // namespace
}  // namespace zorgateway
