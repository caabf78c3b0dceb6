// The notify message: a notification id, a one-byte type and name/value
// pairs at the top level of one table.
#pragma once

#include <array>
#include <cstddef>

#include "codec/flavour.h"
#include "libvynhelper.h"

namespace vyn::codec {

// The two numbers, in wire order. The decoder takes them by blob type alone.
constexpr std::array<Field, 2> kNotifyFields{{
    VYN_FIELD(NotifyList, NotifyId, "nid", BLOBMSG_TYPE_INT32, U32),
    VYN_FIELD(NotifyList, NotifyType, "type", BLOBMSG_TYPE_INT8, U8),
}};

// What travels of each parameter record, in wire order.
constexpr std::array<Field, 2> kNotifyParamFields{{
    VYN_FIELD(ParamList, ParamName, "pn", BLOBMSG_TYPE_STRING, Text),
    VYN_FIELD(ParamList, ParamValue, "pv", BLOBMSG_TYPE_STRING, Text),
}};

// help_notifyListToBlob. A null ParamListHead is an empty list. True when
// the whole notification is in buf; after a failed allocation buf holds it
// cut after "nid", "type" or a whole pair (or holds no storage at all).
bool notifyListToBlob(blob_buf *buf, const NotifyList &list);

// help_blobToNotifyList on the value area [data, data + len); data may be
// null (nothing to read).
void blobToNotifyList(const char *data, size_t len, NotifyList &list);

}  // namespace vyn::codec
