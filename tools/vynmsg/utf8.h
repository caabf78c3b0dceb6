// UTF-8 validation of texts written into JSON documents: a text that is not
// valid UTF-8 is written as {"hex": ...} instead of a string.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyn::msgjson {

// True when [s, s + len) is well-formed UTF-8 (RFC 3629): no stray or
// missing continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF.
inline bool isUtf8(const char *s, size_t len) {
    const auto *p = reinterpret_cast<const uint8_t *>(s);
    const uint8_t *end = p + len;
    while (p < end) {
        const uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t n;
        uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            if (c == 0xe0)
                lo = 0xa0;  // overlong below U+0800
            else if (c == 0xed)
                hi = 0x9f;  // surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            if (c == 0xf0)
                lo = 0x90;  // overlong below U+10000
            else if (c == 0xf4)
                hi = 0x8f;  // above U+10FFFF
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) <= n || p[1] < lo || p[1] > hi)
            return false;
        for (size_t i = 2; i <= n; ++i)
            if ((p[i] & 0xc0) != 0x80)
                return false;
        p += n + 1;
    }
    return true;
}

}  // namespace vyn::msgjson
