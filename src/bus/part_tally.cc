#include "bus/part_tally.h"

#include "codec/blob_view.h"
#include "codec/flavour.h"

namespace vyn::bus {
namespace {

constexpr uint32_t kStep = 256;  // libubox's growth step
constexpr uint32_t kThreshold = VYN_PART_THRESHOLD;
// Tables nested deeper than this are taken as one attribute: no encoder of
// this library nests more than two levels.
constexpr int kMaxDepth = 16;
constexpr char kKeyTimer[] = "rt";  // the first of a polling item's timer fields

// The allocation libubox gives a buffer that must hold n bytes and holds
// fewer: the next whole step strictly above n.
uint32_t stepAbove(uint32_t n) { return (n / kStep + 1) * kStep; }

// One attribute where it lies in the part: offsets from the part's root
// header, which sits at the start of the sender's buffer. A part is one
// blob (at most 2^24 bytes), so its offsets and allocations fit 32 bits.
struct Placed {
    codec::AttrView v;
    uint32_t at = 0;     // offset of its header
    uint32_t end = 0;    // at + its unpadded length
    bool nest = false;   // a blobmsg table or array, read into
    uint32_t open = 0;   // for a nest: where its children begin
};

size_t place(const char *base, const char *p, size_t rem, Placed &a) {
    const size_t pad = codec::viewAttr(p, rem, a.v);
    if (pad == 0)
        return 0;
    a.at = static_cast<uint32_t>(p - base);
    a.end = a.at + (codec::readBe32(p) & BLOB_ATTR_LEN_MASK);
    a.nest = a.v.wellFormed && (codec::readBe32(p) & BLOB_ATTR_EXTENDED) != 0 &&
             (a.v.type == BLOBMSG_TYPE_TABLE || a.v.type == BLOBMSG_TYPE_ARRAY);
    a.open = a.nest ? static_cast<uint32_t>(a.v.data - base) : 0;
    return pad;
}

// libubox's growth, replayed: every attribute was added at its offset with
// its unpadded length (a table first with its name header alone), and an
// add that does not fit grows the allocation to stepAbove(what it needs).
//
// From a buffer grown this way from nothing, the allocation after an add
// that needs n is the one multiple of 256 in [n, stepAbove(n)] when n is no
// multiple of 256; when it is, n itself if the allocation was n already,
// else n + 256. A table's adds end at most 3 bytes before its end (its last
// child's padding), so when no multiple of 256 lies in those 4 bytes its
// children need not be read; a table that ends within the allocation
// changes nothing either.
struct Growth {
    uint32_t alloc = 0;

    void need(uint32_t n) {
        if (n > alloc)
            alloc = stepAbove(n);
    }

    void add(const char *base, const Placed &a, int depth) {
        if (a.end <= alloc)
            return;
        if (!a.nest || depth >= kMaxDepth || a.end % kStep > 3) {
            need(a.end);
            return;
        }
        need(a.open);
        addAll(base, a.v.data, a.v.len, depth + 1);
    }

