// The libubox headers for C++ tests, benchmarks and fuzz targets: they have no
// C++ guards of their own (as upstream's), so include them only through this
// header (or through libvynhelper.h / libubus.h) to get C linkage. Twin of
// src/internal/ubox.h for code that does not see the library's sources.
#pragma once

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
}
