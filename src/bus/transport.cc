// Bus connections and the two ways of sending a message to a named object.
#include "bus/transport.h"

#include <linux/sockios.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bus/answer_relay.h"
#include "bus/part_encoder.h"
#include "internal/status.h"

namespace vyn::bus {
namespace {

constexpr int kConnectAttempts = 6;
constexpr unsigned kConnectPauseSeconds = 1;
constexpr int32_t kReservdRegisteredBit = 0x20;

// Frees the connection of a send on every path.
struct Connection {
    ubus_context *ctx = nullptr;
    ~Connection() { disconnect(ctx); }
};

int32_t mapInvokeStatus(int status) {
    return status == UBUS_STATUS_TIMEOUT ? kTimeout : status;
}

// A server waits at most this long per reply part for the daemon to take
// the one before.
constexpr long kPaceLimitNs = 20 * 1000 * 1000;

// Bytes written on the connection that its peer has not read yet; 0 when
// that cannot be told.
int unreadBytes(const ubus_context *ctx) {
    int unread = 0;
    return ioctl(ctx->sock.fd, SIOCOUTQ, &unread) == 0 ? unread : 0;
}

// Invokes on one connection, the answers through the relay.
int invokeThrough(AnswerRelay &relay, ubus_context *ctx, uint32_t id, const char *method,
                  blob_attr *msg, int timeoutMs) {
    AnswerRelay::Request r{};
    int status = ubus_invoke_async(ctx, id, method, msg, &r.req);
    if (status != 0)
        return status;
    relay.bind(r);
    status = ubus_complete_request(ctx, &r.req, timeoutMs);
    relay.flush(&r.req);
    return status;
}

// The process-wide socket path: empty for the default socket. A copy, so
// that the caller's text (or the environment) may change afterwards. The
// environment is read once, before the first use or setting, whichever
// thread comes first.
char gSocketPath[sizeof(sockaddr_un::sun_path)];
pthread_once_t gSocketPathFromEnvironment = PTHREAD_ONCE_INIT;

bool storeSocketPath(const char *path, const char *source) {
    if (path == nullptr || *path == '\0') {
        gSocketPath[0] = '\0';
        return true;
    }
    if (std::strlen(path) >= sizeof gSocketPath) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:socket path from %s longer than %zu bytes: ignored\n",
                 "help_setSocketPath", __LINE__, source, sizeof gSocketPath - 1);
        return false;
    }
    std::strcpy(gSocketPath, path);
    return true;
}

void readSocketPathFromEnvironment() {
    storeSocketPath(std::getenv(VYN_SOCKET_ENV), VYN_SOCKET_ENV);
}

}  // namespace

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool setSocketPath(const char *path) {
    pthread_once(&gSocketPathFromEnvironment, readSocketPathFromEnvironment);
    return storeSocketPath(path, "the caller");
}

const char *socketPath() {
    pthread_once(&gSocketPathFromEnvironment, readSocketPathFromEnvironment);
    return gSocketPath[0] != '\0' ? gSocketPath : nullptr;
}

ubus_context *connect(const char *socketPath) {
    return ubus_connect(socketPath != nullptr ? socketPath : bus::socketPath());
}

void disconnect(ubus_context *ctx) {
    if (ctx != nullptr)
        ubus_free(ctx);
}

int32_t sendMsgToServer(const char *socketPath, const MsgHeader &msg, ubus_data_handler_t cb,
                        const char *obj, const char *method, int32_t timeoutMs, void *priv,
                        SendReport *report) {
    Connection res;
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
    return sendMsgToServerOn(res.ctx, msg, cb, obj, method, timeoutMs, priv, report);
}

int32_t sendMsgToServerOn(ubus_context *ctx, const MsgHeader &msg, ubus_data_handler_t cb,
                          const char *obj, const char *method, int32_t timeoutMs, void *priv,
                          SendReport *report) {
    if (report != nullptr)
        report->incomplete[0] = '\0';
    uint32_t id = 0;
    if (ubus_lookup_id(ctx, obj, &id) != 0) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:ubus look-up failed", "help_sendMsgToServer", __LINE__);
        return kFailed;
    }

    AnswerRelay relay(ctx, cb, priv);
    // The same encoder as the asynchronous send's, part by part. A part the
    // server refused (or that timed out) ends the send: the parts after it
    // would be refused too, or take as long.
    PartEncoder encoder;
    PartEncoder::Fill fill = encoder.begin(msg);
    int status = 0;
    while (fill != PartEncoder::Fill::OutOfMemory) {
        status = invokeThrough(relay, ctx, id, method, encoder.part(), timeoutMs);
        if (status != 0 || fill == PartEncoder::Fill::Last)
            break;
        fill = encoder.next();
    }
    if (fill == PartEncoder::Fill::OutOfMemory) {
        // The rest of the message would arrive shorter than sent: send none of it.
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", "help_sendMsgToServer", __LINE__);
        return kFailed;
    }
    int32_t result = mapInvokeStatus(status);
    if (result == kOk && relay.verdict() == Verdict::Incomplete) {
        char text[sizeof SendReport::incomplete];
        relay.describe(text, sizeof text, obj, method);
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:%s\n", "help_sendMsgToServer", __LINE__, text);
        if (report != nullptr)
            std::memcpy(report->incomplete, text, sizeof text);
        result = kIncomplete;
    }
    return result;
}

int32_t sendUbusMessage(const char *socketPath, blob_buf *buf, const char *obj, const char *method) {
    ubus_context *ctx = connect(socketPath);
    if (ctx == nullptr) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:Failed to create UBUS context for Devm\n",
                 "help_sendUbusMessage", __LINE__);
        return kFailed;
    }
    const int32_t result = sendUbusMessageOn(ctx, buf, obj, method);
    disconnect(ctx);
    return result;
}

int32_t sendUbusMessageOn(ubus_context *ctx, blob_buf *buf, const char *obj, const char *method) {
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
    return result;
}

void paceReplies(ubus_context *ctx) {
    if (unreadBytes(ctx) == 0)
        return;
    // The daemon is woken by what is waiting and reads it as soon as it
    // runs: give it the processor instead of a timer's worth of time.
    const int64_t deadline = monotonicNs() + kPaceLimitNs;
    do
        sched_yield();
    while (unreadBytes(ctx) != 0 && monotonicNs() < deadline);
}

}  // namespace vyn::bus
