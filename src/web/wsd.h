// Messages exchanged with the web socket daemon "wsd": a whole message
// followed by four top-level values, and the status notification sent to
// its method "notify.status".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/flavour.h"
#include "libvynhelper.h"

namespace vyn::web {

constexpr const char kWsdObject[] = "wsd";
constexpr const char kWsdStatusMethod[] = "notify.status";
// The name of the one pair of a status notification.
constexpr const char kStatusParamName[] = "message";

// The four values after the message, in wire order; the decoder takes each
// by its name and type.
constexpr std::array<Field, 4> kWsdFields{{
    VYN_FIELD(WsdData, WsProtoId, "wsprotoid", BLOBMSG_TYPE_INT32, U32),
    VYN_FIELD(WsdData, Action, "action", BLOBMSG_TYPE_INT8, U32),
    VYN_FIELD(WsdData, Timer, "timer", BLOBMSG_TYPE_INT32, U32),
    VYN_FIELD(WsdData, Instance, "instance", BLOBMSG_TYPE_INT32, U32),
}};

// help_WsdDataToBlob.
void wsdDataToBlob(blob_buf *buf, const WsdData &data);

// help_blobToWsdData on a root attribute: 0, or -1 when the list head
// cannot be allocated (data untouched).
int blobToWsdData(const blob_attr *attr, WsdData &data);

// help_sendStatusToWeb through the bus at socketPath (nullptr: the default
// socket).
int32_t sendStatusToWeb(const char *socketPath, uint32_t id, uint8_t type, const char *text);
// help_sendStatusToWebCtx: over the caller's connection ctx.
int32_t sendStatusToWebOn(ubus_context *ctx, uint32_t id, uint8_t type, const char *text);
// help_sendStatusToWebAsync: the notification built now, sent from the loop.
int32_t sendStatusToWebAsync(ubus_context *ctx, uint32_t id, uint8_t type, const char *text,
                             VynSendDone done, void *priv, VynAsyncSend **handle);

}  // namespace vyn::web
