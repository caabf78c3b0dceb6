// Small helpers for the libubox compat tests: hex fixtures and buffer bytes.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/hex.h"
#include "ubox.h"

namespace compat_test {

// "85 00 00 0c" -> bytes; spaces ignored.
inline std::vector<uint8_t> hex(const std::string &text) { return vyn::test::fromHex(text); }

// Lower-case hex with one space between bytes.
inline std::string toHex(const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::string out;
    char tmp[4];
    for (size_t i = 0; i < len; i++) {
        std::snprintf(tmp, sizeof(tmp), i ? " %02x" : "%02x", p[i]);
        out += tmp;
    }
    return out;
}

inline std::string toHex(const std::vector<uint8_t> &v) { return toHex(v.data(), v.size()); }

// Canonical form of a hex fixture, for comparing with toHex().
inline std::string norm(const std::string &text) { return toHex(hex(text)); }

// The root attribute's payload (all children, padded).
inline std::string payloadHex(const blob_buf &b)
{
    return toHex(blob_data(b.head), blob_len(b.head));
}

// Puts a root header (id 0, not extended) in front of an area.
inline std::vector<uint8_t> wrap(const std::vector<uint8_t> &area)
{
    uint32_t len = static_cast<uint32_t>(area.size() + 4);
    std::vector<uint8_t> out = {0, static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                                static_cast<uint8_t>(len)};
    out.insert(out.end(), area.begin(), area.end());
    return out;
}

// RAII owner of a blob_buf.
struct Buf {
    blob_buf b{};
    Buf() = default;
    ~Buf() { blob_buf_free(&b); }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
};

}  // namespace compat_test
