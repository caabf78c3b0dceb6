// Flat parameter-list messages: one named STRING or INT32 attribute per
// parameter at the top level, ParamFlag telling which (0 integer, 1 string).
#pragma once

#include <cstddef>

#include "libvynhelper.h"

namespace vyn::web {

// help_constructParamListFromBlob on the value area [data, data + len).
void paramListFromBlob(const char *data, size_t len, ParamList *head);

// help_constructBlobMessageFromParamList: 0 or -1.
int blobMessageFromParamList(blob_buf *buf, ParamList *head);

}  // namespace vyn::web
