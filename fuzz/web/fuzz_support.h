// Shared by the fuzz targets of the notify, flat and web socket daemon
// decoders: the input as a root attribute in a heap block of exactly its
// size, the checks that abort on a broken guarantee, and list snapshots for
// comparing two decodes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "libhelper.h"
#include "libvynhelper.h"

namespace vyn::fuzz {

inline void check(bool ok) {
    if (!ok)
        std::abort();
}

// Every text of a record is terminated inside its field.
template <size_t N>
void checkText(const char (&field)[N]) {
    check(std::memchr(field, '\0', N) != nullptr);
}

// The input as the root attribute a handler gets: a 4-byte table header
// whose length covers exactly the input, in a block of exactly that size, so
// that any read past the end traps. Free with std::free.
inline blob_attr *rootOf(const uint8_t *data, size_t size) {
    const size_t len = size + 4;
    auto *root = static_cast<uint8_t *>(std::malloc(len));
    root[0] = BLOBMSG_TYPE_TABLE;
    root[1] = static_cast<uint8_t>(len >> 16);
    root[2] = static_cast<uint8_t>(len >> 8);
    root[3] = static_cast<uint8_t>(len);
    std::memcpy(root + 4, data, size);
    return reinterpret_cast<blob_attr *>(root);
}

// The bytes of a buffer's root attribute.
inline std::vector<uint8_t> bytesOf(const blob_buf &buf) {
    const auto *p = reinterpret_cast<const uint8_t *>(buf.head);
    return std::vector<uint8_t>(p, p + blob_raw_len(buf.head));
}

// A bare parameter list as (name, value, id, flag) rows, texts checked.
using ParamRows = std::vector<std::tuple<std::string, std::string, int16_t, uint32_t>>;
inline ParamRows rowsOf(ParamList *head) {
    ParamRows rows;
    check(head != nullptr);
    ParamList *p;
    list_for_each_entry(p, &head->ParamLink, ParamLink) {
        checkText(p->ParamName);
        checkText(p->ParamValue);
        rows.emplace_back(p->ParamName, p->ParamValue, p->ParamId, p->ParamFlag);
    }
    return rows;
}

// The stability every decoder here promises: decode(input) gives D, the
// encoding of what decode(input) made (encode(input)) decodes to D again,
// and encoding that gives the same bytes. decode returns a comparable
// snapshot; encode decodes its root and returns the encoding.
template <class Decode, class Encode>
void checkStable(const uint8_t *data, size_t size, Decode &&decode, Encode &&encode) {
    if (size > VYN_FUZZ_MAX_LEN)
        return;
    blob_attr *root = rootOf(data, size);
    const auto first = decode(root);
    std::vector<uint8_t> once = encode(root);
    std::free(root);

    auto *again = reinterpret_cast<blob_attr *>(once.data());
    check(decode(again) == first);
    check(encode(again) == once);
}

}  // namespace vyn::fuzz
