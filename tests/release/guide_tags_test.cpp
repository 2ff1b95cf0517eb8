// The integrator's guide lists all 88 tag addresses; its table must say what the
// driver's own operations table says, so that the two cannot drift apart.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "entry/zorlwdv.h"
#include "tags/address.h"

namespace {

// The tag table of the guide's section "The tags": its rows by operation code.
std::map<std::string, std::string> TagRows() {
    std::ifstream guide(ZOR_GUIDE);
    std::map<std::string, std::string> rows;
    std::string line;
    bool inSection = false;
    while (std::getline(guide, line)) {
        if (line.compare(0, 3, "## ") == 0) {
            inSection = line == "## The tags";
        }
        // | 51 | 151, 251, 351, 451 | ...
        if (inSection && line.size() > 7 && line.compare(0, 2, "| ") == 0 &&
            line.compare(4, 3, " | ") == 0 && std::isdigit(static_cast<unsigned char>(line[2])) &&
            std::isdigit(static_cast<unsigned char>(line[3]))) {
            rows[line.substr(2, 2)] = line;
        }
    }
    return rows;
}

std::string Direction(uint32_t tagKind) {
    switch (tagKind) {
        case ZOR_KIND_READ_ONLY:
            return "read";
        case ZOR_KIND_COMMAND:
            return "command";
        default:
            return "write";
    }
}

TEST(GuideTagsTest, TheTableSaysWhatTheOperationsTableSays) {
    const std::map<std::string, std::string> rows = TagRows();
    EXPECT_EQ(rows.size(), zor::kOperations.size()) << "rows in the guide's tag table";
    for (const zor::Operation& op : zor::kOperations) {
        SCOPED_TRACE(op.code);
        const auto row = rows.find(op.code);
        ASSERT_NE(row, rows.end()) << "no row for code " << op.code << " in " << ZOR_GUIDE;
        // Cells: code, addresses, operation, data type, direction, ...
        std::vector<std::string> cells;
        std::stringstream in(row->second.substr(1));
        std::string cell;
        while (std::getline(in, cell, '|')) {
            cells.push_back(cell.substr(1, cell.size() - 2));
        }
        ASSERT_GE(cells.size(), 5u) << row->second;
        const std::string c = op.code;
        EXPECT_EQ(cells[1], "1" + c + ", 2" + c + ", 3" + c + ", 4" + c);
        EXPECT_EQ(cells[2], std::string(op.dialogText).substr(5));  // after "51 - "
        EXPECT_EQ(cells[3], op.dataType == ZOR_TYPE_FLOAT ? "Float" : "Unsigned16");
        EXPECT_EQ(cells[4], Direction(op.tagKind));
    }
}

}  // namespace
