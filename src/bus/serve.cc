#include "bus/serve.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bus/async_send.h"
#include "bus/part_tally.h"
#include "codec/blob_view.h"
#include "codec/decoder.h"
#include "codec/flavour.h"
#include "internal/status.h"
#include "internal/no_function_check.h"

namespace vyn::bus {
namespace {

constexpr const char kFn[] = "help_serveMethod";
// Releasing at least this much of decoded records (a request gathered, or
// an answer's list once sent) gives the freed heap back to the system,
// kTrimDelayMs later: records are small blocks that the allocator would
// otherwise keep for the process. Not at once: the next request of a busy
// server reuses the memory, where a trim after each one has the kernel map
// every page of its records in again.
constexpr uint64_t kTrimBytes = uint64_t{1} << 20;
constexpr int kTrimDelayMs = 1000;
// Tables nested deeper than the decoder reads are not counted either.
constexpr int kCountDepth = codec::kMaxTableDepth + 1;

// What a block of size bytes takes from the heap: the allocator's header,
// rounded to its 16-byte granule, at least its smallest chunk.
uint64_t blockCost(size_t size) {
    const uint64_t c = (static_cast<uint64_t>(size) + sizeof(size_t) + 15) & ~uint64_t{15};
    return c < 32 ? 32 : c;
}

// What the bounds need of a flavour's records: their sizes, where an
// object keeps its links, and the attributes of its shorter row.
struct ListShape {
    uint16_t objSize;
    uint16_t paramSize;
    uint16_t objLink;    // offset of ObjLink in an object
    uint16_t paramLink;  // offset of ParamHead.ParamLink in an object
    uint16_t rows;
};

template <class F>
constexpr ListShape shapeOf() {
    using Obj = typename F::Obj;
    constexpr size_t rows = F::kObjFields.size() < F::kParamFields.size() ? F::kObjFields.size()
                                                                          : F::kParamFields.size();
    return {sizeof(Obj), sizeof(typename F::Param), offsetof(Obj, ObjLink),
            offsetof(Obj, ParamHead.ParamLink), rows > 0 ? rows : 1};
}

constexpr ListShape kShapes[] = {shapeOf<ValueFlavour>(), shapeOf<AttrFlavour>(),
                                 shapeOf<AcsFlavour>()};

// nullptr when subOper selects no flavour.
const ListShape *shapeFor(uint32_t subOper) {
    switch (help_msgFlavour(subOper)) {
        case HELP_FLAVOUR_VALUE: return &kShapes[0];
        case HELP_FLAVOUR_ATTR: return &kShapes[1];
        case HELP_FLAVOUR_ACS: return &kShapes[2];
        case HELP_FLAVOUR_NONE: break;
    }
    return nullptr;
}

struct Registration;

// One caller's request while its parts come in.
struct Gathering {
    list_head link;  // in the registration's list
    Registration *reg;
    uint32_t peer;
    uint32_t subOper;  // "objflag" of the first part: the list's flavour
    MsgHeader msg;
    uint64_t held;     // decoded records, with the head
    unsigned parts;
    PartTally tally;
    uloop_timeout expiry;
};

struct Registration {
    list_head link;  // in gRegistrations
    ubus_object *obj;
    VynServeHandler handler;
    void *priv;
    VynServeLimits limits;
    list_head gatherings;
    unsigned callers;
    uint64_t held;
    char method[];
};

list_head gRegistrations = LIST_HEAD_INIT(gRegistrations);

#if defined(__GLIBC__)
void onTrim(uloop_timeout *) { malloc_trim(0); }

uloop_timeout gTrim = {};
#endif

// Arms the trim once per delay, however many large releases come before it.
void giveBackMemory(uint64_t released) {
#if defined(__GLIBC__)
    if (released >= kTrimBytes && !gTrim.pending) {
        gTrim.cb = onTrim;
        uloop_timeout_set(&gTrim, kTrimDelayMs);
    }
#else
    (void)released;
#endif
}

// With nothing served any more, the loop may not run again: the pending
// trim is done now.
void trimNowIfLast() {
#if defined(__GLIBC__)
    if (list_empty(&gRegistrations) && gTrim.pending) {
        uloop_timeout_cancel(&gTrim);
        malloc_trim(0);
    }
#endif
}

Registration *registrationOf(const ubus_object *obj, const char *method) {
    Registration *r;
    list_for_each_entry(r, &gRegistrations, link) {
        if (r->obj == obj && std::strcmp(r->method, method) == 0)
            return r;
    }
    return nullptr;
}

Gathering *gatheringOf(Registration *reg, uint32_t peer) {
    Gathering *g;
    list_for_each_entry(g, &reg->gatherings, link) {
        if (g->peer == peer)
            return g;
    }
    return nullptr;
}

// The records after the object whose link is from, with their parameters;
// anchor is the list's own link.
uint64_t recordsAfter(const ListShape &shape, const list_head *from, const list_head *anchor) {
    uint64_t bytes = 0;
    for (const list_head *l = from->next; l != anchor; l = l->next) {
        bytes += blockCost(shape.objSize);
        const auto *params = reinterpret_cast<const list_head *>(
            reinterpret_cast<const char *>(l) - shape.objLink + shape.paramLink);
        for (const list_head *p = params->next; p != nullptr && p != params; p = p->next)
            bytes += blockCost(shape.paramSize);
    }
    return bytes;
}

// What the records of msg's list take, its head included.
uint64_t recordsOf(const MsgHeader &msg) {
    const ListShape *shape = shapeFor(msg.SubOper);
    if (shape == nullptr || msg.ObjListHead == nullptr)
        return 0;
    const auto *anchor = reinterpret_cast<const list_head *>(
        static_cast<const char *>(msg.ObjListHead) + shape->objLink);
    return blockCost(shape->objSize) + recordsAfter(*shape, anchor, anchor);
}

// Frees msg's records, which took cost: a large release arms the give-back.
void releaseRecords(MsgHeader &msg, uint64_t cost) {
    if (msg.ObjListHead == nullptr)
        return;
    help_delMsg(&msg, 1);
    giveBackMemory(cost);
}

// Ends a gathering with the records it still holds.
void dropGathering(Gathering *g) {
    releaseRecords(g->msg, g->held);
    g->reg->held -= g->held;
    uloop_timeout_cancel(&g->expiry);
    list_del(&g->link);
    g->reg->callers--;
    g->~Gathering();
    std::free(g);
}

void onExpiry(uloop_timeout *t) {
    Gathering *g = container_of(t, Gathering, expiry);
    HELP_LOG(ERROR,
             "libvynhelper{%s, %d}:%s %s: partial request of client %08x dropped after %u part(s), "
             "%" PRIu64 " bytes held: no part for %u ms\n",
             kFn, __LINE__, g->reg->obj->name, g->reg->method, g->peer, g->parts, g->held,
             g->reg->limits.ExpiryMs);
    dropGathering(g);
}

// Refuses g's request: what it gathered goes. The sender sends no further
// part after a refused one; the parts of one that does would start a new
// request, which its "MsgSize" then refuses.
int refuse(Gathering *g, int status) {
    dropGathering(g);
    return status;
}

Gathering *newGathering(Registration *reg, uint32_t peer, uint32_t subOper) {
    void *mem = std::calloc(1, sizeof(Gathering));
    if (mem == nullptr)
        return nullptr;
    auto *g = new (mem) Gathering();
    g->reg = reg;
    g->peer = peer;
    g->subOper = subOper;
    g->msg.SubOper = subOper;
    g->expiry.cb = onExpiry;
    if (const ListShape *shape = shapeFor(subOper)) {
        auto *head = static_cast<char *>(help_calloc(1, shape->objSize, __FILE__, __LINE__));
        if (head == nullptr) {
            g->~Gathering();
            std::free(mem);
            return nullptr;
        }
        INIT_LIST_HEAD(reinterpret_cast<list_head *>(head + shape->objLink));
        g->msg.ObjListHead = head;
        g->held = blockCost(shape->objSize);
    }
    reg->held += g->held;
    reg->callers++;
    list_add_tail(&g->link, &reg->gatherings);
    return g;
}

// Attributes in the area [p, p + len), nested ones included. An area is
// at most 2^24 bytes (a blob's length) and an attribute takes 4 at least,
// so 32 bits count them.
uint32_t countAttrs(const char *p, size_t len, int depth) {
    uint32_t n = 0;
    codec::AttrView v;
    while (size_t pad = codec::viewAttr(p, len, v)) {
        ++n;
        if (v.wellFormed && v.type == BLOBMSG_TYPE_TABLE && depth < kCountDepth)
            n += countAttrs(v.data, v.len, depth + 1);
        p += pad;
        len -= pad;
    }
    return n;
}

// The most the records decoded from msg can take: a record is made of one
// attribute per field of its row, so there are at most attributes / fields
// of the shorter row.
uint64_t decodeBound(const ListShape &shape, const blob_attr *msg) {
    const size_t widest = shape.objSize > shape.paramSize ? shape.objSize : shape.paramSize;
    const uint32_t attrs =
        countAttrs(static_cast<const char *>(blob_data(msg)), blob_len(msg), 0);
    return (uint64_t{attrs / shape.rows} + 1) * blockCost(widest);
}

// A message of no flavour has no list for the decoder to fill: its header
// words and "MsgSize" are read here.
void readBareMessage(const blob_attr *msg, MsgHeader &out) {
    codec::forEachAttr(static_cast<const char *>(blob_data(msg)), blob_len(msg), [&](const codec::AttrView &v) {
        if (v.type == BLOBMSG_TYPE_INT32 && v.len == 4 && v.named(kKeyMsgSize)) {
            out.MsgSize += v.u32();
        } else if (v.type == BLOBMSG_TYPE_TABLE && v.named(kKeyHeader)) {
            codec::forEachAttr(v.data, v.len, [&](const codec::AttrView &w) {
                for (size_t i = 0; i < kHeaderFields.size(); ++i)
                    if (w.type == BLOBMSG_TYPE_INT32 && w.len == 4 &&
                        w.named(kHeaderFields[i].key, std::strlen(kHeaderFields[i].key)))
                        storeHeaderWord(out, i, w.u32(), HELP_FLAVOUR_NONE, kFn);
            });
        }
    });
}

VYN_NO_FUNCTION_CHECK void callHandler(Registration *reg, ubus_context *ctx, VynServeRequest *r,
                                       MsgHeader *msg) {
    reg->handler(ctx, r, msg, reg->priv);
}

}  // namespace

}  // namespace vyn::bus

