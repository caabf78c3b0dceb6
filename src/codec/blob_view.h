// Length-checked reading of blob attributes from untrusted input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/ubox.h"

#include "internal/text.h"
#include "internal/walk.h"

namespace vyn::codec {

// One attribute as read from an area: its type (the 7-bit id), its name (empty
// for plain attributes), and its value bytes, all inside the area. The name is
// the text before the first NUL of the name field, as blobmsg_name() gives it
// to a C caller, so that every comparison and copy reads the same name:
// nameLen is the length the header gives, the bound of that text, and
// named() and copyText stop at a NUL before it. (The NUL is not looked for
// when the attribute is read: most names are never compared.)
struct AttrView {
    unsigned type = 0;
    const char *name = "";
    size_t nameLen = 0;
    const char *data = nullptr;
    size_t len = 0;
    bool wellFormed = false;  // false: its name header does not fit its length

    // key holds no NUL.
    bool named(const char *key, size_t keyLen) const {
        return keyLen <= nameLen && std::memcmp(name, key, keyLen) == 0 &&
               (keyLen == nameLen || name[keyLen] == '\0');
    }
    template <size_t N>
    bool named(const char (&key)[N]) const { return named(key, N - 1); }

    // Integer values; callers check len first.
    uint32_t u32() const;
    uint16_t u16() const;
    uint8_t u8() const { return static_cast<uint8_t>(data[0]); }
    uint64_t u64() const;
};

inline uint32_t readBe32(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return be32_to_cpu(v);
}

inline uint32_t AttrView::u32() const { return readBe32(data); }
inline uint16_t AttrView::u16() const {
    uint16_t v;
    std::memcpy(&v, data, 2);
    return be16_to_cpu(v);
}
inline uint64_t AttrView::u64() const {
    return (static_cast<uint64_t>(readBe32(data)) << 32) | readBe32(data + 4);
}

// Reads the attribute at p, with rem bytes left in its area. Returns its
// padded length, or 0 when it does not fit (the walk must stop there).
inline size_t viewAttr(const char *p, size_t rem, AttrView &v) {
    if (rem < 4)
        return 0;
    const uint32_t idLen = readBe32(p);
    const size_t raw = idLen & BLOB_ATTR_LEN_MASK;
    const size_t pad = (raw + 3) & ~static_cast<size_t>(3);
    if (raw < 4 || pad > rem)
        return 0;
    v.type = (idLen & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
    v.name = "";
    v.nameLen = 0;
    const char *payload = p + 4;
    const size_t payloadLen = raw - 4;
    if (!(idLen & BLOB_ATTR_EXTENDED)) {
        v.data = payload;
        v.len = payloadLen;
        v.wellFormed = true;
        return pad;
    }
    v.data = nullptr;
    v.len = 0;
    v.wellFormed = false;
    if (payloadLen < 2)
        return pad;
    const size_t nameLen = (static_cast<size_t>(static_cast<uint8_t>(payload[0])) << 8) |
                           static_cast<uint8_t>(payload[1]);
    const size_t hdr = (2 + nameLen + 1 + 3) & ~static_cast<size_t>(3);
    if (hdr > payloadLen)
        return pad;
    v.name = payload + 2;
    v.nameLen = nameLen;
    v.data = payload + hdr;
    v.len = payloadLen - hdr;
    v.wellFormed = true;
    return pad;
}

// Calls fn(view) for each attribute of the area [p, p + len), in order,
// stopping at the first that does not fit, or when fn returns false.
// Attributes whose name header is broken are skipped.
template <class Fn>
void forEachAttr(const char *p, size_t len, Fn &&fn) {
    AttrView v;
    while (size_t pad = viewAttr(p, len, v)) {
        if (v.wellFormed && !visit(fn, static_cast<const AttrView &>(v)))
            return;
        p += pad;
        len -= pad;
    }
}

// The value area of a whole attribute (after its name header when it has
// one), trusting only its own length field. False when it is malformed.
inline bool valueArea(const blob_attr *attr, const char *&data, size_t &len) {
    if (attr == nullptr)
        return false;
    const char *p = reinterpret_cast<const char *>(attr);
    const size_t raw = readBe32(p) & BLOB_ATTR_LEN_MASK;
    AttrView v;
    if (viewAttr(p, (raw + 3) & ~static_cast<size_t>(3), v) == 0 || !v.wellFormed)
        return false;
    data = v.data;
    len = v.len;
    return true;
}

}  // namespace vyn::codec
