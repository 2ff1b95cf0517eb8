// The name of each function number, beside the dispatch table that entry/zormain.cpp
// builds from the same numbers (a test holds both to the same slots). The host's traces
// and the tools that read them show these names.
#ifndef ZOR_ENTRY_FUNCTIONS_H
#define ZOR_ENTRY_FUNCTIONS_H

#include <array>
#include <cstdint>

#include "entry/zorlwdv.h"

namespace zor {

// Entry n names function number n; nullptr where no function is (0, 8, 9, 17).
inline constexpr std::array<const char*, ZOR_FN_COUNT + 1> kFunctionNames = {
    nullptr,        // 0: not a function number
    "Init",         // 1
    "WarmStart",    // 2
    "Parse",        // 3
    "BlockParse",   // 4
    "SingleRead",   // 5
    "BlockRead",    // 6
    "SingleWrite",  // 7
    nullptr,        // 8: empty
    nullptr,        // 9: empty
    "BlockWrite",   // 10
    "Close",        // 11
    "ClosePort",    // 12
    "ReopenPort",   // 13
    "GetInfo",      // 14
    "Reconfigure",  // 15
    "TagFormat",    // 16
    nullptr,        // 17: empty
};

// "SingleRead" for 5; nullptr for a number that names no function.
constexpr const char* FunctionName(uint32_t function) {
    return function < kFunctionNames.size() ? kFunctionNames[function] : nullptr;
}

}  // namespace zor

#endif
