#include "programs/zorlw/poll_view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "programs/zorlw/terminal.h"

namespace zorlw {
namespace {

using zor::kOperations;
using zor::Operation;

// What a reading of an operation is called in the table: "present feed rate".
std::string OperationLabel(const Operation& op) {
    std::string text = op.dialogText + 5;
    if (text.rfind("Read", 0) == 0) {
        text.erase(0, 4);
    }
    std::string label;
    for (char c : text) {
        if (c != ' ' || (!label.empty() && label.back() != ' ')) {
            label += c;
        }
    }
    return label;
}

// A number's text in at most `width` characters, with fewer digits when it must.
std::string FitNumber(const std::string& text, size_t width) {
    if (text.size() <= width) {
        return text;
    }
    const double v = std::strtod(text.c_str(), nullptr);
    char buf[40];
    for (int digits = static_cast<int>(width); digits > 0; --digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strlen(buf) <= width) {
            return buf;
        }
    }
    return std::string(width, '#');
}

// A stale value is not shown as if it were current.
std::string Shown(const TagStats& t) {
    return t.stale ? "stale" : t.value;
}

std::string AgeText(const TagStats& t, std::chrono::steady_clock::time_point now, int width) {
    if (!t.seen) {
        return "-";
    }
    const double age = std::chrono::duration<double>(now - t.when).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", age);
    if (static_cast<int>(std::strlen(buf)) > width) {
        std::snprintf(buf, sizeof buf, "%.0f", age);
    }
    return static_cast<int>(std::strlen(buf)) > width ? std::string(width, '+') : buf;
}

// One row per tag: value, age, and the counts of each outcome.
void TagRows(const std::vector<TagStats>& stats, std::chrono::steady_clock::time_point now,
             std::vector<std::string>* lines) {
    char line[200];
    std::snprintf(line, sizeof line, "%-3s %-30s %12s %6s %6s %6s %6s", "tag", "reading", "value",
                  "age s", "ok", "refuse", "fail");
    lines->push_back(line);
    for (const TagStats& t : stats) {
        std::snprintf(line, sizeof line, "%-3s %-30.30s %12s %6s %6u %6u %6u", t.tag.c_str(),
                      OperationLabel(*t.op).c_str(), FitNumber(Shown(t), 12).c_str(),
                      AgeText(t, now, 6).c_str(), t.ok, t.refused, t.failed);
        lines->push_back(line);
    }
}

// Too many tags for a row each: one row per operation, one column per feeder.
void FeederGrid(const std::vector<TagStats>& stats, std::chrono::steady_clock::time_point now,
                std::vector<std::string>* lines) {
    bool feeders[4] = {};
    for (const TagStats& t : stats) {
        feeders[t.tag[0] - '1'] = true;
    }
    std::string header = "op reading              ";
    for (int f = 0; f < 4; ++f) {
        if (feeders[f]) {
            char name[32];
            std::snprintf(name, sizeof name, "%14s", ("feeder " + std::to_string(f + 1)).c_str());
            header += name;
        }
    }
    lines->push_back(header);
    unsigned ok = 0, refused = 0, failed = 0;
    for (const Operation& op : kOperations) {
        const TagStats* cells[4] = {};
        bool any = false;
        for (const TagStats& t : stats) {
            if (t.op == &op) {
                cells[t.tag[0] - '1'] = &t;
                any = true;
                ok += t.ok;
                refused += t.refused;
                failed += t.failed;
            }
        }
        if (!any) {
            continue;
        }
        char cell[64];
        std::snprintf(cell, sizeof cell, "%s %-20.20s", op.code, OperationLabel(op).c_str());
        std::string row = cell;
        for (int f = 0; f < 4; ++f) {
            if (!feeders[f]) {
                continue;
            }
            if (cells[f] == nullptr) {
                row += std::string(14, ' ');
                continue;
            }
            const TagStats& t = *cells[f];
            const char mark = t.last == ZOR_OK ? ' ' : t.last == ZOR_REFUSED ? '?' : '!';
            std::snprintf(cell, sizeof cell, " %8s%c%4s", FitNumber(Shown(t), 8).c_str(), mark,
                          AgeText(t, now, 4).c_str());
            row += cell;
        }
        lines->push_back(row);
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "readings: %u ok, %u refused, %u failed; ? last refused, ! last failed; "
                  "age in s",
                  ok, refused, failed);
    lines->push_back(line);
}

}  // namespace

void DrawTable(const std::vector<TagStats>& stats, unsigned sweep, const std::string& title) {
    const auto now = std::chrono::steady_clock::now();
    const size_t rows = static_cast<size_t>(std::max(TerminalRows(), 4));
    const size_t columns = static_cast<size_t>(std::max(TerminalColumns(), 20));
    std::vector<std::string> lines;
    lines.push_back("zorlw poll  " + title + "  sweep " + std::to_string(sweep) +
                    "  (Ctrl-C stops)");
    if (stats.size() + 2 <= rows - 1) {
        TagRows(stats, now, &lines);
    } else {
        FeederGrid(stats, now, &lines);
    }
    if (lines.size() > rows - 1) {
        const size_t hidden = lines.size() - (rows - 2);
        lines.resize(rows - 2);
        lines.push_back("... " + std::to_string(hidden) + " more lines (enlarge the window)");
    }
    for (std::string& line : lines) {
        if (line.size() > columns - 1) {
            line.resize(columns - 1);
        }
    }
    DrawLiveScreen(lines);
}

void PrintJson(const TagStats& t, unsigned sweep, int32_t result) {
    const double age =
        t.seen ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t.when).count()
               : -1.0;
    std::printf(
        "{\"sweep\":%u,\"tag\":\"%s\",\"result\":%d,\"value\":%s,\"age_s\":%.3f,"
        "\"ok\":%u,\"refused\":%u,\"failed\":%u}\n",
        sweep, t.tag.c_str(), result, t.seen && t.finite && !t.stale ? t.value.c_str() : "null",
        age, t.ok, t.refused, t.failed);
    std::fflush(stdout);
}

}  // namespace zorlw