// A request handed to its handler, until answered.
struct VynServeRequest {
    ubus_context *ctx;
    ubus_request_data deferred;
    uint32_t peer;
    uint32_t parts;
    int status;
    vyn::bus::PartEncoder encoder;
    MsgHeader answer;   // its list is the request's
    bool last;
    blob_attr *reply;   // help_serveReply's copy
    uloop_timeout step;
    vyn::bus::WriteWaiter waiter;
};

namespace vyn::bus {
namespace {

void endRequest(VynServeRequest *r, int status) {
    ubus_complete_deferred_request(r->ctx, &r->deferred, status);
    std::free(r->reply);
    releaseRecords(r->answer, recordsOf(r->answer));
    r->~VynServeRequest();
    std::free(r);
}

// The next part is made from the loop, one part per turn, so that the
// loop's timers and other sockets (a caller on the same loop among them)
// get their turns in between.
void onAnswerStep(uloop_timeout *t) {
    VynServeRequest *r = container_of(t, VynServeRequest, step);
    const PartEncoder::Fill f = r->encoder.next();
    if (f == PartEncoder::Fill::OutOfMemory) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed: answer to client %08x cut short\n",
                 "help_serveAnswer", __LINE__, r->peer);
        endRequest(r, UBUS_STATUS_UNKNOWN_ERROR);
        return;
    }
    r->last = f == PartEncoder::Fill::Last;
    whenWritable(r->ctx, &r->waiter);
}

