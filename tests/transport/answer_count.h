// Counting what answers hold without keeping them, for the transport tests.
#pragma once

#include <string>

#include "libvynhelper.h"

namespace vyn::test {

// The object tables of a part (a root attribute as a handler gets it).
inline int objectsIn(const blob_attr *part) {
    int objects = 0;
    blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, part, rem) {
        if (blobmsg_type(a) == BLOBMSG_TYPE_TABLE && std::string(blobmsg_name(a)) != "Mgh")
            ++objects;
    }
    return objects;
}

// What a handler that keeps nothing counted of the answers.
struct Received {
    int parts = 0;
    long objects = 0;
};

// A data handler whose private pointer is a Received.
inline void countReceived(ubus_request *req, int, blob_attr *msg) {
    auto &r = *static_cast<Received *>(req->priv);
    ++r.parts;
    r.objects += objectsIn(msg);
}

}  // namespace vyn::test
