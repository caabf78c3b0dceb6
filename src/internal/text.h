// Bounded text copies into the fixed-size fields of the records.
#pragma once

#include <cstddef>
#include <cstring>

namespace vyn {

// Length of the text at src, never looking at more than max bytes.
inline size_t boundedLen(const char *src, size_t max) {
    const void *end = std::memchr(src, '\0', max);
    return end ? static_cast<size_t>(static_cast<const char *>(end) - src) : max;
}

// Copies len bytes of text (cut at an earlier NUL) into a field of size bytes:
// at most size - 1 are kept and the field is always terminated.
inline void copyText(char *dst, size_t size, const char *src, size_t len) {
    size_t n = boundedLen(src, len < size - 1 ? len : size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

template <size_t N>
inline void copyText(char (&dst)[N], const char *src, size_t len) {
    copyText(dst, N, src, len);
}

}  // namespace vyn
