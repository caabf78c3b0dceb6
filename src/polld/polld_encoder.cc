// The polling encoder's reply sink, and the one-invocation request to the
// polling daemon.
#include "polld/polld_encoder.h"

#include "bus/async_send.h"
#include "bus/transport.h"
#include "internal/status.h"

namespace vyn::polld {
namespace {

constexpr const char kSender[] = "ubusMsgToPolld";
// Reported in the log line of a failed connection.
constexpr int kNoContextCode = -221;

bool supported(int op) { return op == MOPT_GET || op == MOPT_TIMERACTION; }

void onPolldAnswer(ubus_request *, int, blob_attr *) {
    HELP_LOG(DEBUG, "libvynhelper{%s, %d}:GET Response Received from Polld\n", "polld_getValueCb",
             __LINE__);
}

// The buffer and connection of one request, released on every path.
struct Request {
    blob_buf buf{};
    ubus_context *ctx = nullptr;
    ~Request() {
        blob_buf_free(&buf);
        bus::disconnect(ctx);
    }
};

}  // namespace

bool objListToBlobPolld(blob_buf *buf, const MsgHeader &msg, ubus_context *ctx,
                        ubus_request_data *req, const TimeInfo &timers) {
    // Whatever the outcome help_objListToBlobPolld returns 0: a message that
    // ran out of memory stays in buf shorter, without a hole.
    const codec::Encoded done = encodePolld(buf, msg, timers, codec::replySink(ctx, req, [] {
        std::fputs("Your Msg May Not Be Sent Due To Overload \n", stderr);
    }));
    return done == codec::Encoded::Complete;
}

namespace {

// The request already in buf, over ctx.
int invokePolld(ubus_context *ctx, int op, blob_buf *buf) {
    uint32_t id = 0;
    if (ubus_lookup_id(ctx, kPolldObject, &id) != 0) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:UBUS_LOOPUP_ID Failed", kSender, __LINE__);
        return kFailed;
    }
    HELP_LOG(DEBUG, "libvynhelper{%s, %d}:Sending Message to Polld...\n", kSender, __LINE__);
    if (!supported(op)) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Only MOPT_GET/MOPT_TIMERACTION supported %d not supported\n",
                 kSender, __LINE__, op);
        return kOk;
    }
    const int result = ubus_invoke(ctx, id, kPolldMethod, buf->head, onPolldAnswer, nullptr,
                                   kPolldTimeoutMs);
    if (result != 0)
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Failed to send blob message ubus_invoke return value :%d \n",
                 kSender, __LINE__, result);
    return result;
}

// A message cut short by a failed allocation (or without any storage) is
// not sent: the daemon would poll for part of the items.
bool encodeRequest(Request &r, const MsgHeader &msg, const TimeInfo &timers) {
    if (objListToBlobPolld(&r.buf, msg, nullptr, nullptr, timers))
        return true;
    HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", kSender, __LINE__);
    return false;
}

void reportPolldFailure(int32_t result) {
    HELP_LOG(ERROR, "libvynhelper{%s, %d}:Failed to send blob message ubus_invoke return value :%d \n",
             kSender, __LINE__, result);
}

}  // namespace

int32_t sendToPolldAsync(ubus_context *ctx, int op, const MsgHeader &msg, const TimeInfo &timers,
                         VynSendDone done, void *priv, VynAsyncSend **handle) {
    Request r;
    if (!encodeRequest(r, msg, timers))
        return kFailed;
    const bus::AsyncTarget target{"ubusMsgToPolldAsync", kPolldObject,       kPolldMethod,
                                  kPolldTimeoutMs,       false,              "UBUS_LOOPUP_ID Failed",
                                  onPolldAnswer,         reportPolldFailure};
    const bool skip = !supported(op);
    const int32_t started = bus::startAsyncSend(ctx, target, nullptr, r.buf.head, skip, done, priv, handle);
    if (started == kOk && skip)
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Only MOPT_GET/MOPT_TIMERACTION supported %d not supported\n",
                 kSender, __LINE__, op);
    return started;
}

int sendToPolld(const char *socketPath, int op, const MsgHeader &msg, const TimeInfo &timers) {
    Request r;
    if (!encodeRequest(r, msg, timers))
        return kFailed;
    r.ctx = bus::connect(socketPath);
    if (r.ctx == nullptr) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:Failed to create UBUS context for Polld %d \n",
                 kSender, __LINE__, kNoContextCode);
        return kFailed;
    }
    return invokePolld(r.ctx, op, &r.buf);
}

int sendToPolldOn(ubus_context *ctx, int op, const MsgHeader &msg, const TimeInfo &timers) {
    Request r;  // its ctx stays null: the caller's connection stays open
    if (!encodeRequest(r, msg, timers))
        return kFailed;
    return invokePolld(ctx, op, &r.buf);
}

}  // namespace vyn::polld
