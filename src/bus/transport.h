// Bus transport: connections, the chunked send of a message to a server
// object, and the plain send of a prepared blob. The connecting calls take
// the socket path to use (nullptr: the process-wide setting, see
// help_setSocketPath, which is the default socket unless set), so that tools
// and tests can reach a private bus; the ...On calls send over a connection
// the caller holds and neither connect nor disconnect.
#pragma once

#include <cstdint>

#include "libvynhelper.h"

namespace vyn::bus {

ubus_context *connect(const char *socketPath);
void disconnect(ubus_context *ctx);

// The process-wide socket path (help_setSocketPath, help_getSocketPath);
// nullptr: the default socket. VYN_SOCKET_ENV is read once, before the
// first use or setting; a setting that fails leaves the path as it was.
bool setSocketPath(const char *path);
const char *socketPath();

// What one send found out beyond its status, for a caller that shows it.
struct SendReport {
    // The text of the ERROR line of an answer that lost parts (without the
    // log prefix); "" when there was none.
    char incomplete[320];
};

// help_sendMsgToServer; report (when given) is filled for this call alone.
int32_t sendMsgToServer(const char *socketPath, const MsgHeader &msg, ubus_data_handler_t cb,
                        const char *obj, const char *method, int32_t timeoutMs, void *priv,
                        SendReport *report = nullptr);
// help_sendMsgToServerCtx: the look-up and the parts over ctx.
int32_t sendMsgToServerOn(ubus_context *ctx, const MsgHeader &msg, ubus_data_handler_t cb,
                          const char *obj, const char *method, int32_t timeoutMs, void *priv,
                          SendReport *report = nullptr);

// help_sendUbusMessage's time-out for the answer.
constexpr int kSendUbusTimeoutMs = 30000;

// help_sendUbusMessage.
int32_t sendUbusMessage(const char *socketPath, blob_buf *buf, const char *obj, const char *method);
// help_sendUbusMessageCtx: the look-up and the invocation over ctx.
int32_t sendUbusMessageOn(ubus_context *ctx, blob_buf *buf, const char *obj, const char *method);

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonicNs();

// Before a method handler's reply part: when the daemon has not yet read
// everything written on ctx, hands it the processor until it has (20 ms at
// most); returns at once when nothing is unread. A daemon that reads a
// whole burst of parts before it writes any to the caller (upstream's
// does) would otherwise pass its queue limit and drop parts; paced, it
// passes each part on before the next one comes.
void paceReplies(ubus_context *ctx);

}  // namespace vyn::bus
