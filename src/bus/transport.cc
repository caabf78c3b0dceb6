// Bus connections and the two ways of sending a message to a named object.
#include "bus/transport.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/part_tally.h"
#include "codec/encoder.h"
#include "internal/no_function_check.h"
#include "internal/status.h"

namespace vyn::bus {
namespace {

constexpr int kConnectAttempts = 6;
constexpr unsigned kConnectPauseSeconds = 1;
constexpr int32_t kReservdRegisteredBit = 0x20;
constexpr int kSendUbusTimeoutMs = 30000;

// Frees the connection of a send on every path.
struct Connection {
    ubus_context *ctx = nullptr;
    ~Connection() { disconnect(ctx); }
};

int32_t mapInvokeStatus(int status) {
    return status == UBUS_STATUS_TIMEOUT ? kTimeout : status;
}

// A daemon writes a run of parts in bursts: the socket counts as drained
// only after it stayed empty this long.
constexpr int kQuietMs = 5;
// A server waits at most this long per reply part for the daemon to take it.
constexpr long kPaceLimitUs = 20000;
constexpr long kPaceStepUs = 100;

// The last incomplete-answer line, for the tool (the library is not thread-safe;
// a thread_local would also make it need the dynamic loader for __tls_get_addr).
char gIncompleteReport[320];

bool inputArrives(const ubus_context *ctx) {
    pollfd pfd{ctx->sock.fd, POLLIN, 0};
    return poll(&pfd, 1, kQuietMs) > 0 && (pfd.revents & POLLIN) != 0;
}

// Invokes on one connection and passes the answers on to the caller's
// handler. A large answer comes as a run of parts that a daemon queues for
// this connection up to a limit (upstream's drops what passes it), so while
// more is arriving each part is only copied aside; the handler gets the
// parts, in order, whenever the socket has been quiet for kQuietMs, once
// the answer's last part is in, and at the end.
// The parts of all answers are tallied: an answer that lost parts is
// reported, not taken for a whole one.
class AnswerRelay {
 public:
    AnswerRelay(ubus_context *ctx, ubus_data_handler_t cb, void *priv, const char *obj)
        : ctx_(ctx), cb_(cb), priv_(priv), obj_(obj) {}

    int invoke(uint32_t id, const char *method, blob_attr *msg, int timeoutMs) {
        Invocation inv{};
        inv.relay = this;
        int status = ubus_invoke_async(ctx_, id, method, msg, &inv.req);
        if (status != 0)
            return status;
        inv.req.data_cb = onData;
        inv.req.priv = priv_;
        status = ubus_complete_request(ctx_, &inv.req, timeoutMs);
        deliverAll(&inv.req);
        return status;
    }

    // After the last invocation: true when every answer message that began
    // also ended whole (a server may answer each request part with a part
    // of its answer); otherwise the ERROR line is logged.
    bool answersWhole(const char *method) {
        if (tally_.complete())
            return true;
        reportIncomplete(method);
        return false;
    }

 private:
    // The request comes first: the handler gets back to the relay from it.
    struct Invocation {
        ubus_request req;
        AnswerRelay *relay;
    };

    static void onData(ubus_request *req, int type, blob_attr *msg) {
        AnswerRelay &self = *reinterpret_cast<Invocation *>(req)->relay;
        self.tally_.add(msg);
        if (self.cb_ == nullptr)
            return;
        const size_t len = blob_pad_len(msg);
        auto *part = static_cast<Part *>(std::malloc(sizeof(Part) + len));
        if (part == nullptr) {
            // no room to set it aside: hand over what waits, then this one
            self.deliverAll(req);
            self.handOver(req, type, msg);
            return;
        }
        part->next = nullptr;
        part->type = type;
        std::memcpy(part->bytes, msg, len);
        *self.tail_ = part;
        self.tail_ = &part->next;
        // With the answer's last part here only its STATUS is to come, which
        // the client library may already have read off the socket with this
        // part: waiting for the socket to go quiet would only cost the wait.
        if (!self.tally_.open()) {
            self.deliverAll(req);
            return;
        }
        while (self.head_ != nullptr && !inputArrives(self.ctx_))
            self.deliverOne(req);
    }

    void deliverOne(ubus_request *req) {
        Part *part = head_;
        head_ = part->next;
        if (head_ == nullptr)
            tail_ = &head_;
        handOver(req, part->type, reinterpret_cast<blob_attr *>(part->bytes));
        std::free(part);
    }

