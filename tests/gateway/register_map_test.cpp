#include "gateway/register_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "entry/zorlwdv.h"
#include "outcomes/failure_kind.h"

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

// The guide's section on the gateway, line by line.
std::vector<std::string> GuideSection() {
    std::ifstream guide(ZOR_GUIDE);
    std::vector<std::string> lines;
    bool in = false;
    for (std::string line; std::getline(guide, line);) {
        if (line.compare(0, 3, "## ") == 0) {
            in = line == "## Modbus TCP: `zorlw gateway`";
        }
        if (in) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The guide's register tables hold every row of the map, as the server answers it.
TEST(RegisterMap, TheGuidesTablesSayWhatTheMapSays) {
    std::set<std::string> guide, map;
    for (const std::string& line : GuideSection()) {
        std::vector<std::string> cells;
        std::stringstream in(line);
        for (std::string cell; std::getline(in, cell, '|');) {
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        // "", table, units, address, reference, registers, name, type, access, meaning
        if (cells.size() == 10 &&
            (cells[1] == "input" || cells[1] == "holding" || cells[1] == "coil")) {
            cells.pop_back();
            std::string row;
            for (size_t i = 1; i < cells.size(); ++i) {
                row += cells[i] + "|";
            }
            EXPECT_TRUE(guide.insert(row).second) << "twice in the guide: " << line;
        }
    }
    for (const MapRow& r : RegisterMap()) {
        const int base = r.table == Table::kInputRegisters     ? 30001
                         : r.table == Table::kHoldingRegisters ? 40001
                                                               : 1;
        char reference[16];
        std::snprintf(reference, sizeof reference, "%05d", base + r.address);
        map.insert(std::string(TableName(r.table)) + "|" +
                   (IsGatewayUnit(r.firstUnit) ? "0, 255" : "1-4") + "|" +
                   std::to_string(r.address) + "|" + reference + "|" + std::to_string(r.count) +
                   "|`" + r.name + "`|" + r.type + "|" + (r.writable ? "write" : "read") + "|");
    }
    for (const std::string& row : map) {
        EXPECT_TRUE(guide.count(row)) << "not in the guide: " << row;
    }
    for (const std::string& row : guide) {
        EXPECT_TRUE(map.count(row)) << "in the guide, not in the map: " << row;
    }
}

// The failure kinds' numbers as the guide gives them beside their names.
TEST(RegisterMap, TheGuideNamesEachFailureKindsNumber) {
    std::string text;
    for (const std::string& line : GuideSection()) {
        text += line + " ";
    }
    for (int n = 0; n < zorhealth::kFailureKinds; ++n) {
        const std::string pair = std::to_string(n) + " `" +
                                 zorhealth::FailureName(static_cast<zorhealth::FailureKind>(n)) +
                                 "`";
        EXPECT_NE(text.find(pair), std::string::npos) << pair;
    }
}

}  // namespace
}  // namespace zorgateway
