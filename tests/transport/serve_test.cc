// The serving helper against a real bus daemon: the server object lives in
// this process, on its own connection, and its callers are asynchronous
// sends on other connections of the same loop, or forked senders that stop
// mid-request. Requests come back whole, the bounds hold under callers that
// misbehave, and what they held goes back.
#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "layer.h"
#include "libhelper.h"
#include "loop_until.h"
#include "libvynhelper.h"
#include "stalled_senders.h"
#include "test_support.h"
#include "test_util.h"
#include "ubusd_fixture.h"

namespace {

using vyn::test::runUntil;

constexpr const char *kObject = "serve.t";
constexpr uint32_t kExpiryMs = 400;
constexpr uint64_t kHeldLimit = uint64_t{24} << 20;
constexpr uint64_t kRequestLimit = uint64_t{8} << 20;

// ---- the server's handlers -----------------------------------------------------

// Sends the request back as the answer.
void onEcho(ubus_context *, VynServeRequest *req, MsgHeader *msg, void *) {
    help_serveAnswer(req, msg, 0);
}

// Answers MainOper objects named "big.<n>.", without parameters.
void onBig(ubus_context *, VynServeRequest *req, MsgHeader *msg, void *) {
    MsgHeader answer = vyn::test::newMessage(4);
    auto *head = static_cast<ObjList *>(answer.ObjListHead);
    char name[32];
    for (uint32_t n = 0; n < msg->MainOper; ++n) {
        std::snprintf(name, sizeof name, "big.%u.", n);
        help_addObjList(head, name, 1, 2, 3, 4);
    }
    help_serveAnswer(req, &answer, 0);
    help_delMsg(&answer, 1);  // the head; the records went with the answer
}

// Keeps the request and answers it from a timer, 50 ms later, with a
// status reply and status 3.
struct Later {
    uloop_timeout t;
    VynServeRequest *req;
    int answered;
} gLater;

void onLater(ubus_context *, VynServeRequest *req, MsgHeader *, void *) {
    gLater.req = req;
    gLater.t.cb = [](uloop_timeout *t) {
        Later *l = container_of(t, Later, t);
        blob_buf buf{};
        help_RetStBlobMsg(&buf, 1);
        help_serveReply(l->req, buf.head, 3);
        blob_buf_free(&buf);
        ++l->answered;
    };
    uloop_timeout_set(&gLater.t, 50);
}

const ubus_method kMethods[] = {
    {"echo", help_serveMethod, 0, 0, nullptr, 0},
    {"big", help_serveMethod, 0, 0, nullptr, 0},
    {"later", help_serveMethod, 0, 0, nullptr, 0},
    {"wide", help_serveMethod, 0, 0, nullptr, 0},
};
constexpr int kMethodCount = sizeof kMethods / sizeof kMethods[0];
ubus_object_type kType = {"serve-test", 0, kMethods, kMethodCount};
ubus_object gObject = {};

// ---- the callers -----------------------------------------------------------------

struct Call {
    MsgHeader answer = vyn::test::newMessage(4);
    int parts = 0;
    int done = 0;
    int32_t status = 99;
    size_t tables = 0;      // objects seen in the raw parts
    bool inOrder = true;    // "big.<n>." came with n = 0, 1, 2, ...
    bool decode = true;
    ~Call() { help_delMsg(&answer, 1); }
};

void onPart(ubus_request *req, int, blob_attr *msg) {
    auto *c = static_cast<Call *>(req->priv);
    ++c->parts;
    if (c->decode) {
        help_blobToObjList(msg, &c->answer);
        return;
    }
    blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, msg, rem) {
        if (blobmsg_type(a) != BLOBMSG_TYPE_TABLE || std::string(blobmsg_name(a)) == "Mgh")
            continue;
        if (std::string(blobmsg_name(a)) != "big." + std::to_string(c->tables) + ".")
            c->inOrder = false;
        ++c->tables;
    }
}

void onDone(VynAsyncSend *, int32_t status, void *priv) {
    auto *c = static_cast<Call *>(priv);
    ++c->done;
    c->status = status;
}


