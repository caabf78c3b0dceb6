// The web socket daemon's messages: encoding and decoding of WsdData, and
// the status notification.
#include "web/wsd.h"

#include "bus/async_send.h"
#include "bus/transport.h"
#include "codec/attr_number.h"
#include "codec/blob_view.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/notify.h"
#include "internal/no_function_check.h"
#include "internal/status.h"

namespace vyn::web {
namespace {

// The header words a decoded message starts from: a value-flavour message.
constexpr MsgHeader kPresetHeader{1, 4, 4, 1, 0, nullptr};

}  // namespace

void wsdDataToBlob(blob_buf *buf, const WsdData &data) {
    // The buffer holds no storage by contract; starting from a cleared one
    // also makes "MsgSize" that of a fresh allocation.
    *buf = blob_buf{};
    // The four values follow a whole message only: after one cut short by a
    // failed allocation they would stand where the receiver expects objects
    // or "MsgSize", a message with a hole. Nothing is written after a value
    // that did not go in either.
    if (codec::objListToBlob(buf, data.Msg, nullptr, nullptr))
        (void)codec::writeRows<kWsdFields>(buf, &data);
}

int blobToWsdData(const blob_attr *attr, WsdData &data) {
    ObjList *head = HELP_CREATE_OBJ();
    if (head == nullptr)
        return kFailed;
    data.Msg = kPresetHeader;
    data.Msg.ObjListHead = head;
    const char *area = nullptr;
    size_t len = 0;
    if (!codec::valueArea(attr, area, len))
        return kOk;
    codec::blobToObjList(area, len, data.Msg);
    codec::forEachAttr(area, len, [&data](const codec::AttrView &v) {
        uint32_t n = 0;
        for (const Field &f : kWsdFields)
            if (f.blobType == v.type && v.named(f.key, std::strlen(f.key)) && codec::attrNumber(v, n))
                setFieldNumber(&data, f, n);
    });
    return kOk;
}

namespace {

// Builds the status notification and hands it to send (with arg; the
// status of the send); everything allocated is released before it returns.
// (Calls through function pointers of this library only.)
VYN_NO_FUNCTION_CHECK int32_t sendStatus(uint32_t id, uint8_t type, const char *text,
                   int32_t (*send)(blob_buf *buf, void *arg), void *arg) {
    ParamList *head = HELP_CREATE_PARAM();
    if (head == nullptr)
        return kFailed;
    if (help_paramListOnly(head, kStatusParamName, 0, text, 0) == nullptr) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}: malloc failed\n", "help_sendStatusToWeb", __LINE__);
        help_delParam(head, HELP_DELPARAM_ALL);
        return kFailed;
    }
    NotifyList notify{id, type, head};
    blob_buf buf{};
    int32_t result = kFailed;
    // A notification cut short (its pair did not fit) is not sent: the
    // daemon would take it for a status without its text.
    if (!codec::notifyListToBlob(&buf, notify)) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}: malloc failed\n", "help_sendStatusToWeb", __LINE__);
    } else {
        result = send(&buf, arg);
        if (result == kFailed)
            HELP_LOG(ERROR, "libvynhelper{%s, %d}:send Ubus status message to wsd failed",
                     "help_sendStatusToWeb", __LINE__);
    }
    help_delParam(head, HELP_DELPARAM_ALL);
    blob_buf_free(&buf);
    return result;
}

}  // namespace

int32_t sendStatusToWeb(const char *socketPath, uint32_t id, uint8_t type, const char *text) {
    return sendStatus(id, type, text, [](blob_buf *buf, void *path) {
        return bus::sendUbusMessage(static_cast<const char *>(path), buf, kWsdObject, kWsdStatusMethod);
    }, const_cast<char *>(socketPath));
}

int32_t sendStatusToWebOn(ubus_context *ctx, uint32_t id, uint8_t type, const char *text) {
    return sendStatus(id, type, text, [](blob_buf *buf, void *on) {
        return bus::sendUbusMessageOn(static_cast<ubus_context *>(on), buf, kWsdObject, kWsdStatusMethod);
    }, ctx);
}

namespace {

void reportWsdFailure(int32_t result) {
    HELP_LOG(ERROR, "libvynhelper{%s, %d}:Error : ubus_invoke failed with error code %d\n",
             "help_sendStatusToWebAsync", __LINE__, result);
}

}  // namespace

int32_t sendStatusToWebAsync(ubus_context *ctx, uint32_t id, uint8_t type, const char *text,
                             VynSendDone done, void *priv, VynAsyncSend **handle) {
    struct Start {
        ubus_context *ctx;
        VynSendDone done;
        void *priv;
        VynAsyncSend **handle;
    } start{ctx, done, priv, handle};
    return sendStatus(id, type, text, [](blob_buf *buf, void *arg) {
        const auto *a = static_cast<const Start *>(arg);
        const bus::AsyncTarget target{"help_sendStatusToWebAsync", kWsdObject, kWsdStatusMethod,
                                      bus::kSendUbusTimeoutMs, false, "UBUS_LOOPUP_ID Failed", nullptr,
                                      reportWsdFailure};
        return bus::startAsyncSend(a->ctx, target, nullptr, buf->head, false, a->done, a->priv,
                                   a->handle);
    }, &start);
}

}  // namespace vyn::web
