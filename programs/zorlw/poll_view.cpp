#include "programs/zorlw/poll_view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/time_stamp.h"
#include "programs/zorlw/terminal.h"
#include "tags/address.h"

namespace zorlw {
namespace {

using zor::kOperations;
using zor::Operation;

// The operation's label in at most `width` characters: the full one when it fits, else
// its short name, cut only when even that does not fit, and then after a whole word
// where one fits ("avg feed", not "avg feed rat").
std::string FitLabel(const Operation& op, size_t width) {
    const std::string label = op.label;
    const std::string name = label.size() <= width ? label : std::string(op.shortLabel);
    if (name.size() <= width) {
        return name;
    }
    const size_t blank = name.rfind(' ', width);
    return name.substr(0, blank != std::string::npos && blank > 0 ? blank : width);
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

// The p95 of a tag's answers, in ms, in at most `width` characters; "-" before any answer.
std::string P95Text(const zorhealth::LineHealth& health, const std::string& tag, size_t width) {
    const zorhealth::TagHealth* t = health.Find(tag);
    const zorhealth::ResponseTimes times = t ? t->times.Compute() : zorhealth::ResponseTimes{};
    if (times.count == 0) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", times.p95);
    return std::strlen(buf) <= width ? buf : "+";
}

// A letter for the kind of a tag's last reading when it failed, for the narrow grid.
char KindMark(zorhealth::FailureKind kind) {
    static const char kMarks[zorhealth::kFailureKinds + 1] = " NBICR#OXPE?";
    const auto i = static_cast<size_t>(kind);
    return i < zorhealth::kFailureKinds ? kMarks[i] : '?';
}

// Prose in lines of at most `width` characters, broken between words; the lines after the
// first indented by two, so that they read as one.
void AddWrapped(const std::string& text, size_t width, std::vector<std::string>* lines) {
    std::string line;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines->push_back(line);
            line = "  " + word;
        } else {
            line += (line.empty() ? "" : " ") + word;
        }
        at = end + 1;
    }
    if (!line.empty()) {
        lines->push_back(line);
    }
}

// One row per tag: value, age, p95 answer time, the last failure's kind, and counts.
// The reading's name takes what the other columns leave of the width.
void TagRows(const std::vector<TagStats>& stats, const zorhealth::LineHealth& health,
             std::chrono::steady_clock::time_point now, size_t columns,
             std::vector<std::string>* lines) {
    constexpr size_t kOtherColumns = 69;  // the widths and blanks of the format below
    constexpr size_t kLongestName = 24;
    const int nameWidth = static_cast<int>(
        std::clamp<size_t>(columns > kOtherColumns ? columns - kOtherColumns : 0, 4, kLongestName));
    char line[240];
    std::snprintf(line, sizeof line, "%-3s %-*.*s %12s %6s %6s %-16s %6s %6s %6s", "tag", nameWidth,
                  nameWidth, "reading", "value", "age s", "p95 ms", "last failure", "ok", "retry",
                  "fail");
    lines->push_back(line);
    for (const TagStats& t : stats) {
        const zorhealth::TagHealth* h = health.Find(t.tag);
        const bool failedOnce = h && h->counts.Failed() > 0;
        std::snprintf(
            line, sizeof line, "%-3s %-*s %12s %6s %6s %-16.16s %6u %6llu %6u", t.tag.c_str(),
            nameWidth, FitLabel(*t.op, static_cast<size_t>(nameWidth)).c_str(),
            FitNumber(Shown(t), 12).c_str(), AgeText(t, now, 6).c_str(),
            P95Text(health, t.tag, 6).c_str(),
            failedOnce ? zorhealth::FailureText(h->lastFailure) : "-", t.ok,
            static_cast<unsigned long long>(h ? h->counts.retried : 0), t.refused + t.failed);
        lines->push_back(line);
    }
}

// Too many tags for a row each: one row per operation, one column per feeder, each cell
// the value, the kind of the last reading when it failed, the age and the p95.
void FeederGrid(const std::vector<TagStats>& stats, const zorhealth::LineHealth& health,
                std::chrono::steady_clock::time_point now, size_t columns,
                std::vector<std::string>* lines) {
    bool feeders[zor::kFeederCount] = {};
    size_t feederCount = 0;
    for (const TagStats& t : stats) {
        const int f = zor::FeederOfTag(t.tag) - 1;
        feederCount += feeders[f] ? 0 : 1;
        feeders[f] = true;
    }
    // The labels take what the feeder columns leave, up to the longest label.
    size_t longest = 0;
    for (const TagStats& t : stats) {
        longest = std::max(longest, std::strlen(t.op->label));
    }
    // A cell is a blank, the value (8), the failure's letter, the age and the p95 (4 each);
    // where that leaves the labels too little, the age and the p95 take 3 each (up to 999).
    constexpr size_t kRoomyLabel = 12;
    int timeWidth = 4;
    size_t cellWidth = 18;
    if (columns < 3 + cellWidth * feederCount + kRoomyLabel) {
        timeWidth = 3;
        cellWidth = 16;
    }
    const size_t cellsWidth = 3 + cellWidth * feederCount;
    const size_t labelWidth =
        std::max<size_t>(std::min(longest, columns > cellsWidth ? columns - cellsWidth : 0), 4);
    // The header's word as narrow as the labels, so that the feeder columns stay whole.
    char head[64];
    std::snprintf(head, sizeof head, "op %-*.*s", static_cast<int>(labelWidth),
                  static_cast<int>(labelWidth), "reading");
    std::string header = head;
    for (int f = 0; f < zor::kFeederCount; ++f) {
        if (feeders[f]) {
            char name[32];
            std::snprintf(name, sizeof name, "%*s", static_cast<int>(cellWidth),
                          ("feeder " + std::to_string(f + 1)).c_str());
            header += name;
        }
    }
    lines->push_back(header);
    for (const Operation& op : kOperations) {
        const TagStats* cells[zor::kFeederCount] = {};
        bool any = false;
        for (const TagStats& t : stats) {
            if (t.op == &op) {
                cells[zor::FeederOfTag(t.tag) - 1] = &t;
                any = true;
            }
        }
        if (!any) {
            continue;
        }
        char cell[64];
        std::snprintf(cell, sizeof cell, "%s %-*s", op.code, static_cast<int>(labelWidth),
                      FitLabel(op, labelWidth).c_str());
        std::string row = cell;
        for (int f = 0; f < zor::kFeederCount; ++f) {
            if (!feeders[f]) {
                continue;
            }
            if (cells[f] == nullptr) {
                row += std::string(cellWidth, ' ');
                continue;
            }
            const TagStats& t = *cells[f];
            std::snprintf(cell, sizeof cell, " %8s%c%*s%*s", FitNumber(Shown(t), 8).c_str(),
                          KindMark(t.lastKind), timeWidth, AgeText(t, now, timeWidth).c_str(),
                          timeWidth,
                          P95Text(health, t.tag, static_cast<size_t>(timeWidth)).c_str());
            row += cell;
        }
        lines->push_back(row);
    }
    AddWrapped(
        "cell: value, last reading's failure (N no reply, B bad first byte, I incomplete, C "
        "checksum, R refused, # not a number, O out of range, P port not open, E port error), "
        "age s, p95 ms",
        columns, lines);
}

// The totals under either view.
void Footer(const zorhealth::LineHealth& health, int timeoutMs, std::vector<std::string>* lines) {
    const zorhealth::Counts& c = health.overall();
    const std::string kinds = zorhealth::FailureCountsText(c);
    lines->push_back("readings " + std::to_string(c.readings) + ": " + std::to_string(c.ok) +
                     " ok, " + std::to_string(c.retried) + " retried, " +
                     std::to_string(c.Failed()) + " failed" +
                     (kinds.empty() ? "" : " (" + kinds + ")"));
    const zorhealth::ResponseTimes t = health.times().Compute();
    std::string times = "answer ms min/median/p95/max ";
    times += t.count == 0 ? "-"
                          : zorhealth::MsText(t.min) + "/" + zorhealth::MsText(t.median) + "/" +
                                zorhealth::MsText(t.p95) + "/" + zorhealth::MsText(t.max);
    const zorhealth::TimeoutAdvice advice = zorhealth::AdviseTimeout(health, timeoutMs);
    if (advice.lost > 0) {
        times += "; lost " + std::to_string(advice.lost) + " of " +
                 std::to_string(advice.requests) + " requests";
    }
    times += "; read timeout " + std::to_string(timeoutMs) + " ms" +
             (advice.warn ? ": raise it above " + std::to_string(advice.suggestedMs) + " ms" : "");
    lines->push_back(times);
}

}  // namespace

void DrawTable(const std::vector<TagStats>& stats, const zorhealth::LineHealth& health,
               int timeoutMs, unsigned sweep, const std::string& title) {
    const auto now = std::chrono::steady_clock::now();
    const size_t rows = static_cast<size_t>(std::max(TerminalRows(), 4));
    const size_t columns = static_cast<size_t>(std::max(TerminalColumns(), 20));
    std::vector<std::string> lines;
    // The time last, so that a narrow terminal cuts it rather than how to stop.
    lines.push_back("zorlw poll  " + title + "  sweep " + std::to_string(sweep) +
                    "  (Ctrl-C stops)  " + zorhealth::HumanTime(zorhealth::NowUnixMicros()));
    // The title, the header, a row per tag and the two lines of totals.
    if (stats.size() + 4 <= rows - 1) {
        TagRows(stats, health, now, columns - 1, &lines);
    } else {
        FeederGrid(stats, health, now, columns - 1, &lines);
    }
    // The totals are prose: broken between words rather than cut at the edge.
    std::vector<std::string> footer;
    Footer(health, timeoutMs, &footer);
    for (const std::string& line : footer) {
        AddWrapped(line, columns - 1, &lines);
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

}  // namespace zorlw
