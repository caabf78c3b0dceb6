// C entry points: sending a prepared blob to a named object, flat parameter
// lists, the web socket daemon's messages, the polling daemon client and the
// struct mapping.
#include "bus/transport.h"
#include "codec/blob_view.h"
#include "internal/args.h"
#include "internal/status.h"
#include "libvynhelper.h"
#include "mapping/struct_map.h"
#include "polld/polld_decoder.h"
#include "polld/polld_encoder.h"
#include "polld/timer_list.h"
#include "web/flat.h"
#include "web/wsd.h"

// Checks the caller's pointers and hands over to the bus, web, polling and mapping code, turning
// pointers into references where the internals need a value. Functions that send give kFailed for
// a missing argument, while several converters give kOk even then, so their result does not show
// whether anything was converted. The variants with a Ctx suffix use the caller's connection;
// their counterparts pass a null socket path or context instead.
int32_t help_sendUbusMessage(struct blob_buf *buf, const char *obj, const char *method) noexcept {
    if (vyn::missingArgument(__func__, {buf, obj, method}) ||
        vyn::missingArgument(__func__, {buf->head}))
        return vyn::kFailed;
    return vyn::bus::sendUbusMessage(nullptr, buf, obj, method);
}

int32_t help_sendUbusMessageCtx(struct ubus_context *ctx, struct blob_buf *buf, const char *obj,
                                const char *method) noexcept {
    // Two calls in this order: a single argument list would read buf->head before buf itself had
    // been checked, and the || skips the second call when the first one finds a gap.
    if (vyn::missingArgument(__func__, {ctx, buf, obj, method}) ||
        vyn::missingArgument(__func__, {buf->head}))
        return vyn::kFailed;
    return vyn::bus::sendUbusMessageOn(ctx, buf, obj, method);
}

int help_constructParamListFromBlob(struct blob_attr *attr, ParamList *head) noexcept {
    const char *data = nullptr;
    size_t len = 0;
    // With a missing argument or a root without a value area the list stays as it was, and the
    // result is still kOk.
    if (!vyn::missingArgument(__func__, {attr, head}) && vyn::codec::valueArea(attr, data, len))
        vyn::web::paramListFromBlob(data, len, head);
    return vyn::kOk;
}

// Has no check of its own because blobMessageFromParamList tests both pointers itself and logs its
// result on each way out.
int help_constructBlobMessageFromParamList(struct blob_buf *buf, ParamList *head) noexcept {
    return vyn::web::blobMessageFromParamList(buf, head);
}

int help_WsdDataToBlob(struct blob_buf *buf, WsdData *data) noexcept {
    if (!vyn::missingArgument(__func__, {buf, data}))
        vyn::web::wsdDataToBlob(buf, *data);
    return vyn::kOk;
}

// Overwrites data->Msg, including its ObjListHead, without releasing a list already hanging there;
// the caller has to do that first. A root without a value area still gives kOk, with preset header
// words and an empty list.
int help_blobToWsdData(struct blob_attr *attr, WsdData *data) noexcept {
    if (vyn::missingArgument(__func__, {attr, data}))
        return vyn::kFailed;
    return vyn::web::blobToWsdData(attr, *data);
}

int32_t help_sendStatusToWeb(uint32_t id, uint8_t type, const char *text) noexcept {
    if (vyn::missingArgument(__func__, {text}))
        return vyn::kFailed;
    // The null path selects the default socket.
    return vyn::web::sendStatusToWeb(nullptr, id, type, text);
}

int32_t help_sendStatusToWebCtx(struct ubus_context *ctx, uint32_t id, uint8_t type, const char *text) noexcept {
    if (vyn::missingArgument(__func__, {ctx, text}))
        return vyn::kFailed;
    return vyn::web::sendStatusToWebOn(ctx, id, type, text);
}

// ---- polling daemon client -------------------------------------------

TimeInfo *help_createTimerList(void) noexcept {
    return vyn::polld::createTimerList();
}

int help_addTimerList(TimeInfo *head, TimeInfo *desc) noexcept {
    if (vyn::missingArgument(__func__, {head, desc}))
        return vyn::kFailed;
    return vyn::polld::addTimers(*head, *desc);
}

