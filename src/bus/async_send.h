// Sends and answers that run on the caller's uloop instead of waiting: a
// gate that lets a writer go once the bus socket takes more, and the
// asynchronous send itself.
#pragma once

#include <cstdint>

#include "bus/part_encoder.h"
#include "libvynhelper.h"

namespace vyn::bus {

// A writer waiting for room on a context's socket.
struct WriteWaiter {
    list_head link{nullptr, nullptr};  // in the gate's queue while waiting
    void *gate = nullptr;              // that gate
    void (*ready)(WriteWaiter *) = nullptr;
};

// Calls w->ready at once when nobody waits before it and the socket of ctx
// reports room (POLLOUT: at most a quarter of its send buffer queued), else
// from the loop once it does, in the order the writers came. A socket that
// failed counts as ready: the write then reports the failure.
void whenWritable(ubus_context *ctx, WriteWaiter *w);
// Takes w out of its queue; nothing when it does not wait.
void stopWaiting(WriteWaiter *w);

// What an asynchronous send sends: a message in parts, or one prepared blob.
struct AsyncTarget {
    const char *fn;            // the exported call, for log lines
    const char *obj;
    const char *method;
    int32_t timeoutMs;         // per invocation; <= 0: none
    bool message;              // parts of a framework message: time-out and
                               // loss get the library's own statuses
    const char *lookupFailure;  // the CRITICAL line when obj is not found
    ubus_data_handler_t cb;
    // Logs a failed send's final status (nullptr: nothing to log).
    void (*reportFailure)(int32_t status);
};

// help_sendMsgToServerAsync and the sends built on it. msg (a message send)
// or blob (copied; a one-invocation send) gives what goes out; skip starts
// a send that ends with 0 without sending (an operation the peer does not
// take). The object is looked up over ctx first.
int32_t startAsyncSend(ubus_context *ctx, const AsyncTarget &target, const MsgHeader *msg,
                       const blob_attr *blob, bool skip, VynSendDone done, void *priv,
                       VynAsyncSend **handle);
void cancelAsyncSend(VynAsyncSend *send);

}  // namespace vyn::bus
