// C entry points: sending a prepared blob to a named object.
#include "bus/transport.h"
#include "internal/args.h"
#include "internal/status.h"
#include "libvynhelper.h"

int32_t help_sendUbusMessage(struct blob_buf *buf, const char *obj, const char *method) noexcept {
    if (vyn::missingArgument(__func__, {buf, obj, method}) ||
        vyn::missingArgument(__func__, {buf->head}))
        return vyn::kFailed;
    return vyn::bus::sendUbusMessage(nullptr, buf, obj, method);
}
