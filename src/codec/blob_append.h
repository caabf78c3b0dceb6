// Appending blobmsg attributes whose key is known at compile time straight
// into a blob_buf. Each append writes the bytes blobmsg_add_field writes and
// grows the buffer at the same point by the same request (blob_buf_grow with
// the shortfall of the attribute's unpadded end), so the allocated length,
// which "MsgSize" and the part split read, is what libubox gives. What it
// saves is the work around the copy: the key's strlen, its header built at
// run time, and the calls through libubox for every attribute.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/ubox.h"

namespace vyn::codec {

constexpr size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

constexpr size_t constLen(const char *s) {
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

// The blobmsg name header of a key: its length (big endian), the key, its
// terminator and zero padding, as blobmsg_new writes it.
template <size_t KeyLen>
struct KeyHeader {
    static constexpr size_t kSize = pad4(2 + KeyLen + 1);
    std::array<char, kSize> bytes{};

    constexpr explicit KeyHeader(const char *key) {
        bytes[0] = static_cast<char>((KeyLen >> 8) & 0xff);
        bytes[1] = static_cast<char>(KeyLen & 0xff);
        for (size_t i = 0; i < KeyLen; ++i)
            bytes[2 + i] = key[i];
    }
};

inline uint32_t loadBe32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return be32_to_cpu(v);
}

inline void storeBe32(void *p, uint32_t v) {
    v = cpu_to_be32(v);
    std::memcpy(p, &v, 4);
}

// Places an attribute of blob type `type` with name header hdr and dataLen
// value bytes after the last attribute of the open table (buf->head), and
// accounts it in that table's length. Returns where the value bytes go, or
// nullptr when the buffer cannot grow (nothing is written, as with
// blobmsg_add_field). The value and the padding after it are the caller's:
// the word that ends the padded attribute is zeroed here, so a caller that
// writes dataLen bytes leaves zero padding.
template <size_t HdrLen>
inline char *appendAttr(blob_buf *buf, unsigned type, const std::array<char, HdrLen> &hdr,
                        size_t dataLen) {
    const size_t headAt = static_cast<size_t>(reinterpret_cast<char *>(buf->head) -
                                              static_cast<char *>(buf->buf));
    const uint32_t headIdLen = loadBe32(buf->head);
    const size_t headPad = pad4(headIdLen & BLOB_ATTR_LEN_MASK);
    const size_t at = headAt + headPad;
    const size_t raw = 4 + HdrLen + dataLen;
    if (raw > BLOB_ATTR_LEN_MASK)
        return nullptr;
    if (at + raw > static_cast<size_t>(buf->buflen)) {
        const size_t required = at + raw - static_cast<size_t>(buf->buflen);
        if (required > BLOB_ATTR_LEN_MASK || !blob_buf_grow(buf, static_cast<int>(required)))
            return nullptr;
    }
    char *attr = static_cast<char *>(buf->buf) + at;
    const size_t padded = pad4(raw);
    storeBe32(attr + padded - 4, 0);
    storeBe32(attr, BLOB_ATTR_EXTENDED | ((type << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) |
                        static_cast<uint32_t>(raw));
    std::memcpy(attr + 4, hdr.data(), HdrLen);
    storeBe32(static_cast<char *>(buf->buf) + headAt,
              (headIdLen & ~static_cast<uint32_t>(BLOB_ATTR_LEN_MASK)) |
                  static_cast<uint32_t>((headPad + padded) & BLOB_ATTR_LEN_MASK));
    return attr + 4 + HdrLen;
}

}  // namespace vyn::codec
