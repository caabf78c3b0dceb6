// Bus transport: connections, the chunked send of a message to a server
// object, and the plain send of a prepared blob. Each call takes the socket
// path to use (nullptr: the default socket), so that tools and tests can
// reach a private bus while the exported functions use the default.
#pragma once

#include <cstdint>

#include "libvynhelper.h"

namespace vyn::bus {

ubus_context *connect(const char *socketPath);
void disconnect(ubus_context *ctx);

// help_sendMsgToServer.
int32_t sendMsgToServer(const char *socketPath, const MsgHeader &msg, ubus_data_handler_t cb,
                        const char *obj, const char *method, int32_t timeoutMs, void *priv);

// What the ERROR line of the last sendMsgToServer on this thread said about
// an incomplete answer (without the prefix); "" when there was none.
const char *lastIncompleteAnswer();

// help_sendUbusMessage.
int32_t sendUbusMessage(const char *socketPath, blob_buf *buf, const char *obj, const char *method);

// Between the reply parts of a method handler: waits, 20 ms at most, until
// the daemon has read everything written on ctx. A daemon that reads a
// whole burst of parts before it writes any to the caller (upstream's
// does) would otherwise pass its queue limit and drop parts; paced, it
// passes each part on before the next one comes.
void paceReplies(ubus_context *ctx);

}  // namespace vyn::bus
