// C entry points of the sends that do not block the loop and of the serving
// helper.
#include "bus/async_send.h"
#include "bus/serve.h"
#include "internal/args.h"
#include "internal/status.h"
#include "polld/polld_encoder.h"
#include "web/wsd.h"

// Returns -1 at once when a required argument is null, before anything is started. cb, priv and
// send are left out of that check, so a null in any of them goes on to startAsyncSend.
int32_t help_sendMsgToServerAsync(struct ubus_context *ctx, MsgHeader *msg, ubus_data_handler_t cb,
                                  const char *obj, const char *method, int32_t timeout, VynSendDone done,
                                  void *priv, VynAsyncSend **send) noexcept {
    // A function pointer does not convert to const void * by itself, so done needs the cast to
    // stand in the list with the data pointers.
    if (vyn::missingArgument(__func__, {ctx, msg, obj, method, reinterpret_cast<const void *>(done)}))
        return vyn::kFailed;
    const vyn::bus::AsyncTarget target{__func__, obj,  method, timeout, true, "ubus look-up failed",
                                       cb,       nullptr};
    // The message goes in as a MsgHeader and the ready-made blob stays null; sendStatusToWebAsync
    // does the reverse, passing no message and the head of a buffer it has already built.
    return vyn::bus::startAsyncSend(ctx, target, msg, nullptr, false, done, priv, send);
}

int32_t ubusMsgToPolldAsync(struct ubus_context *ctx, int op, MsgHeader *msg, TimeInfo *timers,
                            VynSendDone done, void *priv, VynAsyncSend **send) noexcept {
    if (vyn::missingArgument(__func__, {ctx, msg, timers, reinterpret_cast<const void *>(done)}))
        return vyn::kFailed;
    // msg and timers are dereferenced here, so the null check has to come first.
    return vyn::polld::sendToPolldAsync(ctx, op, *msg, *timers, done, priv, send);
}

// The notification is built during this call. If its parameter cannot be allocated or the pair
// does not fit, the result is -1 and startAsyncSend is never reached, so done is not handed on.
int32_t help_sendStatusToWebAsync(struct ubus_context *ctx, uint32_t id, uint8_t type, const char *text,
                                  VynSendDone done, void *priv, VynAsyncSend **send) noexcept {
    if (vyn::missingArgument(__func__, {ctx, text, reinterpret_cast<const void *>(done)}))
        return vyn::kFailed;
    return vyn::web::sendStatusToWebAsync(ctx, id, type, text, done, priv, send);
}

// A null handle is ignored without a log line.
void help_cancelSend(VynAsyncSend *send) noexcept {
    if (send != nullptr)
        vyn::bus::cancelAsyncSend(send);
}

int help_serve(struct ubus_context *ctx, struct ubus_object *obj, const char *method,
               VynServeHandler handler, void *priv, const VynServeLimits *limits) noexcept {
    if (vyn::missingArgument(__func__, {ctx, obj, method, reinterpret_cast<const void *>(handler)}))
        return vyn::kFailed;
    // ctx must be non-null but is not passed on; limits is passed on unchecked, null included.
    return vyn::bus::serve(obj, method, handler, priv, limits);
}

int help_serveEnd(struct ubus_object *obj, const char *method) noexcept {
    if (vyn::missingArgument(__func__, {obj, method}))
        return vyn::kFailed;
    return vyn::bus::serveEnd(obj, method);
}

// Failure here is a positive ubus status, not the -1 of help_serve, as a ubus method handler's
// return value becomes the call's status. msg may be null at this check.
int help_serveMethod(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                     const char *method, struct blob_attr *msg) noexcept {
    if (vyn::missingArgument(__func__, {ctx, obj, req, method}))
        return UBUS_STATUS_INVALID_ARGUMENT;
    return vyn::bus::serveMethod(ctx, obj, req, method, msg);
}

uint32_t help_servePeer(const VynServeRequest *req) noexcept {
    if (vyn::missingArgument(__func__, {req}))
        return 0;
    return vyn::bus::servePeer(*req);
}

uint32_t help_serveParts(const VynServeRequest *req) noexcept {
    if (vyn::missingArgument(__func__, {req}))
        return 0;
    return vyn::bus::serveParts(*req);
}

VynServeRequest *help_serveDefer(struct ubus_context *ctx, struct ubus_request_data *req) noexcept {
    if (vyn::missingArgument(__func__, {ctx, req}))
        return nullptr;
    return vyn::bus::serveDefer(ctx, req);
}

// Only req is checked: a null answer reaches serveAnswer together with status.
int help_serveAnswer(VynServeRequest *req, MsgHeader *answer, int status) noexcept {
    if (vyn::missingArgument(__func__, {req}))
        return vyn::kFailed;
    return vyn::bus::serveAnswer(req, answer, status);
}

// Takes a blob attribute where help_serveAnswer takes a MsgHeader; a null data is likewise passed
// on.
int help_serveReply(VynServeRequest *req, struct blob_attr *data, int status) noexcept {
    if (vyn::missingArgument(__func__, {req}))
        return vyn::kFailed;
    return vyn::bus::serveReply(req, data, status);
}