// One part (or the prepared reply) goes out; after the last the request ends.
void writeAnswer(WriteWaiter *w) {
    VynServeRequest *r = container_of(w, VynServeRequest, waiter);
    blob_attr *part = r->reply != nullptr ? r->reply : r->encoder.part();
    if (part != nullptr)
        ubus_send_reply(r->ctx, &r->deferred, part);
    if (r->last)
        endRequest(r, r->status);
    else
        uloop_timeout_set(&r->step, 0);
}

VynServeRequest *newRequest(ubus_context *ctx, ubus_request_data *req) {
    void *mem = std::calloc(1, sizeof(VynServeRequest));
    if (mem == nullptr)
        return nullptr;
    auto *r = new (mem) VynServeRequest();
    r->ctx = ctx;
    r->peer = req->peer;
    r->step.cb = onAnswerStep;
    r->waiter.ready = writeAnswer;
    ubus_defer_request(ctx, req, &r->deferred);
    return r;
}

// The last part is in: the whole request goes to the handler.
void handOver(Gathering *g, ubus_context *ctx, ubus_request_data *req) {
    Registration *reg = g->reg;
    VynServeRequest *r = newRequest(ctx, req);
    if (r == nullptr) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed: request of client %08x dropped\n",
                 kFn, __LINE__, g->peer);
        dropGathering(g);
        return;
    }
    r->parts = g->parts;
    MsgHeader msg = g->msg;
    const uint64_t held = g->held;
    g->msg.ObjListHead = nullptr;  // now msg's
    reg->held -= g->held;
    g->held = 0;
    dropGathering(g);
    callHandler(reg, ctx, r, &msg);
    releaseRecords(msg, held);  // unless the handler took them
}

}  // namespace