    void addAll(const char *base, const char *p, size_t rem, int depth) {
        Placed a;
        while (size_t pad = place(base, p, rem, a)) {
            add(base, a, depth);
            p += pad;
            rem -= pad;
        }
    }
};

// What the last add into a (the attribute itself, or the last attribute
// inside it) needed.
uint32_t lastNeed(const char *base, const Placed &a, int depth) {
    if (!a.nest || depth >= kMaxDepth)
        return a.end;
    Placed child, last;
    bool any = false;
    const char *p = a.v.data;
    size_t rem = a.v.len;
    while (size_t pad = place(base, p, rem, child)) {
        last = child;
        any = true;
        p += pad;
        rem -= pad;
    }
    return any ? lastNeed(base, last, depth + 1) : a.open;
}

bool hasTimer(const Placed &obj) {
    bool found = false;
    codec::forEachAttr(obj.v.data, obj.v.len, [&found](const codec::AttrView &v) {
        found = v.type == BLOBMSG_TYPE_INT32 && v.named(kKeyTimer);
        return !found;
    });
    return found;
}

// What one part shows of itself.
struct PartView {
    bool framework = false;  // an INT32 "objflag" comes first
    bool hasObjects = false;
    bool timers = false;     // its first object carries a polling timer
    bool last = false;       // carries "MsgSize"
    uint32_t msgSize = 0;
    uint32_t alloc = 0;      // partAllocation
    uint32_t need = 0;       // what the last add before "MsgSize" needed
};

PartView viewPart(const blob_attr *msg) {
    PartView part;
    const char *base = reinterpret_cast<const char *>(msg);
    const char *p = static_cast<const char *>(blob_data(msg));
    size_t rem = blob_len(msg);
    Growth growth;
    growth.need(static_cast<uint32_t>(p - base));  // the root, by blob_buf_init
    Placed a, last;
    bool any = false;
    for (bool first = true; size_t pad = place(base, p, rem, a); first = false) {
        const codec::AttrView &v = a.v;
        if (first && !(v.wellFormed && v.type == BLOBMSG_TYPE_INT32 && v.named(kKeyObjFlag)))
            return part;
        if (!first && v.wellFormed && v.type == BLOBMSG_TYPE_INT32 && v.len == 4 &&
            v.named(kKeyMsgSize)) {
            // the sender measured its allocation before adding "MsgSize"
            part.last = true;
            part.msgSize = v.u32();
            break;
        }
        if (!first && a.nest && !v.named(kKeyHeader) && !part.hasObjects) {
            part.hasObjects = true;
            part.timers = hasTimer(a);
        }
        growth.add(base, a, 1);
        last = a;
        any = true;
        p += pad;
        rem -= pad;
    }
    part.framework = true;
    part.alloc = growth.alloc;
    part.need = any ? lastNeed(base, last, 1) : 0;
    return part;
}

}  // namespace

uint64_t partAllocation(const blob_attr *msg) {
    return msg != nullptr ? viewPart(msg).alloc : 0;
}

void PartTally::add(const blob_attr *msg) {
    if (msg == nullptr)
        return;
    const PartView part = viewPart(msg);
    if (!part.framework)
        return;
    ++parts_;
    bytes_ += blob_raw_len(msg);

    Message &m = cur_;
    if (m.parts == 0) {
        // A buffer that kept an earlier, smaller allocation and grew from it
        // ends where a fresh one does, except when what it had to hold was
        // a whole number of steps: then either that or one step more.
        m.firstBare = !part.hasObjects;
        m.firstLo = part.alloc;
        m.firstHi = part.alloc;
        if (part.need % kStep == 0) {
            m.firstLo = part.need;
            m.firstHi = part.need + kStep;
        }
        if (!part.last && !m.firstBare) {
            if (m.firstHi < kThreshold)
                m.shaped = false;
            else if (m.firstLo < kThreshold)
                m.firstLo = m.firstHi;
        }
    } else {
        // every part after the first began with an object
        if (!part.hasObjects || (!part.last && part.alloc < kThreshold))
            m.shaped = false;
        m.rest += part.alloc;
    }
    m.timers = m.timers || part.timers;
    ++m.parts;
    if (part.last)
        close(part.msgSize);
}

void PartTally::close(uint32_t msgSize) {
    ++announcements_;
    announced_ += msgSize;
    const Message &m = cur_;
    const uint64_t size = msgSize;
    Verdict v = Verdict::Unjudged;
    if (m.parts == 1) {
        // Earlier parts lost or a buffer used before: the same bytes.
        if (size == m.firstLo || size == m.firstHi)
            v = Verdict::Whole;
    } else if (m.shaped && !m.firstBare && size >= m.rest) {
        // What is left of "MsgSize" is the first part's allocation and
        // those of the parts that did not come, each at the threshold.
        const uint64_t first = size - m.rest;
        if (first == m.firstLo || first == m.firstHi)
            v = Verdict::Whole;
        else if (first % kStep == 0 && first >= m.firstLo + kThreshold)
            v = Verdict::Incomplete;
    }
    note(v);
    cur_ = Message();
}

Verdict PartTally::judgeOpen() const {
    const Message &m = cur_;
    if (m.parts == 0)
        return Verdict::Whole;
    // A polling message has no "MsgSize"; its last part is below the
    // threshold unless its last object took it past, and a polling message
    // without timers has the bytes of any other: those that cannot be told
    // apart are taken as lost, as the format says the last part carries
    // "MsgSize".
    if (m.timers || !m.shaped || (m.parts == 1 && m.firstBare))
        return Verdict::Unjudged;
    return Verdict::Incomplete;
}

void PartTally::note(Verdict v) {
    if (v == Verdict::Incomplete)
        lost_ = true;
    else if (v == Verdict::Unjudged)
        unjudged_ = true;
}

Verdict PartTally::verdict() const {
    const Verdict open = judgeOpen();
    if (lost_ || open == Verdict::Incomplete)
        return Verdict::Incomplete;
    if (unjudged_ || open == Verdict::Unjudged)
        return Verdict::Unjudged;
    return Verdict::Whole;
}

}  // namespace vyn::bus
