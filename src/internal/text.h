// Bounded text scans and copies into the fixed-size fields of the records.
//
// boundedLen and copyText read whole words up to their bound, past the
// terminator: they are only for memory that is all there up to the bound
// (a field of a record type, the bytes of a blob of known length).
// copyCallerText is for a caller's text whose area the library only knows
// from what it is told (a record member sized by a map): it reads nothing
// past the first NUL, as printf's "%s" does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vyn {

// High bit of each byte set exactly where that byte of w is zero (no borrow
// runs from one byte into another).
inline uint64_t zeroBytes(uint64_t w) {
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
    return ~(((w & kLow7) + kLow7) | w | kLow7);
}

// Index of the first zero byte in memory order, given zeroBytes(w) != 0.
inline size_t firstZero(uint64_t zero) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<size_t>(__builtin_clzll(zero) >> 3);
#else
    return static_cast<size_t>(__builtin_ctzll(zero) >> 3);
#endif
}

// Short areas, up to this many bytes, are scanned and copied eight bytes at
// a time: for the keys, names and values of a blob a call to memchr or
// memcpy costs more than the bytes. Longer areas go to memchr.
constexpr size_t kShortText = 32;

// Length of the text at src, never looking at more than max bytes.
inline size_t boundedLen(const char *src, size_t max) {
    if (max > kShortText) {
        const void *end = std::memchr(src, '\0', max);
        return end ? static_cast<size_t>(static_cast<const char *>(end) - src) : max;
    }
    size_t i = 0;
    for (; i + 8 <= max; i += 8) {
        uint64_t w;
        std::memcpy(&w, src + i, 8);
        if (const uint64_t zero = zeroBytes(w))
            return i + firstZero(zero);
    }
    for (; i < max; ++i)
        if (src[i] == '\0')
            return i;
    return max;
}

// Copies len bytes of text (cut at an earlier NUL) into a field of size bytes:
// at most size - 1 are kept and the field is always terminated. Nothing past
// the terminator is written. One pass, eight bytes at a time, whatever the
// length: the scan and the copy of a short text cost less together than a
// call to memcpy after a scan.
inline void copyText(char *dst, size_t size, const char *src, size_t len) {
    const size_t max = len < size - 1 ? len : size - 1;
    size_t i = 0;
    for (; i + 8 <= max; i += 8) {
        uint64_t w;
        std::memcpy(&w, src + i, 8);
        if (zeroBytes(w) != 0)
            break;
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < max && src[i] != '\0'; ++i)
        dst[i] = src[i];
    dst[i] = '\0';
}

// Copies the text at src, at most max bytes of it, into a field of size
// bytes (cut to size - 1, always terminated), reading src only up to its
// first NUL: strnlen stops there (and is known as such to the sanitizers).
inline void copyCallerText(char *dst, size_t size, const char *src, size_t max) {
    const size_t len = strnlen(src, max < size - 1 ? max : size - 1);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

template <size_t N>
inline void copyText(char (&dst)[N], const char *src, size_t len) {
    copyText(dst, N, src, len);
}

}  // namespace vyn
