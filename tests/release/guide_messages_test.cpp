// The integrator's guide catalogues every message the driver logs, with its level, and
// no other: its rows are held to the driver's message table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "entry/messages.h"

namespace {

// The catalogue's rows, "| `ZORLW...` | 8 (trace) | ...": the level by message text.
std::map<std::string, std::string> MessageRows() {
    std::ifstream guide(ZOR_GUIDE);
    std::map<std::string, std::string> rows;
    std::string line;
    while (std::getline(guide, line)) {
        if (line.compare(0, 8, "| `ZORLW") != 0) {
            continue;
        }
        const size_t end = line.find("` | ", 3);
        if (end == std::string::npos) {
            rows[line.substr(3)] = "(no level)";
            continue;
        }
        const size_t level = end + 4;
        rows[line.substr(3, end - 3)] = line.substr(level, line.find(" |", level) - level);
    }
    return rows;
}

std::string LevelColumn(int32_t level) {
    return level == ZOR_LOG_TRACE ? "8 (trace)" : level == ZOR_LOG_EVENT ? "32 (event)" : "?";
}

TEST(GuideMessages, TheCatalogueListsEveryMessageWithItsLevelAndNoOther) {
    std::map<std::string, std::string> rows = MessageRows();
    ASSERT_FALSE(rows.empty()) << "no catalogue rows found in " << ZOR_GUIDE;
    for (const zor::Message& m : zor::kMessages) {
        const auto row = rows.find(m.format);
        if (row == rows.end()) {
            ADD_FAILURE() << "the guide has no row  | `" << m.format << "` | "
                          << LevelColumn(m.level) << " | when | what to do |";
            continue;
        }
        EXPECT_EQ(row->second, LevelColumn(m.level)) << m.format;
        rows.erase(row);
    }
    for (const auto& [text, level] : rows) {
        ADD_FAILURE() << "the guide lists a message the driver does not log: " << text;
    }
}

}  // namespace
