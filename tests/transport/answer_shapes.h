// Messages of a given shape and their parts as the encoder writes them, for
// the tests of the completeness rule: on parts in memory and through a bus.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/encoder.h"
#include "answer_count.h"
#include "libhelper.h"
#include "test_support.h"

namespace vyn::test {

using Part = std::vector<uint8_t>;

// Objects of `params` parameters whose values are `valueLen` characters;
// every object's name has the same length, so that every part but the last
// holds as many objects as the others.
struct Shape {
    const char *name;
    int params;
    int valueLen;
    bool shortNames = false;  // "Obj.000001." and "P001" instead of the usual lengths
};

inline const Shape kShapes[] = {
    {"ten parameters of 16 characters", 10, 16},
    {"three parameters of 60 characters", 3, 60},
    // every part but the last 20224 bytes long, a whole number of steps
    {"three parameters of 60 characters, short names", 3, 60, true},
    {"one parameter of 200 characters", 1, 200},
    {"one parameter of 600 characters", 1, 600},
};
inline constexpr int kStepShape = 2;

inline MsgHeader shapedMessage(const Shape &shape, int objects) {
    MsgHeader msg = newMessage(4);
    auto *head = static_cast<ObjList *>(msg.ObjListHead);
    char name[64];
    for (int o = 0; o < objects; ++o) {
        std::snprintf(name, sizeof name, shape.shortNames ? "Obj.%06d." : "Device.Sample.Object.%06d.", o);
        ObjList *obj = help_addObjList(head, name, static_cast<uint16_t>(o), 7, 2, 0);
        for (int p = 0; p < shape.params; ++p) {
            std::snprintf(name, sizeof name, shape.shortNames ? "P%03d" : "ParameterName%011d", p);
            std::string value = "value-" + std::to_string(o * shape.params + p);
            value.resize(static_cast<size_t>(shape.valueLen), 'v');
            help_addParamList(obj, name, static_cast<int16_t>(p), value.c_str(), 0);
        }
    }
    return msg;
}

// Calls sent(part) for every part of msg, in order, as a handler sends them
// (the last one, left in the buffer, too). With a used buffer, the first
// part comes from an allocation grown by `reused` bytes for an earlier
// message. False when the encoder did not complete.
template <class Sent>
bool forEachPart(const MsgHeader &msg, Sent &&sent, int reused = 0) {
    blob_buf buf{};
    if (reused > 0) {
        blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
        blob_buf_grow(&buf, reused);
    }
    auto partFull = [&sent](blob_buf *b) {
        sent(b);
        return codec::PartAction::Sent;
    };
    const bool complete = codec::encodeMessage(&buf, msg, partFull) == codec::Encoded::Complete;
    if (complete)
        sent(&buf);
    blob_buf_free(&buf);
    return complete;
}

// The objects of one part: every part but the last of a message of the
// shape holds this many.
inline int objectsPerPart(const Shape &shape) {
    MsgHeader msg = shapedMessage(shape, 300);
    int objects = -1;
    forEachPart(msg, [&objects](blob_buf *b) {
        if (objects < 0)
            objects = objectsIn(b->head);
    });
    help_delMsg(&msg, 1);
    return objects;
}

// How many objects of the shape make a message of `count` parts.
inline int objectsForParts(const Shape &shape, int count) {
    return objectsPerPart(shape) * (count - 1) + 1;
}

}  // namespace vyn::test
