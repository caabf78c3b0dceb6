// Bus connections and the two ways of sending a message to a named object.
#include "bus/transport.h"

#include <unistd.h>

#include "codec/encoder.h"
#include "internal/status.h"

namespace vyn::bus {
namespace {

constexpr int kConnectAttempts = 6;
constexpr unsigned kConnectPauseSeconds = 1;
constexpr int32_t kReservdRegisteredBit = 0x20;
constexpr int kSendUbusTimeoutMs = 30000;

// Frees the connection and the buffer of a send on every path.
struct SendResources {
    ubus_context *ctx = nullptr;
    blob_buf buf{};
    ~SendResources() {
        if (buf.buf != nullptr)
            blob_buf_free(&buf);
        disconnect(ctx);
    }
};

int32_t mapInvokeStatus(int status) {
    return status == UBUS_STATUS_TIMEOUT ? kTimeout : status;
}

}  // namespace

ubus_context *connect(const char *socketPath) {
    return ubus_connect(socketPath);
}

void disconnect(ubus_context *ctx) {
    if (ctx != nullptr)
        ubus_free(ctx);
}

int32_t sendMsgToServer(const char *socketPath, const MsgHeader &msg, ubus_data_handler_t cb,
                        const char *obj, const char *method, int32_t timeoutMs, void *priv) {
    SendResources res;
    blob_buf_init(&res.buf, BLOBMSG_TYPE_TABLE);

    for (int attempt = 0; attempt < kConnectAttempts && res.ctx == nullptr; ++attempt) {
        res.ctx = connect(socketPath);
        if (res.ctx == nullptr) {
            HELP_LOG(CRITICAL, "libvynhelper{%s, %d}: ubus connect failed \n", "help_sendMsgToServer",
                     __LINE__);
            sleep(kConnectPauseSeconds);
        }
    }
    if (res.ctx == nullptr)
        return kFailed;

    res.ctx->sock.registered = (msg.ReservdFlag & kReservdRegisteredBit) != 0;

    uint32_t id = 0;
    if (ubus_lookup_id(res.ctx, obj, &id) != 0) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:ubus look-up failed", "help_sendMsgToServer", __LINE__);
        return kFailed;
    }

    auto invoke = [&](blob_buf *part) {
        return ubus_invoke(res.ctx, id, method, part->head, cb, priv, timeoutMs);
    };
    // Parts before the last: only a time-out stops the send.
    const codec::Encoded encoded = codec::encodeMessage(&res.buf, msg, [&](blob_buf *part) {
        return invoke(part) == UBUS_STATUS_TIMEOUT ? codec::PartAction::Abort
                                                   : codec::PartAction::Sent;
    });
    if (encoded == codec::Encoded::Aborted)
        return kTimeout;
    if (encoded == codec::Encoded::OutOfMemory) {
        // The rest of the message would arrive shorter than sent: send none of it.
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", "help_sendMsgToServer", __LINE__);
        return kFailed;
    }
    return mapInvokeStatus(invoke(&res.buf));
}

int32_t sendUbusMessage(const char *socketPath, blob_buf *buf, const char *obj, const char *method) {
    ubus_context *ctx = connect(socketPath);
    if (ctx == nullptr) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:Failed to create UBUS context for Devm\n",
                 "help_sendUbusMessage", __LINE__);
        return kFailed;
    }
    HELP_LOG(DEBUG, "libvynhelper{%s, %d}:Looking for ubus id for %s\n", "help_sendUbusMessage",
             __LINE__, obj);

    // The answer's data is not read; the record only gives the failure
    // message defined contents.
    struct {
        char sName[HELP_NAME_LEN];
        int32_t RespCode;
    } resp{};

    uint32_t id = 0;
    int32_t result = ubus_lookup_id(ctx, obj, &id);
    if (result != 0) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:UBUS_LOOPUP_ID Failed", "help_sendUbusMessage", __LINE__);
    } else {
        HELP_LOG(INFO, "libvynhelper{%s, %d}:Sending Message to %s...\n", "help_sendUbusMessage",
                 __LINE__, obj);
        result = ubus_invoke(ctx, id, method, buf->head, nullptr, &resp, kSendUbusTimeoutMs);
        if (result != 0) {
            HELP_LOG(ERROR,
                     "libvynhelper{%s, %d}:Error : ubus_invoke failed with RespCode: sName = %s "
                     "RespCode = %d for ID:%d and Method:%s..\n",
                     "help_sendUbusMessage", __LINE__, resp.sName, resp.RespCode,
                     static_cast<int>(id), method);
            HELP_LOG(ERROR, "libvynhelper{%s, %d}:Error : ubus_invoke failed with error code %d\n",
                     "help_sendUbusMessage", __LINE__, result);
        }
    }
    disconnect(ctx);
    return result;
}

}  // namespace vyn::bus