    VYN_NO_FUNCTION_CHECK void handOver(ubus_request *req, int type, blob_attr *msg) {
        cb_(req, type, msg);
    }

    void deliverAll(ubus_request *req) {
        while (head_ != nullptr)
            deliverOne(req);
    }

    void reportIncomplete(const char *method) {
        char *text = gIncompleteReport;
        const size_t size = sizeof gIncompleteReport;
        if (tally_.announcements() == 0)
            std::snprintf(text, size,
                          "Incomplete answer from %s %s: %u part(s), %" PRIu64
                          " bytes received, no \"MsgSize\" announced",
                          obj_, method, tally_.parts(), tally_.bytes());
        else
            std::snprintf(text, size,
                          "Incomplete answer from %s %s: %u part(s), %" PRIu64
                          " bytes received against %" PRIu64 " announced in \"MsgSize\"%s",
                          obj_, method, tally_.parts(), tally_.bytes(), tally_.announced(),
                          tally_.open() ? ", and a message without its last part" : "");
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:%s\n", "help_sendMsgToServer", __LINE__, text);
    }

    // An answer part set aside, in a list in arrival order.
    struct Part {
        Part *next;
        int type;
        alignas(4) uint8_t bytes[];
    };

    ubus_context *ctx_;
    ubus_data_handler_t cb_;
    void *priv_;
    const char *obj_;
    PartTally tally_;
    Part *head_ = nullptr;
    Part **tail_ = &head_;
};

// The process-wide socket path: empty for the default socket. A copy, so
// that the caller's text (or the environment) may change afterwards.
char gSocketPath[sizeof(sockaddr_un::sun_path)];
bool gSocketPathKnown = false;  // set, or read from the environment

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

}  // namespace

bool setSocketPath(const char *path) {
    gSocketPathKnown = true;
    return storeSocketPath(path, "the caller");
}

const char *socketPath() {
    if (!gSocketPathKnown) {
        gSocketPathKnown = true;
        storeSocketPath(std::getenv(VYN_SOCKET_ENV), VYN_SOCKET_ENV);
    }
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
                        const char *obj, const char *method, int32_t timeoutMs, void *priv) {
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
    return sendMsgToServerOn(res.ctx, msg, cb, obj, method, timeoutMs, priv);
}

int32_t sendMsgToServerOn(ubus_context *ctx, const MsgHeader &msg, ubus_data_handler_t cb,
                          const char *obj, const char *method, int32_t timeoutMs, void *priv) {
    gIncompleteReport[0] = '\0';
    uint32_t id = 0;
    if (ubus_lookup_id(ctx, obj, &id) != 0) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:ubus look-up failed", "help_sendMsgToServer", __LINE__);
        return kFailed;
    }

    blob_buf buf{};
    blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
    AnswerRelay relay(ctx, cb, priv, obj);
    auto invoke = [&](blob_buf *part) { return relay.invoke(id, method, part->head, timeoutMs); };
    // Parts before the last: only a time-out stops the send.
    const codec::Encoded encoded = codec::encodeMessage(&buf, msg, [&](blob_buf *part) {
        return invoke(part) == UBUS_STATUS_TIMEOUT ? codec::PartAction::Abort
                                                   : codec::PartAction::Sent;
    });
    int32_t result;
    if (encoded == codec::Encoded::Aborted) {
        result = kTimeout;
    } else if (encoded == codec::Encoded::OutOfMemory) {
        // The rest of the message would arrive shorter than sent: send none of it.
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", "help_sendMsgToServer", __LINE__);
        result = kFailed;
    } else {
        result = mapInvokeStatus(invoke(&buf));
        if (result == kOk && !relay.answersWhole(method))
            result = kIncomplete;
    }
    if (buf.buf != nullptr)
        blob_buf_free(&buf);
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

const char *lastIncompleteAnswer() {
    return gIncompleteReport;
}

void paceReplies(ubus_context *ctx) {
    for (long waited = 0; waited < kPaceLimitUs; waited += kPaceStepUs) {
        int unread = 0;
        if (ioctl(ctx->sock.fd, SIOCOUTQ, &unread) != 0 || unread == 0)
            return;
        const timespec step{0, kPaceStepUs * 1000};
        nanosleep(&step, nullptr);
    }
}

}  // namespace vyn::bus
