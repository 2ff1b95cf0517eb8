// Small text helpers for tests that read what programs print and write.
#ifndef ZOR_TESTS_SUPPORT_TEXT_FILES_H
#define ZOR_TESTS_SUPPORT_TEXT_FILES_H

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace zortest {

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A file's bytes; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace zortest

#endif
