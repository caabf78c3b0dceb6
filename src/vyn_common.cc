// C entry points: sending a prepared blob to a named object.
#include "bus/transport.h"
#include "internal/status.h"
#include "libvynhelper.h"

int32_t help_sendUbusMessage(struct blob_buf *buf, const char *obj, const char *method) noexcept {
    if (buf == nullptr || buf->head == nullptr || obj == nullptr || method == nullptr) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:NULL argument\n", __func__, __LINE__);
        return vyn::kFailed;
    }
    return vyn::bus::sendUbusMessage(nullptr, buf, obj, method);
}
