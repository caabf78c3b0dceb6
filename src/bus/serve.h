// The serving side of requests sent in parts: gathering per caller under
// bounds, the whole request to a handler, and answers written part by part
// from the loop (help_serve and its companions).
#pragma once

#include "libvynhelper.h"

namespace vyn::bus {

// Each request arrives with its own context (serveMethod's); obj's context
// is not kept.
int serve(ubus_object *obj, const char *method, VynServeHandler handler, void *priv,
          const VynServeLimits *limits);
int serveEnd(ubus_object *obj, const char *method);
int serveMethod(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                blob_attr *msg);
uint32_t servePeer(const VynServeRequest &req);
uint32_t serveParts(const VynServeRequest &req);
VynServeRequest *serveDefer(ubus_context *ctx, ubus_request_data *req);
int serveAnswer(VynServeRequest *req, MsgHeader *answer, int status);
int serveReply(VynServeRequest *req, blob_attr *data, int status);

// Defaults of VynServeLimits.
constexpr uint32_t kServeExpiryMs = 30000;
constexpr uint32_t kServeMaxCallers = 64;
constexpr uint64_t kServeMaxHeldBytes = uint64_t{128} << 20;

}  // namespace vyn::bus
