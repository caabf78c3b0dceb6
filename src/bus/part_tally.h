// Completeness of framework messages that arrive in parts (an answer to
// one invocation, or the request parts a server gathers).
//
// The format says enough to tell a whole message from one that lost parts
// on the way: every part but the last was sent once its blob_buf had
// allocated at least VYN_PART_THRESHOLD bytes; only the last carries
// "MsgSize", the sum of the allocations of all parts; and libubox grows a
// blob_buf from zero in whole 256-byte steps, so a part's allocation is a
// multiple of 256 within 256 bytes above its length (3 below it, for the
// padding of its last attribute). A message is whole when "MsgSize" is one
// of the sums its parts' allocations can make. When "MsgSize" is no
// multiple of 256 (a sender whose buffer grows otherwise) only the 256-byte
// bound is applied. A first part without objects may come from a buffer
// that was used before and kept a larger allocation: it bounds nothing
// from above.
#pragma once

#include <cstdint>

#include "libvynhelper.h"

namespace vyn::bus {

class PartTally {
 public:
    // Takes one received message; anything that is not a part of a
    // framework message (no INT32 "objflag" first) is left out.
    void add(const blob_attr *msg);
    // True when every message taken so far ended with a "MsgSize" its
    // parts add up to. open: a message still waits for its last part.
    bool complete() const { return !failed_ && cur_.parts == 0; }
    bool open() const { return cur_.parts != 0; }
    bool failed() const { return failed_; }
    // Over everything taken: parts, their bytes, and the "MsgSize" values
    // announced (announcements() of them).
    unsigned parts() const { return parts_; }
    uint64_t bytes() const { return bytes_; }
    uint64_t announced() const { return announced_; }
    unsigned announcements() const { return announcements_; }
    void reset() { *this = PartTally(); }

 private:
    struct Message {
        unsigned parts = 0;
        uint64_t base = 0;      // smallest sum of the allocations, 256-byte steps
        uint64_t spread = 0;    // how many more 256-byte steps the sum may hold
        uint64_t coarseLo = 0;  // the same without the 256-byte steps
        uint64_t coarseHi = 0;
        bool unbounded = false;
        bool impossible = false;  // a part before the last below the threshold
        bool stepless = false;    // a part whose range holds no multiple of 256
    };
    void close(uint32_t msgSize);

    Message cur_;
    bool failed_ = false;
    unsigned parts_ = 0;
    uint64_t bytes_ = 0;
    uint64_t announced_ = 0;
    unsigned announcements_ = 0;
};

}  // namespace vyn::bus
