// Integer attributes read by their blob type, for the decoders that take a
// value by type rather than by a fixed position.
#pragma once

#include <cstdint>

#include "codec/blob_view.h"
#include "codec/flavour.h"

namespace vyn::codec {

// The value of an INT8, INT16 or INT32 attribute as 32 bits (zero-extended).
// False for other types and for a value shorter than its type.
inline bool attrNumber(const AttrView &v, uint32_t &out) {
    switch (v.type) {
        case BLOBMSG_TYPE_INT8:
            if (v.len < 1)
                return false;
            out = v.u8();
            return true;
        case BLOBMSG_TYPE_INT16:
            if (v.len < 2)
                return false;
            out = v.u16();
            return true;
        case BLOBMSG_TYPE_INT32:
            if (v.len < 4)
                return false;
            out = v.u32();
            return true;
        default:
            return false;
    }
}

// Walks a bare parameter list (head from HELP_CREATE_PARAM) in list order.
template <class Fn>
void forEachListedParam(ParamList *head, Fn &&fn) {
    forEachRecord<ParamList>(&head->ParamLink, offsetof(ParamList, ParamLink), fn);
}

}  // namespace vyn::codec
