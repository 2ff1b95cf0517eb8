// Where a tag's value sits in its four-byte ValueArea: a Float at offset 0, an
// Unsigned16 at offset 2. Only these functions know it.
#ifndef ZOR_DRIVERHOST_VALUE_H
#define ZOR_DRIVERHOST_VALUE_H

#include <cstddef>
#include <cstdint>

#include "entry/zorlwdv.h"

namespace zordriverhost {

ValueArea FloatValue(float f);
ValueArea Unsigned16Value(uint16_t u);
float AsFloat(const ValueArea& v);
uint16_t AsUnsigned16(const ValueArea& v);

// The bytes of a ValueArea that a value of the data type occupies.
struct ValueBytes {
    size_t offset;
    size_t size;
};
ValueBytes BytesOf(uint32_t dataType);

}  // namespace zordriverhost

#endif
