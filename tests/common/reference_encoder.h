// The message format written out by hand with plain blobmsg calls, field by
// field: an encoder independent of the library's, for tests to compare with
// and for benchmarks to measure against.
#pragma once

#include <vector>

#include "libvynhelper.h"

namespace vyn::test {

// Starts buf as the message's root table with "objflag" and the "Mgh" table.
void referenceHeader(blob_buf *buf, const MsgHeader &msg);

// Writes msg (of the flavour its SubOper selects) into buf as one buffer,
// "MsgSize" included. When buflenBeforeObject is given, it receives buf's
// allocation before each object.
void referenceEncode(blob_buf *buf, const MsgHeader &msg,
                     std::vector<int> *buflenBeforeObject = nullptr);

// Writes msg as a polling message with the timers of the list under timers
// into buf as one buffer: the value-flavour objects (when SubOper has a
// value-flavour bit), each item followed by the list's entry of its
// position, found by walking from the head; no "MsgSize".
void referencePolldEncode(blob_buf *buf, const MsgHeader &msg, const TimeInfo *timers,
                          std::vector<int> *buflenBeforeObject = nullptr);

}  // namespace vyn::test
