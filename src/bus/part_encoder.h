// The message encoder of both sends, synchronous and asynchronous: it makes
// one part at a time, so that a send holds one part, not the whole message.
#pragma once

#include <cstdint>

#include "libvynhelper.h"

namespace vyn::bus {

// Encodes a message one part at a time, the same bytes for every send:
// begin() makes the first part, next() the part after one that went out,
// each with objects until the part threshold or the end of the list. The
// message is read as the parts are made.
class PartEncoder {
  public:
    enum class Fill { Part, Last, OutOfMemory };

    PartEncoder() = default;
    ~PartEncoder();
    PartEncoder(const PartEncoder &) = delete;
    PartEncoder &operator=(const PartEncoder &) = delete;

    Fill begin(const MsgHeader &msg);
    Fill next();
    blob_attr *part() const { return buf_.head; }

  private:
    Fill fill();

    blob_buf buf_{};
    const MsgHeader *msg_ = nullptr;
    const list_head *cursor_ = nullptr;  // link of the next object to write
    uint32_t total_ = 0;                 // allocations of the parts sent
};

}  // namespace vyn::bus
