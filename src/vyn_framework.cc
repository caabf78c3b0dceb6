// C entry points: codec, notify codec, inspection, teardown, JSON text and the
// chunked server send.
// Each checks its arguments and hands over to the internals.
#include "bus/transport.h"
#include "codec/blob_view.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/inspect.h"
#include "codec/notify.h"
#include "internal/args.h"
#include "json/render.h"
#include "internal/status.h"
#include "libvynhelper.h"

using vyn::missingArgument;

// Checks arguments for the message codec, the notify codec, the JSON text and the server sends,
// then passes on to the internals. The result for a missing argument differs by function: the
// message and notify converters give kOk, the sends kFailed, the JSON text kNoMemory and the
// printing EOF. A caller that must tell a refused call from an empty result therefore has to check
// its own pointers. Decoding a message also resets two global counters.
int help_objListToBlob(struct blob_buf *buf, MsgHeader *msg, struct ubus_context *ctx,
                       struct ubus_request_data *req) noexcept {
    if (!missingArgument(__func__, {buf, msg}))
        vyn::codec::objListToBlob(buf, *msg, ctx, req);
    return vyn::kOk;
}

int help_RetStBlobMsg(struct blob_buf *buf, int status) noexcept {
    if (missingArgument(__func__, {buf}))
        return vyn::kFailed;
    return vyn::codec::statusReply(buf, status);
}

int help_blobToObjList(struct blob_attr *attr, MsgHeader *msg) noexcept {
    const char *data = nullptr;
    size_t len = 0;
    if (!missingArgument(__func__, {attr, msg}) && vyn::codec::valueArea(attr, data, len))
        vyn::codec::blobToObjList(data, len, *msg);
    // Both counters are cleared on each path, also when an argument was missing or the root had no
    // value area, so they read 0 after the call.
    nObjParamCount = 0;
    nMsgHeaderCount = 0;
    return vyn::kOk;
}

// Expects the attributes inside a root, not the root itself: blob_data(root) with blob_len(root).
// A null pointer gives 0 without a log line.
uint32_t help_getMsgType(struct blob_attr *data, uint32_t len) noexcept {
    if (data == nullptr)
        return 0;
    return vyn::codec::firstInt32(reinterpret_cast<const char *>(data), len);
}

int help_blobToDataModStat(struct blob_attr *attr, DataModStat *stat) noexcept {
    const char *data = nullptr;
    size_t len = 0;
    if (!missingArgument(__func__, {attr, stat}) && vyn::codec::valueArea(attr, data, len))
        vyn::codec::dataModStat(data, len, *stat);
    return vyn::kOk;
}

// A missing argument gives 0, which the caller cannot tell from a real difference of 0 ms.
int32_t help_getDiffTime(struct timeval *earlier, struct timeval *later) noexcept {
    if (missingArgument(__func__, {earlier, later}))
        return 0;
    return vyn::codec::diffTimeMs(*earlier, *later);
}

// With a nonzero freeHead the list head goes as well and msg->ObjListHead becomes null; the
// message record itself stays with the caller.
void help_delMsg(MsgHeader *msg, uint8_t freeHead) noexcept {
    if (!missingArgument(__func__, {msg}))
        vyn::codec::delMsg(*msg, freeHead != 0);
}

// The path goes on unchecked, null included; setSocketPath decides whether it is accepted.
int help_setSocketPath(const char *path) noexcept {
    return vyn::bus::setSocketPath(path) ? vyn::kOk : vyn::kFailed;
}

const char *help_getSocketPath(void) noexcept {
    return vyn::bus::socketPath();
}

struct ubus_context *help_ubusConnect(void) noexcept {
    return vyn::bus::connect(nullptr);
}

void help_ubusDisconnect(struct ubus_context *ctx) noexcept {
    vyn::bus::disconnect(ctx);
}

int32_t help_sendMsgToServer(MsgHeader *msg, ubus_data_handler_t cb, const char *obj,
                             const char *method, int32_t timeout, void *priv) noexcept {
    // cb and priv are left out of the check, so a call without a callback or private data is not
    // refused here.
    if (missingArgument(__func__, {msg, obj, method}))
        return vyn::kFailed;
    return vyn::bus::sendMsgToServer(nullptr, *msg, cb, obj, method, timeout, priv);
}

int32_t help_sendMsgToServerCtx(struct ubus_context *ctx, MsgHeader *msg, ubus_data_handler_t cb,
                                const char *obj, const char *method, int32_t timeout, void *priv) noexcept {
    if (missingArgument(__func__, {ctx, msg, obj, method}))
        return vyn::kFailed;
    return vyn::bus::sendMsgToServerOn(ctx, *msg, cb, obj, method, timeout, priv);
}

int help_notifyListToBlob(struct blob_buf *buf, NotifyList *list) noexcept {
    if (!missingArgument(__func__, {buf, list}))
        vyn::codec::notifyListToBlob(buf, *list);
    return vyn::kOk;
}

int help_blobToNotifyList(struct blob_attr *attr, NotifyList *list) noexcept {
    // Returns before the decode, as *list is dereferenced below; the caller's record stays as it
    // was.
    if (missingArgument(__func__, {attr, list}))
        return vyn::kOk;
    const char *data = nullptr;
    size_t len = 0;
    // A malformed root still gets its (empty) list.
    if (!vyn::codec::valueArea(attr, data, len))
        data = nullptr;
    vyn::codec::blobToNotifyList(data, len, *list);
    return vyn::kOk;
}

int32_t help_getJsonFormat(MsgHeader *msg, char **result) noexcept {
    if (missingArgument(__func__, {msg, result}))
        return vyn::kNoMemory;
    // *result is written only when there is a text, so a failure leaves the caller's pointer
    // unchanged. The text then belongs to the caller, who returns it through help_free.
    char *text = vyn::json::renderMessage(*msg);
    if (text == nullptr)
        return vyn::kNoMemory;
    *result = text;
    return vyn::kOk;
}

int help_printMsg(MsgHeader *msg) noexcept {
    if (missingArgument(__func__, {msg}))
        return EOF;
    return vyn::json::printMessage(*msg);
}
