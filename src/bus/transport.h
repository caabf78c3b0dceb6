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
// nullptr: the default socket. The first use reads VYN_SOCKET_ENV.
bool setSocketPath(const char *path);
const char *socketPath();

// help_sendMsgToServer.
int32_t sendMsgToServer(const char *socketPath, const MsgHeader &msg, ubus_data_handler_t cb,
                        const char *obj, const char *method, int32_t timeoutMs, void *priv);
// help_sendMsgToServerCtx: the look-up and the parts over ctx.
int32_t sendMsgToServerOn(ubus_context *ctx, const MsgHeader &msg, ubus_data_handler_t cb,
                          const char *obj, const char *method, int32_t timeoutMs, void *priv);

// What the ERROR line of the last sendMsgToServer(On) on this thread said
// about an incomplete answer (without the prefix); "" when there was none.
const char *lastIncompleteAnswer();

// help_sendUbusMessage.
int32_t sendUbusMessage(const char *socketPath, blob_buf *buf, const char *obj, const char *method);
// help_sendUbusMessageCtx: the look-up and the invocation over ctx.
int32_t sendUbusMessageOn(ubus_context *ctx, blob_buf *buf, const char *obj, const char *method);

// Between the reply parts of a method handler: waits, 20 ms at most, until
// the daemon has read everything written on ctx. A daemon that reads a
// whole burst of parts before it writes any to the caller (upstream's
// does) would otherwise pass its queue limit and drop parts; paced, it
// passes each part on before the next one comes.
void paceReplies(ubus_context *ctx);

}  // namespace vyn::bus
