// Bounded text scans and copies into the fixed-size fields of the records.
//
// boundedLen and copyText read whole words up to their bound, past the
// terminator: they are only for memory that is all there up to the bound
// (a field of a record type, the bytes of a blob of known length).
// fieldTextLen is the scan of a record's text field, for the walks over
// long lists of records.
// copyCallerText is for a caller's text whose area the library only knows
// from what it is told (a record member sized by a map): it reads nothing
// past the first NUL, as printf's "%s" does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Length of the text in a record's field of Width bytes (all of them there),
// Width when the field holds no terminator. Its first 32 bytes, where the
// names and values of a data model end, are tested at once, inline at each
// call: the first read of each field is then an instruction of its own, run
// once per record. The CPU's stride prefetcher learns the addresses of each
// load instruction; records laid out one after the other give each field's
// load a constant stride, which it follows ahead of the walk. Through one
// shared scan (memchr) it sees the names and values of all fields mixed, and
// learns nothing: every record is then a miss to memory. At 10^4 objects the
// encoder ran three times faster this way.
template <size_t Width>
[[gnu::always_inline]] inline size_t fieldTextLen(const char *p) {
    static_assert(Width > 32, "the first 32 bytes are read whole");
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const auto zeroMask = [zero](const char *at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
    };
    if (const unsigned mask = zeroMask(p) | (zeroMask(p + 16) << 16))
        return static_cast<size_t>(__builtin_ctz(mask));
#else
    uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    const uint64_t z0 = zeroBytes(w[0]), z1 = zeroBytes(w[1]);
    const uint64_t z2 = zeroBytes(w[2]), z3 = zeroBytes(w[3]);
    if ((z0 | z1 | z2 | z3) != 0) {
        if (z0 != 0)
            return firstZero(z0);
        if (z1 != 0)
            return 8 + firstZero(z1);
        return z2 != 0 ? 16 + firstZero(z2) : 24 + firstZero(z3);
    }
#endif
    const void *end = std::memchr(p + 32, '\0', Width - 32);
    return end != nullptr ? static_cast<size_t>(static_cast<const char *>(end) - p) : Width;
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
