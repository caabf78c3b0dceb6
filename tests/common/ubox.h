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

// Runs the event loop until uloop_end() (or a signal) ends it, or for at most
// MS milliseconds; returns what uloop_run() does. Tests wait with this, not
// with uloop_run_timeout(), which in upstream's libubox returns after the
// first round of events.
inline int uloopRunFor(int ms) {
    uloop_timeout guard{};
    guard.cb = [](uloop_timeout *) { uloop_end(); };
    uloop_timeout_set(&guard, ms);
    int status = uloop_run();
    uloop_timeout_cancel(&guard);
    return status;
}
