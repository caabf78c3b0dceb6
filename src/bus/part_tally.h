// Whether the framework messages that arrive in parts (the answer to one
// invocation, or the request parts a server gathers) came whole.
//
// The rule is exact for the parts this library's encoders write, and says
// nothing where the bytes cannot tell. What it rests on:
//
// - A part is written into a blob_buf that libubox grows from nothing: the
//   buffer is zeroed and initialised for every part but perhaps the first,
//   and each attribute is added where the one before ended, growing the
//   allocation by the libubox rule. From the attributes it holds, a
//   receiver works out the allocation each part had when it was measured
//   (partAllocation), to the byte; no slack is allowed for.
// - Every part but the last went out because its allocation had reached
//   VYN_PART_THRESHOLD before an object, so it holds at least one object;
//   only the last part carries "MsgSize", the sum of all the allocations.
// - The first part may come from a buffer the sender used before, which
//   kept its allocation. A buffer that kept VYN_PART_THRESHOLD or more
//   sends a first part without objects; one that kept less grows to a
//   length at most one 256-byte step from the fresh one. A message that
//   fits one part may have any allocation at all (an encoder given no
//   request keeps one buffer however large, and a buffer used for a large
//   message before keeps that length).
//
// A message is judged whole when "MsgSize" is what its parts add up to; it
// lost parts when the difference is what lost parts of that shape add up
// to, or when parts ended without a "MsgSize" after every one of them had
// reached the threshold. Where a whole message of some sender could show
// the same bytes, nothing is said (Verdict::Unjudged): a message in one
// part whose "MsgSize" is not its own allocation (a reused buffer, or the
// last part of a message whose earlier parts were all lost), a first part
// without objects followed by others (a reused buffer: its allocation is
// not known), parts without "MsgSize" whose last one is below the
// threshold or which carry polling timers (the polling format has no
// "MsgSize"), and anything whose parts do not follow the shape above (a
// foreign encoder).
//
// The tally keeps a few numbers per message, never the parts; add() reads
// a part's top-level attributes and, where the growth rule asks for it,
// the attributes of its last object.
#pragma once

#include <cstdint>

#include "libvynhelper.h"

namespace vyn::bus {

enum class Verdict {
    Whole,       // every message taken so far added up
    Incomplete,  // a message lost parts
    Unjudged,    // no message lost parts that can be told, and one could not be judged
};

// The allocation of a blob_buf that libubox grew from nothing to hold the
// root attribute msg, measured before "MsgSize" (a part as the encoder
// sends it); 0 for anything that is not a framework part.
uint64_t partAllocation(const blob_attr *msg);

class PartTally {
 public:
    // Takes one received message; anything that is not a part of a
    // framework message (no INT32 "objflag" first) is left out.
    void add(const blob_attr *msg);
    // The judgement of what was taken so far, a message still without its
    // last part judged as if no more were to come.
    Verdict verdict() const;
    // A message has begun and its last part ("MsgSize") is not in yet.
    bool open() const { return cur_.parts != 0; }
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
        uint64_t firstLo = 0, firstHi = 0;  // allocations the first part may have had
        bool firstBare = false;             // the first part holds no object
        uint64_t rest = 0;                  // allocations of the parts after the first
        bool shaped = true;                 // every part before the last could be one
        bool timers = false;                // a polling timer was seen
    };
    void close(uint32_t msgSize);
    Verdict judgeOpen() const;
    void note(Verdict v);

    Message cur_;
    bool lost_ = false;
    bool unjudged_ = false;
    unsigned parts_ = 0;
    uint64_t bytes_ = 0;
    uint64_t announced_ = 0;
    unsigned announcements_ = 0;
};

}  // namespace vyn::bus
