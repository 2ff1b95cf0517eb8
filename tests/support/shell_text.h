// Small text helpers for tests that drive programs through a shell (tmux and the like).
#ifndef ZOR_TESTS_SHELL_TEXT_H
#define ZOR_TESTS_SHELL_TEXT_H

#include <sstream>
#include <string>
#include <vector>

namespace zortest {

// s as one single-quoted shell word.
inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace zortest

#endif
