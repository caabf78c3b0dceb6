#include "bus/async_send.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bus/answer_relay.h"
#include "bus/part_tally.h"
#include "bus/transport.h"
#include "internal/no_function_check.h"
#include "internal/status.h"

namespace vyn::bus {
namespace {

// ---- the write gate --------------------------------------------------------

// The writers waiting on one context, and a watch for room on its socket.
// The watch is on a duplicate of the socket: the context's own descriptor
// is registered with the loop for reading, by libubus.
struct Gate {
    list_head link;  // in gGates
    ubus_context *ctx;
    uloop_fd watch;
    list_head waiters;
    bool waking;  // onRoom is handing out the turns: it closes the gate
};

list_head gGates = LIST_HEAD_INIT(gGates);

bool socketTakesMore(int fd) {
    pollfd pfd{fd, POLLOUT, 0};
    return poll(&pfd, 1, 0) != 0;  // room, or a failed socket (-1 too)
}

void closeGate(Gate *g) {
    uloop_fd_delete(&g->watch);
    close(g->watch.fd);
    list_del(&g->link);
    std::free(g);
}

// (Calls through function pointers of this library only.)
VYN_NO_FUNCTION_CHECK void onRoom(uloop_fd *u, unsigned int) {
    Gate *g = container_of(u, Gate, watch);
    g->waking = true;
    while (!list_empty(&g->waiters) && (u->error || socketTakesMore(g->ctx->sock.fd))) {
        WriteWaiter *w = list_first_entry(&g->waiters, WriteWaiter, link);
        list_del(&w->link);
        w->link.next = w->link.prev = nullptr;
        w->gate = nullptr;
        w->ready(w);
    }
    g->waking = false;
    if (list_empty(&g->waiters))
        closeGate(g);
}

Gate *gateOf(ubus_context *ctx) {
    Gate *g;
    list_for_each_entry(g, &gGates, link) {
        if (g->ctx == ctx)
            return g;
    }
    return nullptr;
}

Gate *openGate(ubus_context *ctx) {
    const int fd = fcntl(ctx->sock.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    auto *g = static_cast<Gate *>(std::calloc(1, sizeof(Gate)));
    if (g == nullptr) {
        close(fd);
        return nullptr;
    }
    g->ctx = ctx;
    g->watch.fd = fd;
    g->watch.cb = onRoom;
    INIT_LIST_HEAD(&g->waiters);
    if (uloop_fd_add(&g->watch, ULOOP_WRITE | ULOOP_ERROR_CB) != 0) {
        close(fd);
        std::free(g);
        return nullptr;
    }
    list_add_tail(&g->link, &gGates);
    return g;
}

// ---- the send --------------------------------------------------------------

void logIncomplete(const char *fn, const char *obj, const char *method, const PartTally &t) {
    char text[320];
    describeIncomplete(t, text, sizeof text, obj, method);
    HELP_LOG(ERROR, "libvynhelper{%s, %d}:%s\n", fn, __LINE__, text);
}

}  // namespace

struct Reader;

}  // namespace vyn::bus

// The handle: the request comes first, so that libubus's callbacks get back
// to the send from the request they are given.
struct VynAsyncSend {
    ubus_request req;
    ubus_context *ctx;
    vyn::bus::AsyncTarget target;  // texts point into names
    uint32_t id;
    VynSendDone done;
    void *priv;
    vyn::bus::PartEncoder encoder;
    blob_attr *blob;  // a one-invocation send's copy
    bool last;        // what goes out (or went out) is the last invocation
    bool inFlight;
    bool cancelled;
    int inHandler;     // calls of the caller's answer handler under way
    int32_t status;    // of the invocation that ended
    uloop_timeout timer;  // the invocation's time-out
    uloop_timeout step;   // the next step, from the loop
    vyn::bus::WriteWaiter waiter;
    vyn::bus::PartTally tally;
    vyn::bus::HeldParts held;      // answer parts set aside for the handler
    bool statusIn;                 // the invocation ended: status is its status
    vyn::bus::Reader *reader;      // of ctx; null once the send stopped
    char names[];
};

namespace vyn::bus {
namespace {

using Send = VynAsyncSend;

// libubus's callback only copies an answer part aside, and the handler
// gets the parts from the loop, as many as fit in kDeliverBudgetNs per
// turn, so that the loop's timers and other sockets get their turns in
// between. At most kHeldLimit bytes of a context's answers wait so, the
// synchronous send's bound: past it the oldest go to the handler at once,
// to make room (the parts are not left in the daemon, which may drop what
// a caller does not read).
constexpr long kDeliverBudgetNs = 1000000;
constexpr size_t kHeldLimit = AnswerRelay::kSetAsideBytes;

}  // namespace

// libubus hands over every message it finds on the socket before it
// returns to the loop, however long a run the server keeps sending: when
// the answers of a context's sends have taken kReadBudgetNs in one run, the
// next message ends the run (cancel_poll, which both libubus layers honour
// between messages) and the loop's next turn resumes it, the bundled
// layer's messages already read included. Not while a synchronous call
// waits on the context: its own wait reads the socket then.
struct Reader {
    list_head link;  // in gReaders
    ubus_context *ctx;
    unsigned sends;  // sends of ctx that have not stopped
    int64_t since;   // start of the run
    bool reading;    // a run is under way: turn is armed
    bool held;       // the run was ended early: turn resumes it
    bool inTurn;
    size_t heldBytes;  // answer parts set aside for the sends of ctx
    uloop_timeout turn;
};

namespace {

constexpr int64_t kReadBudgetNs = 1000000;

list_head gReaders = LIST_HEAD_INIT(gReaders);

void releaseReader(Reader *r) {
    if (r->held)
        r->ctx->cancel_poll = false;
    uloop_timeout_cancel(&r->turn);
    list_del(&r->link);
    std::free(r);
}

// What ubus_handle_event does, without the sanitizer's check of the call
// through libubus's function pointer.
VYN_NO_FUNCTION_CHECK void readOn(ubus_context *ctx) {
    ctx->sock.cb(&ctx->sock, ULOOP_READ);
}

void onTurn(uloop_timeout *t) {
    Reader *r = container_of(t, Reader, turn);
    r->reading = false;
    if (r->held) {
        r->held = false;
        r->ctx->cancel_poll = false;
        r->inTurn = true;
        readOn(r->ctx);
        r->inTurn = false;
    }
    if (r->sends == 0)
        releaseReader(r);
}

Reader *readerOf(ubus_context *ctx) {
    Reader *r;
    list_for_each_entry(r, &gReaders, link) {
        if (r->ctx == ctx)
            return r;
    }
    r = static_cast<Reader *>(std::calloc(1, sizeof(Reader)));
    if (r == nullptr)
        return nullptr;
    r->ctx = ctx;
    r->turn.cb = onTurn;
    list_add_tail(&r->link, &gReaders);
    return r;
}

// An answer came through the reader's context.
void noteRead(Reader *r) {
    const int64_t now = monotonicNs();
    if (!r->reading) {
        r->reading = true;
        r->since = now;
        uloop_timeout_set(&r->turn, 0);
    }
    if (!r->held && r->ctx->stack_depth == 0 && now - r->since > kReadBudgetNs) {
        r->held = true;
        r->ctx->cancel_poll = true;
    }
}

void leaveReader(Send *s) {
    Reader *r = s->reader;
    s->reader = nullptr;
    if (r != nullptr)
        r->heldBytes -= s->held.bytes();
    if (r != nullptr && --r->sends == 0 && !r->inTurn)
        releaseReader(r);
}

void destroy(Send *s) {
    std::free(s->blob);
    s->~Send();
    std::free(s);
}

// Stops everything of s that could still call back.
void quiesce(Send *s) {
    if (s->inFlight)
        ubus_abort_request(s->ctx, &s->req);
    s->inFlight = false;
    leaveReader(s);
    uloop_timeout_cancel(&s->timer);
    uloop_timeout_cancel(&s->step);
    stopWaiting(&s->waiter);
}

VYN_NO_FUNCTION_CHECK void callDone(VynSendDone done, Send *s, int32_t status, void *priv) {
    done(s, status, priv);
}

VYN_NO_FUNCTION_CHECK void callHandler(ubus_data_handler_t cb, ubus_request *req, int type,
                                       blob_attr *msg) {
    cb(req, type, msg);
}

VYN_NO_FUNCTION_CHECK void finish(Send *s, int32_t status) {
    quiesce(s);
    if (status != kOk && s->target.reportFailure != nullptr)
        s->target.reportFailure(status);
    callDone(s->done, s, status, s->priv);
    destroy(s);
}

// The invocation in flight ended with status: the next step runs from the
// loop, outside libubus's own callbacks.
void ended(Send *s, int status) {
    s->inFlight = false;
    uloop_timeout_cancel(&s->timer);
    s->status = status;
    s->statusIn = true;
    uloop_timeout_set(&s->step, 0);
}

// Hands one answer part to the caller's handler; false when the handler
// cancelled the send (it is gone then).
bool handOver(Send *s, int type, blob_attr *msg) {
    ++s->inHandler;
    callHandler(s->target.cb, &s->req, type, msg);
    if (--s->inHandler == 0 && s->cancelled) {
        destroy(s);
        return false;
    }
    return !s->cancelled;
}

bool deliverHeld(Send *s) {
    HeldParts::Part *p = s->held.pop();
    if (s->reader != nullptr)
        s->reader->heldBytes -= p->size;
    const bool alive = handOver(s, p->type, p->msg());
    std::free(p);
    return alive;
}

size_t heldOnContext(const Send *s) {
    return s->reader != nullptr ? s->reader->heldBytes : s->held.bytes();
}

void onAnswer(ubus_request *req, int type, blob_attr *msg) {
    Send *s = reinterpret_cast<Send *>(req);
    if (s->reader != nullptr)
        noteRead(s->reader);
    if (s->target.message)
        s->tally.add(msg);
    if (s->target.cb == nullptr || msg == nullptr)
        return;
    const size_t len = blob_pad_len(msg);
    while (!s->held.empty() && heldOnContext(s) + len > kHeldLimit)
        if (!deliverHeld(s))
            return;
    if (heldOnContext(s) + len > kHeldLimit || !s->held.push(type, msg)) {
        // alone past the bound, or no room to copy it: what waits goes first
        while (!s->held.empty())
            if (!deliverHeld(s))
                return;
        handOver(s, type, msg);
        return;
    }
    if (s->reader != nullptr)
        s->reader->heldBytes += len;
    uloop_timeout_set(&s->step, 0);
}

void onStatus(ubus_request *req, int status) {
    ended(reinterpret_cast<Send *>(req), status);
}

void onTimeout(uloop_timeout *t) {
    Send *s = container_of(t, Send, timer);
    ubus_abort_request(s->ctx, &s->req);
    ended(s, UBUS_STATUS_TIMEOUT);
}

void write(WriteWaiter *w) {
    Send *s = container_of(w, Send, waiter);
    blob_attr *body = s->blob != nullptr ? s->blob : s->encoder.part();
    const int rc = ubus_invoke_async(s->ctx, s->id, s->target.method, body, &s->req);
    if (rc != 0) {
        ended(s, rc);
        return;
    }
    s->req.data_cb = onAnswer;
    s->req.complete_cb = onStatus;
    s->req.priv = s->priv;
    ubus_complete_request_async(s->ctx, &s->req);
    s->inFlight = true;
    if (s->target.timeoutMs > 0)
        uloop_timeout_set(&s->timer, s->target.timeoutMs);
}

// Takes the part the encoder made; false when memory ran out (the send
// then ended).
bool tookPart(Send *s, PartEncoder::Fill f) {
    if (f == PartEncoder::Fill::OutOfMemory) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", s->target.fn, __LINE__);
        finish(s, kFailed);
        return false;
    }
    s->last = f == PartEncoder::Fill::Last;
    return true;
}

void onStep(uloop_timeout *t) {
    Send *s = container_of(t, Send, step);
    const int64_t start = monotonicNs();
    while (!s->held.empty()) {
        if (!deliverHeld(s))
            return;
        if (!s->held.empty() && monotonicNs() - start > kDeliverBudgetNs) {
            uloop_timeout_set(&s->step, 0);
            return;
        }
    }
    if (!s->statusIn)
        return;  // more answer parts, or the status, are to come
    s->statusIn = false;
    int32_t status = s->status;
    if (s->ctx->sock.eof || status == UBUS_STATUS_CONNECTION_FAILED) {
        // upstream's libubus ends the requests of a lost connection as timed out
        finish(s, UBUS_STATUS_CONNECTION_FAILED);
        return;
    }
    if (status == UBUS_STATUS_TIMEOUT) {
        finish(s, s->target.message ? kTimeout : status);
        return;
    }
    if (status != kOk) {
        // a part the server refused ends the send: the parts after it
        // would be refused too
        finish(s, status);
        return;
    }
    if (!s->last) {
        if (tookPart(s, s->encoder.next()))
            whenWritable(s->ctx, &s->waiter);
        return;
    }
    // without a handler the answers are not judged, as by the synchronous send
    if (s->target.message && s->target.cb != nullptr && s->tally.verdict() == Verdict::Incomplete) {
        logIncomplete(s->target.fn, s->target.obj, s->target.method, s->tally);
        status = kIncomplete;
    }
    finish(s, status);
}

// The first invocation goes out from the loop, so that nothing of the send
// runs before its call returned.
void onFirstStep(uloop_timeout *t) {
    Send *s = container_of(t, Send, step);
    s->step.cb = onStep;
    if (s->statusIn) {
        onStep(t);  // a send with nothing to send
        return;
    }
    whenWritable(s->ctx, &s->waiter);
}

}  // namespace

VYN_NO_FUNCTION_CHECK void whenWritable(ubus_context *ctx, WriteWaiter *w) {
    Gate *g = gateOf(ctx);
    if (g == nullptr && socketTakesMore(ctx->sock.fd)) {
        w->ready(w);
        return;
    }
    if (g == nullptr)
        g = openGate(ctx);
    if (g == nullptr) {
        // no watch to be had: the write may wait for the daemon, but it goes out
        w->ready(w);
        return;
    }
    list_add_tail(&w->link, &g->waiters);
    w->gate = g;
}

void stopWaiting(WriteWaiter *w) {
    if (w->link.next == nullptr)
        return;
    list_del(&w->link);
    w->link.next = w->link.prev = nullptr;
    Gate *g = static_cast<Gate *>(w->gate);
    w->gate = nullptr;
    if (list_empty(&g->waiters) && !g->waking)
        closeGate(g);
}

int32_t startAsyncSend(ubus_context *ctx, const AsyncTarget &target, const MsgHeader *msg,
                       const blob_attr *blob, bool skip, VynSendDone done, void *priv,
                       VynAsyncSend **handle) {
    if (ctx->sock.eof || ctx->sock.fd < 0)
        return UBUS_STATUS_CONNECTION_FAILED;
    uint32_t id = 0;
    const int looked = ubus_lookup_id(ctx, target.obj, &id);
    // The look-up waited synchronously, which leaves upstream's libubus
    // stopping after one message each time the loop hands it the socket:
    // the answers would be read one per loop turn, slower than a server
    // can send them, until its daemon's queue for this context overflows.
    ctx->cancel_poll = false;
    if (looked != 0) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:%s", target.fn, __LINE__, target.lookupFailure);
        return kFailed;
    }
    const size_t objLen = std::strlen(target.obj) + 1;
    const size_t methodLen = std::strlen(target.method) + 1;
    void *mem = std::calloc(1, sizeof(Send) + objLen + methodLen);
    if (mem == nullptr) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", target.fn, __LINE__);
        return kFailed;
    }
    Send *s = new (mem) Send();
    std::memcpy(s->names, target.obj, objLen);
    std::memcpy(s->names + objLen, target.method, methodLen);
    s->target = target;
    s->target.obj = s->names;
    s->target.method = s->names + objLen;
    s->ctx = ctx;
    s->id = id;
    s->done = done;
    s->priv = priv;
    s->timer.cb = onTimeout;
    s->step.cb = onFirstStep;
    s->waiter.ready = write;
    bool made;
    if (skip) {
        s->last = true;
        s->statusIn = true;  // ends with 0, nothing sent
        made = true;
    } else if (blob != nullptr) {
        s->last = true;
        const size_t len = blob_pad_len(blob);
        s->blob = static_cast<blob_attr *>(std::malloc(len));
        made = s->blob != nullptr;
        if (made)
            std::memcpy(s->blob, blob, len);
    } else {
        const PartEncoder::Fill f = s->encoder.begin(*msg);
        made = f != PartEncoder::Fill::OutOfMemory;
        s->last = f == PartEncoder::Fill::Last;
    }
    if (!made) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", target.fn, __LINE__);
        destroy(s);
        return kFailed;
    }
    s->reader = readerOf(ctx);
    if (s->reader != nullptr)
        s->reader->sends++;
    uloop_timeout_set(&s->step, 0);
    if (handle != nullptr)
        *handle = s;
    return kOk;
}

void cancelAsyncSend(VynAsyncSend *s) {
    quiesce(s);
    if (s->inHandler > 0)
        s->cancelled = true;  // released when the handler returns
    else
        destroy(s);
}

}  // namespace vyn::bus