int serve(ubus_object *obj, const char *method, VynServeHandler handler, void *priv,
          const VynServeLimits *limits) {
    if (registrationOf(obj, method) != nullptr) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:%s %s is served already\n", "help_serve", __LINE__,
                 obj->name != nullptr ? obj->name : "", method);
        return kFailed;
    }
    const size_t len = std::strlen(method) + 1;
    auto *reg = static_cast<Registration *>(std::calloc(1, sizeof(Registration) + len));
    if (reg == nullptr)
        return kFailed;
    std::memcpy(reg->method, method, len);
    reg->obj = obj;
    reg->handler = handler;
    reg->priv = priv;
    if (limits != nullptr)
        reg->limits = *limits;
    VynServeLimits &l = reg->limits;
    l.ExpiryMs = l.ExpiryMs != 0 ? l.ExpiryMs : kServeExpiryMs;
    l.ExpiryMs = l.ExpiryMs < INT32_MAX ? l.ExpiryMs : INT32_MAX;
    l.MaxCallers = l.MaxCallers != 0 ? l.MaxCallers : kServeMaxCallers;
    l.MaxHeldBytes = l.MaxHeldBytes != 0 ? l.MaxHeldBytes : kServeMaxHeldBytes;
    l.MaxRequestBytes = l.MaxRequestBytes != 0 && l.MaxRequestBytes < l.MaxHeldBytes
                            ? l.MaxRequestBytes
                            : l.MaxHeldBytes;
    INIT_LIST_HEAD(&reg->gatherings);
    list_add_tail(&reg->link, &gRegistrations);
    return kOk;
}

int serveEnd(ubus_object *obj, const char *method) {
    Registration *reg = registrationOf(obj, method);
    if (reg == nullptr)
        return kFailed;
    while (!list_empty(&reg->gatherings))
        dropGathering(list_first_entry(&reg->gatherings, Gathering, link));
    list_del(&reg->link);
    std::free(reg);
    trimNowIfLast();
    return kOk;
}