std::string objectName(const MsgHeader &msg, bool last) {
    auto *head = static_cast<ObjList *>(msg.ObjListHead);
    if (list_empty(&head->ObjLink))
        return "";
    return last ? list_last_entry(&head->ObjLink, ObjList, ObjLink)->ObjName
                : list_first_entry(&head->ObjLink, ObjList, ObjLink)->ObjName;
}

// Lines of the capture that contain text.
long linesWith(const vyn::test::SyslogCapture &log, const std::string &text) {
    return std::count_if(log.entries().begin(), log.entries().end(),
                         [&](const auto &e) { return e.text.find(text) != std::string::npos; });
}

class Serve : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        uloop_init();
        server_ = connect();
        ASSERT_NE(server_, nullptr);
        kType.id = 0;  // a type id is only valid on the daemon that gave it
        gObject = ubus_object{};
        gObject.name = kObject;
        gObject.type = &kType;
        gObject.methods = kMethods;
        gObject.n_methods = kMethodCount;
        ASSERT_EQ(ubus_add_object(server_, &gObject), 0);
        VynServeLimits limits{kExpiryMs, 0, kHeldLimit, kRequestLimit};
        ASSERT_EQ(help_serve(server_, &gObject, "echo", onEcho, nullptr, &limits), 0);
        ASSERT_EQ(help_serve(server_, &gObject, "big", onBig, nullptr, nullptr), 0);
        ASSERT_EQ(help_serve(server_, &gObject, "later", onLater, nullptr, nullptr), 0);
        // the default bounds: 128 MiB for all callers together
        ASSERT_EQ(help_serve(server_, &gObject, "wide", onEcho, nullptr, nullptr), 0);
    }
    void TearDown() override {
        for (const char *m : {"echo", "big", "later", "wide"})
            help_serveEnd(&gObject, m);
        for (ubus_context *c : callers_)
            ubus_free(c);
        if (server_ != nullptr)
            ubus_free(server_);
        uloop_done();
    }
    ubus_context *connect() {
        ubus_context *c = ubus_connect(bus_.socket_path().c_str());
        if (c != nullptr)
            ubus_add_uloop(c);
        return c;
    }
    ubus_context *caller() {
        callers_.push_back(connect());
        return callers_.back();
    }

    vyn::test::UbusdFixture bus_;
    ubus_context *server_ = nullptr;
    std::vector<ubus_context *> callers_;
};

TEST_F(Serve, FiftyCallersInterleavedEachGetTheirOwnRequestBack) {
    constexpr int kCallers = 50;
    constexpr int kObjects = 150;  // four request parts, four answer parts
    std::vector<Call> calls(kCallers);
    std::vector<MsgHeader> msgs;
    for (int i = 0; i < kCallers; ++i) {
        msgs.push_back(vyn::test::newMessage(4, 1, i, 1));
        auto *head = static_cast<ObjList *>(msgs.back().ObjListHead);
        for (int k = 0; k < kObjects; ++k) {
            const std::string name = "caller." + std::to_string(i) + "." + std::to_string(k) + ".";
            ObjList *obj = help_addObjList(head, name.c_str(), 1, 2, 3, 4);
            for (int p = 0; p < 5; ++p)
                help_addParamList(obj, "ParameterNameOfSomeLength", p, "value-of-some-length", 0);
        }
    }
    for (int i = 0; i < kCallers; ++i)
        ASSERT_EQ(help_sendMsgToServerAsync(caller(), &msgs[i], onPart, kObject, "wide", 10000, onDone,
                                            &calls[i], nullptr),
                  0);
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(calls.begin(), calls.end(), [](const Call &c) { return c.done > 0; });
    }, 60000));
    for (int i = 0; i < kCallers; ++i) {
        const Call &c = calls[i];
        EXPECT_EQ(c.status, 0) << i;
        EXPECT_GE(c.parts, 4) << i;
        EXPECT_EQ(vyn::test::countObjects(c.answer), static_cast<size_t>(kObjects)) << i;
        EXPECT_EQ(c.answer.Owner, static_cast<uint32_t>(i));
        EXPECT_EQ(objectName(c.answer, false), "caller." + std::to_string(i) + ".0.");
        EXPECT_EQ(objectName(c.answer, true), "caller." + std::to_string(i) + "." + std::to_string(kObjects - 1) + ".");
    }
    for (MsgHeader &m : msgs)
        help_delMsg(&m, 1);
}

