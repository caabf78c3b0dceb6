#include "bus/part_tally.h"

#include "codec/blob_view.h"
#include "codec/flavour.h"

namespace vyn::bus {
namespace {

constexpr uint64_t kStep = 256;   // libubox's growth step
constexpr uint64_t kPadSlack = 3; // the last attribute's padding need not be allocated

uint64_t roundUp(uint64_t v) { return (v + kStep - 1) / kStep * kStep; }
uint64_t roundDown(uint64_t v) { return v / kStep * kStep; }

// What one part shows of itself.
struct PartView {
    bool framework = false;  // an INT32 "objflag" comes first
    bool hasObjects = false;
    bool last = false;       // carries "MsgSize"
    uint32_t msgSize = 0;
    uint64_t length = 0;     // bytes the allocation held when it was measured
};

PartView viewPart(const blob_attr *msg) {
    PartView part;
    const char *base = reinterpret_cast<const char *>(msg);
    const char *p = static_cast<const char *>(blob_data(msg));
    size_t rem = blob_len(msg);
    part.length = blob_raw_len(msg);
    codec::AttrView v;
    for (bool first = true; size_t pad = codec::viewAttr(p, rem, v); first = false) {
        if (first && !(v.wellFormed && v.type == BLOBMSG_TYPE_INT32 && v.named(kKeyObjFlag)))
            return part;
        if (!first && v.wellFormed && v.type == BLOBMSG_TYPE_INT32 && v.len == 4 &&
            v.named(kKeyMsgSize)) {
            // the sender measured its allocation before adding "MsgSize"
            part.last = true;
            part.msgSize = v.u32();
            part.length = static_cast<uint64_t>(p - base);
        } else if (!first && !part.last && !v.named(kKeyHeader)) {
            part.hasObjects = true;
        }
        p += pad;
        rem -= pad;
    }
    part.framework = true;
    return part;
}

}  // namespace

void PartTally::add(const blob_attr *msg) {
    if (msg == nullptr)
        return;
    const PartView part = viewPart(msg);
    if (!part.framework)
        return;
    ++parts_;
    bytes_ += blob_raw_len(msg);

    // The allocation A of this part lies in [lo, hi]; before the last part
    // it reached the threshold.
    const uint64_t len = part.length;
    uint64_t lo = len > kPadSlack ? len - kPadSlack : 0;
    uint64_t hi = len + kStep;
    if (!part.last && lo < VYN_PART_THRESHOLD)
        lo = VYN_PART_THRESHOLD;
    // a first part may be the old allocation of a reused buffer: without
    // objects any size, with them (and so alone) below the threshold
    const bool first = cur_.parts == 0;
    if (first && !part.hasObjects) {
        cur_.unbounded = true;
        hi = roundUp(lo);  // the least it can be; more is no sign of loss
    } else if (first && part.last && hi < VYN_PART_THRESHOLD) {
        hi = VYN_PART_THRESHOLD - 1;
    }
    if (lo > hi)
        cur_.impossible = true;
    cur_.coarseLo += lo;
    cur_.coarseHi += hi;
    const uint64_t stepLo = roundUp(lo), stepHi = roundDown(hi);
    if (stepLo > stepHi)
        cur_.stepless = true;
    else {
        cur_.base += stepLo;
        cur_.spread += (stepHi - stepLo) / kStep;
    }
    ++cur_.parts;
    if (part.last)
        close(part.msgSize);
}

void PartTally::close(uint32_t msgSize) {
    ++announcements_;
    announced_ += msgSize;
    const uint64_t m = msgSize;
    bool whole;
    if (cur_.impossible)
        whole = false;
    else if (m % kStep == 0 && !cur_.stepless)
        whole = m >= cur_.base && (cur_.unbounded || (m - cur_.base) / kStep <= cur_.spread);
    else
        whole = m >= cur_.coarseLo && (cur_.unbounded || m <= cur_.coarseHi);
    if (!whole)
        failed_ = true;
    cur_ = Message();
}

}  // namespace vyn::bus
