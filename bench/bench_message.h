// The message every benchmark measures: value flavour, `objects` objects of
// kParams parameters, names ~24 bytes and values ~16, released with its list.
#pragma once

#include "libvynhelper.h"
#include "test_support.h"

namespace vyn::bench {

constexpr int kParams = 10;

struct Message {
    MsgHeader msg;
    explicit Message(int objects) : msg(vyn::test::newMessage(4)) {
        vyn::test::fillValueMessage(msg, objects, kParams);
    }
    ~Message() { help_delMsg(&msg, 1); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
};

}  // namespace vyn::bench