void help_delTimerList(TimeInfo **head) noexcept {
    // *head is read only once head itself is known to be there, hence two calls joined by ||.
    if (vyn::missingArgument(__func__, {head}) || vyn::missingArgument(__func__, {*head}))
        return;
    // The callee gets the pointer by value and cannot clear it, so that is done here. A second
    // call then stops at the check above instead of releasing the list twice.
    vyn::polld::deleteTimerList(*head);
    *head = nullptr;
}

void help_printTimerList(TimeInfo *head) noexcept {
    if (!vyn::missingArgument(__func__, {head}))
        vyn::polld::printTimerList(*head);
}

int help_objListToBlobPolld(struct blob_buf *buf, MsgHeader *msg, struct ubus_context *ctx,
                            struct ubus_request_data *req, TimeInfo *timers) noexcept {
    // ctx and req are passed on without a check; only the buffer, the message and the timers are
    // required.
    if (!vyn::missingArgument(__func__, {buf, msg, timers}))
        vyn::polld::objListToBlobPolld(buf, *msg, ctx, req, *timers);
    return vyn::kOk;
}

// The third parameter is ignored, so its value has no effect. Use ubusMsgToPolldCtx to send over
// an existing connection.
int ubusMsgToPolld(int op, MsgHeader *msg, void * /*unused*/, TimeInfo *timers) noexcept {
    if (vyn::missingArgument(__func__, {msg, timers}))
        return vyn::kFailed;
    return vyn::polld::sendToPolld(nullptr, op, *msg, *timers);
}

int ubusMsgToPolldCtx(struct ubus_context *ctx, int op, MsgHeader *msg, TimeInfo *timers) noexcept {
    if (vyn::missingArgument(__func__, {ctx, msg, timers}))
        return vyn::kFailed;
    return vyn::polld::sendToPolldOn(ctx, op, *msg, *timers);
}

// The caller must have created msg->ObjListHead before the call. Without it nothing is decoded,
// yet the result is kOk as for a full decode.
int help_blobToObjListPolld(struct blob_attr *attr, MsgHeader *msg, TimeInfo *timers) noexcept {
    const char *data = nullptr;
    size_t len = 0;
    if (vyn::missingArgument(__func__, {attr, msg, timers}) ||
        vyn::missingArgument(__func__, {msg->ObjListHead}))
        return vyn::kOk;
    if (vyn::codec::valueArea(attr, data, len))
        vyn::polld::blobToObjListPolld(data, len, *msg, *timers);
    return vyn::kOk;
}

// ---- struct mapping ----------------------------------------------------

int32_t enumMapGet(EnumMap *table, int32_t count, char *text, int32_t *value, int32_t mode) noexcept {
    // The pointers are required only for a positive count, so a null table with a count of 0
    // passes this check and reaches enumLookup.
    if (count > 0 && vyn::missingArgument(__func__, {table, text, value}))
        return vyn::kFailed;
    return vyn::mapping::enumLookup(table, count, text, value, mode);
}

// A NULL object, record or map is a documented -1, without a log line.
int help_objlistToStructConv(ObjList *obj, void *rec, ParamMap *map, int32_t count) noexcept {
    if (obj == nullptr || rec == nullptr || map == nullptr)
        return vyn::kFailed;
    return vyn::mapping::objectToRecord(*obj, rec, map, count);
}

int help_structToObjlistConv(ObjList *obj, void *rec, ParamMap *map, int32_t count) noexcept {
    if (obj == nullptr || rec == nullptr || map == nullptr)
        return vyn::kFailed;
    return vyn::mapping::recordToObject(*obj, rec, map, count);
}

int help_structToObjlistMapping(ObjList *obj, void *rec, ParamMap *map) noexcept {
    if (obj == nullptr || rec == nullptr || map == nullptr)
        return vyn::kFailed;
    return vyn::mapping::recordIntoObject(*obj, rec, map, vyn::mapping::kUncountedPositions, __func__);
}

int help_structToObjlistMappingCount(ObjList *obj, void *rec, ParamMap *map, int32_t count) noexcept {
    if (obj == nullptr || rec == nullptr || map == nullptr)
        return vyn::kFailed;
    return vyn::mapping::recordIntoObject(*obj, rec, map, count, __func__);
}
