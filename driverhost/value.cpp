/*
 * Values are copied in and out of a ValueArea with memcpy, which avoids alignment and aliasing
 * trouble, at the offsets the two constants set.
 */
#include "driverhost/value.h"

#include <cstring>

namespace zordriverhost {
namespace {

constexpr ValueBytes kFloat{0, sizeof(float)};
constexpr ValueBytes kUnsigned16{2, sizeof(uint16_t)};

}  // namespace

ValueArea FloatValue(float f) {
    ValueArea v{};
    std::memcpy(v.bytes + kFloat.offset, &f, kFloat.size);
    return v;
}

ValueArea Unsigned16Value(uint16_t u) {
    ValueArea v{};
    // Bytes 0 and 1 stay zero; the number takes bytes 2 and 3.
    std::memcpy(v.bytes + kUnsigned16.offset, &u, kUnsigned16.size);
    return v;
}

float AsFloat(const ValueArea& v) {
    float f;
    std::memcpy(&f, v.bytes + kFloat.offset, kFloat.size);
    return f;
}

uint16_t AsUnsigned16(const ValueArea& v) {
    uint16_t u;
    std::memcpy(&u, v.bytes + kUnsigned16.offset, kUnsigned16.size);
    return u;
}

ValueBytes BytesOf(uint32_t dataType) {
    // A data type other than Unsigned16 gets the Float range.
    return dataType == ZOR_TYPE_UNSIGNED16 ? kUnsigned16 : kFloat;
}

}  // namespace zordriverhost
