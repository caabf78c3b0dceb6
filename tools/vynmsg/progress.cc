// The progress line of a send. The request parts are counted where they go
// out: the link wraps ubus_invoke_fd (-Wl,--wrap), so that the tool runs the
// library's own sender unchanged and still sees each part it sends.
#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace vyn::vynmsg::progress {
namespace {

struct Direction {
    unsigned parts = 0;
    size_t bytes = 0;
    void add(const blob_attr *msg) {
        ++parts;
        bytes += msg != nullptr ? blob_raw_len(msg) : 0;
    }
};

constexpr long long kRedrawMs = 100;

const char *gCmd = nullptr;  // null: no line
Direction gSent;
Direction gReceived;
long long gDrawnAtMs = -1;
bool gShown = false;

long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void draw(bool last) {
    if (gCmd == nullptr)
        return;
    const long long now = nowMs();
    if (!last && gDrawnAtMs >= 0 && now - gDrawnAtMs < kRedrawMs)
        return;
    gDrawnAtMs = now;
    std::fprintf(stderr, "\rvynmsg %s: sent %u part%s, %zu bytes; received %u part%s, %zu bytes\033[K%s",
                 gCmd, gSent.parts, gSent.parts == 1 ? "" : "s", gSent.bytes, gReceived.parts,
                 gReceived.parts == 1 ? "" : "s", gReceived.bytes, last ? "\n" : "");
    std::fflush(stderr);
    gShown = !last;
}

}  // namespace

void start(const char *cmd) {
    if (isatty(STDERR_FILENO))
        gCmd = cmd;
}

void requestPart(const blob_attr *msg) {
    gSent.add(msg);
    draw(false);
}

void answerPart(const blob_attr *msg) {
    gReceived.add(msg);
    draw(false);
}

void clear() {
    if (!gShown)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    gShown = false;
    gDrawnAtMs = -1;
}

void finish() {
    if (gSent.parts != 0)
        draw(true);
    gCmd = nullptr;
}

}  // namespace vyn::vynmsg::progress

extern "C" {
int __wrap_ubus_invoke_fd(ubus_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                          ubus_data_handler_t cb, void *priv, int timeout, int fd);
int __real_ubus_invoke_fd(ubus_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                          ubus_data_handler_t cb, void *priv, int timeout, int fd);

int __wrap_ubus_invoke_fd(ubus_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                          ubus_data_handler_t cb, void *priv, int timeout, int fd) {
    vyn::vynmsg::progress::requestPart(msg);
    return __real_ubus_invoke_fd(ctx, obj, method, msg, cb, priv, timeout, fd);
}

// The library's send starts each invocation asynchronously (it drains the
// answer itself), so its request parts are counted here.
int __wrap_ubus_invoke_async_fd(ubus_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                                ubus_request *req, int fd);
int __real_ubus_invoke_async_fd(ubus_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                                ubus_request *req, int fd);

int __wrap_ubus_invoke_async_fd(ubus_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                                ubus_request *req, int fd) {
    vyn::vynmsg::progress::requestPart(msg);
    return __real_ubus_invoke_async_fd(ctx, obj, method, msg, req, fd);
}
}
