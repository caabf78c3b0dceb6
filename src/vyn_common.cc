// C entry points: sending a prepared blob to a named object, flat parameter
// lists and the web socket daemon's messages.
#include "bus/transport.h"
#include "codec/blob_view.h"
#include "internal/args.h"
#include "internal/status.h"
#include "libvynhelper.h"
#include "web/flat.h"
#include "web/wsd.h"

int32_t help_sendUbusMessage(struct blob_buf *buf, const char *obj, const char *method) noexcept {
    if (vyn::missingArgument(__func__, {buf, obj, method}) ||
        vyn::missingArgument(__func__, {buf->head}))
        return vyn::kFailed;
    return vyn::bus::sendUbusMessage(nullptr, buf, obj, method);
}

int help_constructParamListFromBlob(struct blob_attr *attr, ParamList *head) noexcept {
    const char *data = nullptr;
    size_t len = 0;
    if (!vyn::missingArgument(__func__, {attr, head}) && vyn::codec::valueArea(attr, data, len))
        vyn::web::paramListFromBlob(data, len, head);
    return vyn::kOk;
}

int help_constructBlobMessageFromParamList(struct blob_buf *buf, ParamList *head) noexcept {
    return vyn::web::blobMessageFromParamList(buf, head);
}

int help_WsdDataToBlob(struct blob_buf *buf, WsdData *data) noexcept {
    if (!vyn::missingArgument(__func__, {buf, data}))
        vyn::web::wsdDataToBlob(buf, *data);
    return vyn::kOk;
}

int help_blobToWsdData(struct blob_attr *attr, WsdData *data) noexcept {
    if (vyn::missingArgument(__func__, {attr, data}))
        return vyn::kFailed;
    return vyn::web::blobToWsdData(attr, *data);
}

int32_t help_sendStatusToWeb(uint32_t id, uint8_t type, const char *text) noexcept {
    if (vyn::missingArgument(__func__, {text}))
        return vyn::kFailed;
    return vyn::web::sendStatusToWeb(nullptr, id, type, text);
}
