// Decoding of blob messages into object lists.
#pragma once

#include <cstddef>

#include "libvynhelper.h"

namespace vyn::codec {

// Tables nested deeper than this (the root's payload is level 0, object
// tables level 1) are skipped.
constexpr int kMaxTableDepth = 16;

// help_blobToObjList on the value area [data, data + len) of a message.
void blobToObjList(const char *data, size_t len, MsgHeader &msg);

}  // namespace vyn::codec