int serveMethod(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                blob_attr *msg) {
    Registration *reg = registrationOf(obj, method);
    if (reg == nullptr)
        return UBUS_STATUS_METHOD_NOT_FOUND;
    const char *name = obj->name != nullptr ? obj->name : "";
    Gathering *g = gatheringOf(reg, req->peer);

    // Whether this is a part of a framework message, and its last one.
    PartTally part;
    part.add(msg);
    const bool framework = part.parts() != 0;
    const bool last = framework && !part.open();
    const uint32_t objflag = framework ? help_getMsgType(static_cast<blob_attr *>(blob_data(msg)),
                                                         blob_len(msg))
                                       : 0;
    if (!framework) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:%s %s: request part of client %08x refused: no \"objflag\" first\n",
                 kFn, __LINE__, name, method, req->peer);
        if (g != nullptr)
            dropGathering(g);
        return UBUS_STATUS_INVALID_ARGUMENT;
    }
    if (g == nullptr) {
        if (reg->callers >= reg->limits.MaxCallers) {
            HELP_LOG(ERROR,
                     "libvynhelper{%s, %d}:%s %s: request of client %08x refused: %u callers with a "
                     "partial request already\n",
                     kFn, __LINE__, name, method, req->peer, reg->callers);
            return UBUS_STATUS_NO_MEMORY;
        }
        g = newGathering(reg, req->peer, objflag);
        if (g == nullptr) {
            HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed: request of client %08x refused\n",
                     kFn, __LINE__, req->peer);
            return UBUS_STATUS_NO_MEMORY;
        }
    }
    uloop_timeout_cancel(&g->expiry);
    g->parts++;
    if (help_msgFlavour(objflag) != help_msgFlavour(g->subOper)) {
        HELP_LOG(ERROR,
                 "libvynhelper{%s, %d}:%s %s: request of client %08x refused: part %u has objflag "
                 "%u, another flavour than %u before\n",
                 kFn, __LINE__, name, method, req->peer, g->parts, objflag, g->subOper);
        return refuse(g, UBUS_STATUS_INVALID_ARGUMENT);
    }

    // Admitted only when what the part can decode to fits both bounds.
    const ListShape *shape = shapeFor(g->subOper);
    uint64_t bound = 0;
    const list_head *anchor = nullptr;
    const list_head *tail = nullptr;
    if (shape != nullptr) {
        bound = decodeBound(*shape, msg);
        anchor = reinterpret_cast<const list_head *>(static_cast<const char *>(g->msg.ObjListHead) +
                                                     shape->objLink);
        tail = anchor->prev;
    }
    const VynServeLimits &l = reg->limits;
    if (reg->held + bound > l.MaxHeldBytes || g->held + bound > l.MaxRequestBytes) {
        const bool alone = g->held + bound > l.MaxRequestBytes;
        HELP_LOG(ERROR,
                 "libvynhelper{%s, %d}:%s %s: request of client %08x refused at part %u: %" PRIu64
                 " bytes of records held %s, this part could add %" PRIu64 ", the limit is %" PRIu64 "\n",
                 kFn, __LINE__, name, method, req->peer, g->parts, alone ? g->held : reg->held,
                 alone ? "for it" : "for all callers", bound,
                 alone ? l.MaxRequestBytes : l.MaxHeldBytes);
        return refuse(g, UBUS_STATUS_NO_MEMORY);
    }

    g->msg.SubOper = objflag;
    if (help_msgFlavour(objflag) == HELP_FLAVOUR_NONE)
        readBareMessage(msg, g->msg);
    else
        help_blobToObjList(msg, &g->msg);
    g->tally.add(msg);
    const uint64_t added = shape != nullptr ? recordsAfter(*shape, tail, anchor) : 0;
    g->held += added;
    reg->held += added;
    if (!last) {
        uloop_timeout_set(&g->expiry, static_cast<int>(l.ExpiryMs));
        return UBUS_STATUS_OK;  // an earlier part: its status is its whole answer
    }
    if (g->tally.verdict() == Verdict::Incomplete) {
        HELP_LOG(ERROR,
                 "libvynhelper{%s, %d}:%s %s: request of client %08x refused: incomplete, %u part(s), "
                 "%" PRIu64 " bytes received against %" PRIu64 " announced in \"MsgSize\"\n",
                 kFn, __LINE__, name, method, req->peer, g->tally.parts(), g->tally.bytes(),
                 g->tally.announced());
        return refuse(g, UBUS_STATUS_INVALID_ARGUMENT);
    }
    handOver(g, ctx, req);
    return UBUS_STATUS_OK;  // deferred: the handler's answer ends it
}

uint32_t servePeer(const VynServeRequest &req) {
    return req.peer;
}

uint32_t serveParts(const VynServeRequest &req) {
    return req.parts;
}

VynServeRequest *serveDefer(ubus_context *ctx, ubus_request_data *req) {
    VynServeRequest *r = newRequest(ctx, req);
    if (r == nullptr)
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", "help_serveDefer", __LINE__);
    return r;
}

int serveAnswer(VynServeRequest *r, MsgHeader *answer, int status) {
    r->status = status;
    if (answer == nullptr) {
        endRequest(r, status);
        return kOk;
    }
    r->answer = *answer;
    answer->ObjListHead = nullptr;
    const PartEncoder::Fill f = r->encoder.begin(r->answer);
    if (f == PartEncoder::Fill::OutOfMemory) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed: answer to client %08x not sent\n",
                 "help_serveAnswer", __LINE__, r->peer);
        endRequest(r, UBUS_STATUS_UNKNOWN_ERROR);
        return kOk;
    }
    r->last = f == PartEncoder::Fill::Last;
    whenWritable(r->ctx, &r->waiter);
    return kOk;
}

int serveReply(VynServeRequest *r, blob_attr *data, int status) {
    r->status = status;
    r->last = true;
    if (data != nullptr) {
        const size_t len = blob_pad_len(data);
        r->reply = static_cast<blob_attr *>(std::malloc(len));
        if (r->reply == nullptr) {
            HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed\n", "help_serveReply", __LINE__);
            endRequest(r, UBUS_STATUS_UNKNOWN_ERROR);
            return kFailed;
        }
        std::memcpy(r->reply, data, len);
    }
    whenWritable(r->ctx, &r->waiter);
    return kOk;
}

}  // namespace vyn::bus