TEST_F(Serve, CallersKilledMidRequestAreBoundedDroppedAndTheirMemoryGoesBack) {
    vyn::test::SyslogCapture log;
    malloc_trim(0);  // what the tests before left free in the heap is not counted
    const long before = vyn::test::residentKiB(getpid());
    // 40 callers of six parts of 200 parameters each: some 70 MiB of records
    // if all were kept, against the 24 MiB bound
    vyn::test::StalledSenders senders(bus_.socket_path(), kObject, "echo", 40, 6, 20, 10);
    ASSERT_TRUE(runUntil([&] { return senders.collect(); }, 60000));
    ASSERT_EQ(senders.statuses().size(), 240u);
    const long peak = vyn::test::residentKiB(getpid());
    const auto refused = std::count(senders.statuses().begin(), senders.statuses().end(),
                                    static_cast<int>(UBUS_STATUS_NO_MEMORY));
    const auto taken = std::count(senders.statuses().begin(), senders.statuses().end(), 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(refused + taken, 240);
    EXPECT_GE(linesWith(log, "the limit is " + std::to_string(kHeldLimit)), 1);
    senders.kill();
    runUntil([] { return false; }, static_cast<int>(kExpiryMs) * 3);
    const long after = vyn::test::residentKiB(getpid());
    std::printf("[ memory   ] server %ld KiB before, %ld KiB holding 40 partial requests (%ld parts "
                "taken, %ld refused; bound %" PRIu64 " KiB), %ld KiB after their expiry\n",
                before, peak, static_cast<long>(taken), static_cast<long>(refused), kHeldLimit >> 10, after);
    // the requests not refused were dropped at the expiry (a refused one
    // went at once; these senders go on after a refusal, so their next
    // parts start requests of their own, dropped at the expiry too)
    EXPECT_GE(linesWith(log, "dropped after"), 40 - refused);
    if (!vyn::test::kAddressSanitizer) {
        // the bound plus 8 MiB for the bus buffers and the allocator's slack
        EXPECT_LT(peak - before, static_cast<long>(kHeldLimit >> 10) + 8 * 1024);
        EXPECT_LT(after - before, 4 * 1024);
    }
}

TEST_F(Serve, ARefusedRequestGetsAStatusAndALineThatSayWhy) {
    vyn::test::SyslogCapture log;
    // some 25 MiB of records in one request, against the 8 MiB for one
    MsgHeader big = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(big, 2000, 10);
    Call over, after;
    ASSERT_EQ(help_sendMsgToServerAsync(caller(), &big, onPart, kObject, "echo", 10000, onDone, &over, nullptr), 0);
    ASSERT_TRUE(runUntil([&] { return over.done > 0; }, 60000));
    EXPECT_EQ(over.status, UBUS_STATUS_NO_MEMORY);
    EXPECT_EQ(over.parts, 0);
    EXPECT_EQ(linesWith(log, "for it, this part could add"), 1);
    EXPECT_EQ(linesWith(log, "the limit is " + std::to_string(kRequestLimit)), 1);
    help_delMsg(&big, 1);

    // what it held is gone: the next one is served
    MsgHeader small = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(small, 10, 2);
    ASSERT_EQ(help_sendMsgToServerAsync(caller(), &small, onPart, kObject, "echo", 10000, onDone, &after, nullptr), 0);
    ASSERT_TRUE(runUntil([&] { return after.done > 0; }, 10000));
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(vyn::test::countObjects(after.answer), 10u);
    help_delMsg(&small, 1);

    // a part that is no framework message
    struct Raw {
        ubus_request req;
        int status = 99;
    } raw;
    ubus_context *c = caller();
    uint32_t id = 0;
    ASSERT_EQ(ubus_lookup_id(c, kObject, &id), 0);
    blob_buf buf{};
    blob_buf_init(&buf, 0);
    blobmsg_add_string(&buf, "x", "y");
    ASSERT_EQ(ubus_invoke_async(c, id, "echo", buf.head, &raw.req), 0);
    raw.req.complete_cb = [](ubus_request *r, int status) { reinterpret_cast<Raw *>(r)->status = status; };
    ubus_complete_request_async(c, &raw.req);
    blob_buf_free(&buf);
    ASSERT_TRUE(runUntil([&] { return raw.status != 99; }, 10000));
    EXPECT_EQ(raw.status, UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(linesWith(log, "refused: no \"objflag\" first"), 1);
}

TEST_F(Serve, AnAnswerOfATenthOfAMillionObjectsArrivesWhole) {
    constexpr uint32_t kObjects = 100000;
    // The caller is another process, as a daemon's callers are: it reads
    // while this loop writes (a reader on the writer's own loop gets one
    // descriptor's turn in several with upstream's uloop, and upstream's
    // daemon drops what its queue for a slow reader cannot take).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        ubus_context *c = ubus_connect(bus_.socket_path().c_str());
        MsgHeader ask = vyn::test::newMessage(4, kObjects);
        Call call;
        call.decode = false;
        int32_t result[4] = {-1, 0, 0, 0};
        if (c != nullptr)
            result[0] = help_sendMsgToServerCtx(c, &ask, onPart, kObject, "big", 60000, &call);
        result[1] = static_cast<int32_t>(call.tables);
        result[2] = call.inOrder;
        result[3] = call.parts;
        _exit(write(fds[1], result, sizeof result) == sizeof result ? 0 : 1);
    }
    close(fds[1]);
    int32_t result[4] = {99, 0, 0, 0};
    ASSERT_TRUE(runUntil([&] {
        pollfd pfd{fds[0], POLLIN, 0};
        return poll(&pfd, 1, 0) == 1;
    }, 120000));
    ASSERT_EQ(read(fds[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
    close(fds[0]);
    vyn::test::waitChild(child);
    std::printf("[ answer   ] status %d: %d objects in %d parts\n", result[0], result[1], result[3]);
    if (vyn::test::kUpstream && result[0] == VYN_STATUS_INCOMPLETE) {
        // upstream's daemon drops what passes its queue for a caller that
        // fell behind (one descheduled for a few ms on a loaded machine):
        // then the caller is told, never handed a shorter answer as whole
        EXPECT_LT(static_cast<uint32_t>(result[1]), kObjects);
        return;
    }
    EXPECT_EQ(result[0], 0);  // its parts add up to its "MsgSize"
    EXPECT_EQ(static_cast<uint32_t>(result[1]), kObjects);
    EXPECT_EQ(result[2], 1);  // in order
}

TEST_F(Serve, AnAnswerMayComeLaterFromTheLoopAndAnEndedMethodIsGone) {
    gLater = Later{};
    MsgHeader ask = vyn::test::newMessage(4);
    Call c;
    ASSERT_EQ(help_sendMsgToServerAsync(caller(), &ask, onPart, kObject, "later", 5000, onDone, &c, nullptr), 0);
    ASSERT_TRUE(runUntil([&] { return c.done > 0; }, 10000));
    EXPECT_EQ(gLater.answered, 1);
    EXPECT_EQ(c.status, 3);
    EXPECT_EQ(c.parts, 1);  // the status reply

    EXPECT_EQ(help_serveEnd(&gObject, "later"), 0);
    EXPECT_EQ(help_serveEnd(&gObject, "later"), -1);
    Call gone;
    ASSERT_EQ(help_sendMsgToServerAsync(caller(), &ask, onPart, kObject, "later", 5000, onDone, &gone, nullptr), 0);
    ASSERT_TRUE(runUntil([&] { return gone.done > 0; }, 10000));
    EXPECT_EQ(gone.status, UBUS_STATUS_METHOD_NOT_FOUND);
    EXPECT_EQ(help_serve(server_, &gObject, "echo", onEcho, nullptr, nullptr), -1);  // served already
    help_delMsg(&ask, 1);
}

}  // namespace
