// The libubox headers for C++ code: they have no C++ guards of their own (as
// upstream's), so C++ units include them only through this header (or through
// libvynhelper.h / libubus.h, which do the same) to get C linkage.
#pragma once

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
}
