// The message format written out by hand with plain blobmsg calls, field by
// field: an encoder independent of the library's, for tests to compare with
// and for benchmarks to measure against.
#pragma once

#include <vector>

#include "ubox.h"

#include "help_objlist.h"

namespace vyn::test {

// Writes msg (of the flavour its SubOper selects) into buf as one buffer,
// "MsgSize" included. When buflenBeforeObject is given, it receives buf's
// allocation before each object.
void referenceEncode(blob_buf *buf, const MsgHeader &msg,
                     std::vector<int> *buflenBeforeObject = nullptr);

}  // namespace vyn::test
