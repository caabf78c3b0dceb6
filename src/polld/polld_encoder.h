// Encoding of polling messages, in reply pieces when large, and the request
// to the polling daemon.
#pragma once

#include <cstdio>

#include "codec/encoder.h"
#include "polld/polld_format.h"
#include "polld/timer_list.h"

namespace vyn::polld {

// The timer of an item, when the list has one for it; false when it did not
// go in.
[[nodiscard]] inline bool writeTimer(blob_buf *buf, const TimeInfo *timer) {
    return timer == nullptr || codec::writeFields<kTimerFields>(buf, timer);
}

// Encodes msg with the timers of the list under timers into buf; before each
// object codec::partBoundary applies the part threshold through partFull.
// The item index walks the timer list alongside the items, so encoding is
// one pass over both. As for messages, once an attribute cannot be added
// nothing more is written and buf keeps the pieces' objects written whole.
template <class PartFull>
[[nodiscard]] codec::Encoded encodePolld(blob_buf *buf, const MsgHeader &msg, const TimeInfo &timers,
                                         PartFull &&partFull) {
    using F = ValueFlavour;
    if (!codec::startPart(buf, msg))
        return codec::Encoded::OutOfMemory;
    auto *head = static_cast<ObjList *>(msg.ObjListHead);
    if (!carriesObjects(msg.SubOper) || head == nullptr)
        return codec::Encoded::Complete;
    TimerCursor cursor(timers);
    uint32_t sent = 0;  // no "MsgSize" here; the total is not used
    codec::Encoded result = codec::Encoded::Complete;
    forEachObject<F>(head, [&](ObjList *obj) {
        result = codec::partBoundary(buf, msg, partFull, sent);
        if (result != codec::Encoded::Complete)
            return false;
        const bool whole = codec::writeObject<F>(buf, obj, [&](blob_buf *b, bool bare) {
            if (bare)
                HELP_LOG(DEBUG, "libvynhelper{%s, %d}:ParamList is NULL for requested object: %s \n",
                         "help_objListToBlobPolld", __LINE__, obj->ObjName);
            return writeTimer(b, cursor.next());
        });
        if (!whole)
            result = codec::Encoded::OutOfMemory;
        return whole;
    });
    return result;
}

// help_objListToBlobPolld: reply pieces go out with ubus_send_reply when ctx
// and req are given; otherwise one buffer with an overload notice on
// standard error per further object. True when the whole message is in buf.
bool objListToBlobPolld(blob_buf *buf, const MsgHeader &msg, ubus_context *ctx,
                        ubus_request_data *req, const TimeInfo &timers);

// ubusMsgToPolld, on the bus at socketPath (nullptr: the default socket).
int sendToPolld(const char *socketPath, int op, const MsgHeader &msg, const TimeInfo &timers);
// ubusMsgToPolldCtx: over the caller's connection ctx.
int sendToPolldOn(ubus_context *ctx, int op, const MsgHeader &msg, const TimeInfo &timers);
// ubusMsgToPolldAsync: the message encoded now, sent from the loop.
int32_t sendToPolldAsync(ubus_context *ctx, int op, const MsgHeader &msg, const TimeInfo &timers,
                         VynSendDone done, void *priv, VynAsyncSend **handle);

}  // namespace vyn::polld
