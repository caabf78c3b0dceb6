// Integers as text without a formatted print: signed decimal and lower-case
// hexadecimal, written two decimal digits at a time from a 00..99 table, with
// their lengths known before writing so that a caller can size its buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vyn {

// "00" "01" ... "99", built at compile time.
inline constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        t[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

// The longest decimal text of a 32-bit integer: "-2147483648".
constexpr size_t kMaxDecimalLen = 11;

inline size_t unsignedDecimalLength(uint32_t v) {
    size_t n = 1;
    for (; v >= 100; v /= 100)
        n += 2;
    return n + (v >= 10);
}

inline uint32_t magnitude(int32_t v) {
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

// Characters of v as a signed decimal ("%d").
inline size_t decimalLength(int32_t v) {
    return (v < 0) + unsignedDecimalLength(magnitude(v));
}

// Writes v as "%d" at out (decimalLength(v) bytes, no terminator); returns
// the end.
inline char *writeDecimal(char *out, int32_t v) {
    if (v < 0)
        *out++ = '-';
    uint32_t u = magnitude(v);
    char *end = out + unsignedDecimalLength(u);
    char *p = end;
    while (u >= 100) {
        const uint32_t pair = (u % 100) * 2;
        u /= 100;
        p -= 2;
        std::memcpy(p, &kDigitPairs[pair], 2);
    }
    if (u >= 10) {
        p -= 2;
        std::memcpy(p, &kDigitPairs[u * 2], 2);
    } else {
        *--p = static_cast<char>('0' + u);
    }
    return end;
}

// Characters of v as "%x" (at least one).
inline size_t hexLength(uint32_t v) {
    size_t n = 1;
    while (v >>= 4)
        ++n;
    return n;
}

// Writes v as "%x" at out (hexLength(v) bytes, no terminator); returns the
// end.
inline char *writeHex(char *out, uint32_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    char *end = out + hexLength(v);
    char *p = end;
    do {
        *--p = kHex[v & 15];
        v >>= 4;
    } while (v != 0);
    return end;
}

}  // namespace vyn
