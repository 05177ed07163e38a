// Values read and written through the untyped data pointer of a reference code. The
// pointer may be unaligned, so values are copied byte-wise.
#pragma once

#include <cstring>

namespace ternlink {

template <typename T>
T ReadValue(const void* data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// Always true, so a query can end with `return ok && StoreValue(data, value);`.
template <typename T>
bool StoreValue(void* data, T value) {
    std::memcpy(data, &value, sizeof value);
    return true;
}

}  // namespace ternlink
