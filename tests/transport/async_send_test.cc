// Sends that do not block the loop, against a real bus daemon (bundled or
// upstream's, see layer.h) and two server objects in child processes: many
// in flight on one context, each ended once with the right status, cancels
// that stay silent, and a loop whose timer keeps its beat meanwhile.
#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus_server.h"
#include "layer.h"
#include "libhelper.h"
#include "loop_until.h"
#include "libvynhelper.h"
#include "test_support.h"
#include "test_util.h"
#include "ubusd_fixture.h"

namespace {

using vyn::test::runUntil;
using vyn::test::runFor;

using vyn::test::BusServerProcess;

// ---- the servers (child processes) ------------------------------------------

bool lastPart(blob_attr *msg) {
    blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, msg, rem) {
        if (blobmsg_type(a) == BLOBMSG_TYPE_INT32 && std::string(blobmsg_name(a)) == "MsgSize")
            return true;
    }
    return false;
}

// The server's object name, set in the child before it registers.
std::string gServerName;

// Answers the last request part with MainOper objects of Owner parameters,
// named "<server>.<ReservdFlag>.<i>.", in reply parts; the earlier parts
// with their status only.
int onAnswer(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *method,
             blob_attr *msg) {
    if (!lastPart(msg))
        return 0;
    MsgHeader in = vyn::test::newMessage(4);
    help_blobToObjList(msg, &in);
    help_delMsg(&in, 1);
    MsgHeader out = vyn::test::newMessage(4, in.MainOper, in.Owner, in.ReservdFlag);
    auto *head = static_cast<ObjList *>(out.ObjListHead);
    char name[96];
    for (uint32_t o = 0; o < in.MainOper; ++o) {
        std::snprintf(name, sizeof name, "%s.%d.%u.", gServerName.c_str(), in.ReservdFlag, o);
        ObjList *obj = help_addObjList(head, name, 1, 2, 3, 4);
        for (uint32_t p = 0; p < in.Owner; ++p)
            help_addParamList(obj, "ParameterNameOfSomeLength", p, "value-of-some-length", 0);
    }
    blob_buf buf{};
    help_objListToBlob(&buf, &out, ctx, req);
    help_delMsg(&out, 1);
    if (std::string(method) == "die")
        _exit(0);  // the answer's last part never goes
    ubus_send_reply(ctx, req, buf.head);
    blob_buf_free(&buf);
    return 0;
}

ubus_request_data gParked;

int onNever(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
    ubus_defer_request(ctx, req, &gParked);
    return 0;
}

int onStatus3(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
    return 3;
}

// The three parts of the vector message without the middle one.
int onLossy(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
    for (int i : {0, 2}) {
        char name[64];
        std::snprintf(name, sizeof name, "msg-three-parts.part-%03d.blob", i);
        std::vector<uint8_t> part = vyn::test::vectorBytes(name);
        ubus_send_reply(ctx, req, reinterpret_cast<blob_attr *>(part.data()));
    }
    return 0;
}

int onOk(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
    return 0;
}

const ubus_method kMethods[] = {
    {"answer", onAnswer, 0, 0, nullptr, 0}, {"die", onAnswer, 0, 0, nullptr, 0},
    {"never", onNever, 0, 0, nullptr, 0},   {"status3", onStatus3, 0, 0, nullptr, 0},
    {"lossy", onLossy, 0, 0, nullptr, 0},
};
ubus_object_type kType = {"async-test", 0, kMethods, sizeof kMethods / sizeof kMethods[0]};
const ubus_method kPolldMethods[] = {{"get", onOk, 0, 0, nullptr, 0}};
ubus_object_type kPolldType = {"polld", 0, kPolldMethods, 1};
const ubus_method kWsdMethods[] = {{"notify.status", onStatus3, 0, 0, nullptr, 0}};
ubus_object_type kWsdType = {"wsd", 0, kWsdMethods, 1};
ubus_object gObjects[3];

bool addObject(ubus_context *ctx, ubus_object &obj, const char *name, ubus_object_type &type) {
    obj = ubus_object{};
    obj.name = name;
    obj.type = &type;
    obj.methods = type.methods;
    obj.n_methods = type.n_methods;
    return ubus_add_object(ctx, &obj) == 0;
}

// ---- the caller (this process) ------------------------------------------------

// Upstream's daemon drops what passes its queue (1 MiB) for a caller that
// reads slower than its servers write, which a caller decoding every part
// into records does while two servers stream. The send then mostly ends
// with VYN_STATUS_INCOMPLETE; an answer left with its last part alone, or
// with none, has the bytes of a whole one and ends with 0. Through
// upstream's daemon these tests take a short answer as its loss, and count
// it; the bundled daemon holds the servers back instead: there every
// answer is whole.
bool lostUpstream(int32_t status, size_t objects, size_t expected) {
    return vyn::test::kUpstream && (status == VYN_STATUS_INCOMPLETE || (status == 0 && objects < expected));
}

// One send: what its handler gathered, and how it ended.
struct Call {
    MsgHeader answer = vyn::test::newMessage(4);
    int parts = 0;
    int done = 0;
    int32_t status = 99;
    VynAsyncSend *handle = nullptr;
    bool cancelInHandler = false;
    ~Call() { help_delMsg(&answer, 1); }
};

void onPart(ubus_request *req, int, blob_attr *msg) {
    auto *c = static_cast<Call *>(req->priv);
    ++c->parts;
    help_blobToObjList(msg, &c->answer);
    if (c->cancelInHandler)
        help_cancelSend(c->handle);
}

void onDone(VynAsyncSend *, int32_t status, void *priv) {
    auto *c = static_cast<Call *>(priv);
    ++c->done;
    c->status = status;
}

std::string firstName(const MsgHeader &msg) {
    auto *head = static_cast<ObjList *>(msg.ObjListHead);
    if (list_empty(&head->ObjLink))
        return "";
    return list_first_entry(&head->ObjLink, ObjList, ObjLink)->ObjName;
}



class AsyncSend : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        const std::string sock = bus_.socket_path();
        for (const char *name : {"async.a", "async.b"}) {
            servers_.push_back(std::make_unique<BusServerProcess>(sock, [name](ubus_context *ctx) {
                gServerName = name;
                bool ok = addObject(ctx, gObjects[0], name, kType);
                if (ok && std::string(name) == "async.a")
                    ok = addObject(ctx, gObjects[1], "polld", kPolldType) &&
                         addObject(ctx, gObjects[2], "wsd", kWsdType);
                return ok;
            }));
            ASSERT_TRUE(servers_.back()->ok());
        }
        uloop_init();
        ctx_ = ubus_connect(sock.c_str());
        ASSERT_NE(ctx_, nullptr);
        ctx_->connection_lost = [](ubus_context *) {};
        ubus_add_uloop(ctx_);
    }
    void TearDown() override {
        if (ctx_ != nullptr)
            ubus_free(ctx_);
        servers_.clear();
        uloop_done();
    }
    // A request of requestObjects objects asking for objects x params back.
    static MsgHeader request(int tag, int requestObjects, uint32_t objects, uint32_t params) {
        MsgHeader m = vyn::test::newMessage(4, objects, params, tag);
        vyn::test::fillValueMessage(m, requestObjects, 3);
        return m;
    }
    int32_t start(Call &c, MsgHeader &m, const char *obj, const char *method, int timeoutMs = 20000) {
        return help_sendMsgToServerAsync(ctx_, &m, onPart, obj, method, timeoutMs, onDone, &c,
                                         &c.handle);
    }

    vyn::test::UbusdFixture bus_;
    std::vector<std::unique_ptr<BusServerProcess>> servers_;
    ubus_context *ctx_ = nullptr;
};

TEST_F(AsyncSend, AHundredInFlightToTwoServersAllEndWithTheirOwnAnswers) {
    constexpr int kCalls = 100;
    std::vector<Call> calls(kCalls);
    std::vector<MsgHeader> msgs;
    for (int i = 0; i < kCalls; ++i)  // some requests and answers of several parts
        msgs.push_back(request(i, i % 10 == 0 ? 600 : 2, 1 + (i % 4) * 60, 5));
    for (int i = 0; i < kCalls; ++i)
        ASSERT_EQ(start(calls[i], msgs[i], i % 2 ? "async.b" : "async.a", "answer"), 0) << i;
    // all of them returned before anything was answered
    for (const Call &c : calls)
        EXPECT_EQ(c.done + c.parts, 0);
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(calls.begin(), calls.end(), [](const Call &c) { return c.done > 0; });
    }, 60000));
    runFor(50);
    int told = 0, untold = 0;
    for (int i = 0; i < kCalls; ++i) {
        const Call &c = calls[i];
        EXPECT_EQ(c.done, 1) << i;
        const size_t expected = 1u + (i % 4) * 60;
        if (lostUpstream(c.status, vyn::test::countObjects(c.answer), expected)) {
            ++(c.status != 0 ? told : untold);
            continue;
        }
        EXPECT_EQ(c.status, 0) << i;
        EXPECT_EQ(vyn::test::countObjects(c.answer), expected) << i;
        EXPECT_EQ(firstName(c.answer), std::string(i % 2 ? "async.b." : "async.a.") + std::to_string(i) + ".0.")
            << i;
    }
    if (told + untold != 0)
        std::printf("[ upstream ] %d of %d answers lost parts in upstream's daemon: %d told "
                    "(VYN_STATUS_INCOMPLETE), %d left with parts that look whole\n",
                    told + untold, kCalls, told, untold);
    for (MsgHeader &m : msgs)
        help_delMsg(&m, 1);
}

TEST_F(AsyncSend, ACancelledSendIsNeverHeardOfAgain) {
    constexpr int kCalls = 10;
    std::vector<Call> calls(kCalls);
    std::vector<MsgHeader> msgs;
    for (int i = 0; i < kCalls; ++i)
        msgs.push_back(request(i, 400, 200, 5));  // requests and answers of several parts
    calls[6].cancelInHandler = true;              // at its first answer part
    for (int i = 0; i < kCalls; ++i)  // the last one is never answered
        ASSERT_EQ(start(calls[i], msgs[i], "async.a", i == 9 ? "never" : "answer"), 0);
    help_cancelSend(calls[3].handle);  // before anything went out
    ASSERT_TRUE(runUntil([&] { return calls[8].done > 0; }, 60000));
    help_cancelSend(calls[9].handle);  // waiting for its status
    ASSERT_TRUE(runUntil([&] {
        for (int i : {0, 1, 2, 4, 5, 7, 8})
            if (calls[i].done == 0)
                return false;
        return true;
    }, 60000));
    runFor(300);
    for (int i = 0; i < kCalls; ++i) {
        const bool cancelled = i == 3 || i == 6 || i == 9;
        EXPECT_EQ(calls[i].done, cancelled ? 0 : 1) << i;
        if (!cancelled && !lostUpstream(calls[i].status, vyn::test::countObjects(calls[i].answer), 200)) {
            EXPECT_EQ(vyn::test::countObjects(calls[i].answer), 200u) << i;
        }
    }
    EXPECT_EQ(calls[3].parts, 0);
    EXPECT_EQ(calls[6].parts, 1);
    help_cancelSend(nullptr);
    for (MsgHeader &m : msgs)
        help_delMsg(&m, 1);
}

TEST_F(AsyncSend, EachWayOfEndingGivesOneCompletionWithItsStatus) {
    vyn::test::SyslogCapture log;
    struct Case {
        const char *method;
        int timeoutMs;
        int32_t status;
    };
    // A server gone mid-answer: the bundled daemon tells its callers at once
    // (status 10); upstream's leaves them to their time-out.
    const Case cases[] = {
        {"answer", 5000, VYN_STATUS_OK},
        {"never", 300, VYN_STATUS_TIMEOUT},
        {"status3", 5000, 3},
        {"lossy", 5000, VYN_STATUS_INCOMPLETE},
        {"die", 1500, vyn::test::kUpstream ? VYN_STATUS_TIMEOUT : UBUS_STATUS_CONNECTION_FAILED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.method);
        Call c;
        MsgHeader m = request(1, 2, 50, 10);
        ASSERT_EQ(start(c, m, "async.b", k.method, k.timeoutMs), 0);
        ASSERT_TRUE(runUntil([&] { return c.done > 0; }, 20000));
        runFor(100);
        EXPECT_EQ(c.done, 1);
        EXPECT_EQ(c.status, k.status);
        help_delMsg(&m, 1);
    }
    const auto incomplete = std::count_if(log.entries().begin(), log.entries().end(), [](const auto &e) {
        return e.priority == LOG_ERR && e.text.find("Incomplete answer from async.b lossy") != std::string::npos;
    });
    EXPECT_EQ(incomplete, 1);
}

TEST_F(AsyncSend, ABusDaemonThatVanishesEndsEverySendOnce) {
    std::vector<Call> calls(3);
    MsgHeader m = request(1, 2, 1, 1);
    for (Call &c : calls)
        ASSERT_EQ(start(c, m, "async.a", "never", 0), 0);  // no time limit
    runFor(100);
    bus_.stop();
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(calls.begin(), calls.end(), [](const Call &c) { return c.done > 0; });
    }, 10000));
    runFor(100);
    for (const Call &c : calls) {
        EXPECT_EQ(c.done, 1);
        EXPECT_EQ(c.status, UBUS_STATUS_CONNECTION_FAILED);
    }
    // on a connection known lost, nothing starts
    Call late;
    EXPECT_EQ(start(late, m, "async.a", "never"), UBUS_STATUS_CONNECTION_FAILED);
    runFor(50);
    EXPECT_EQ(late.done, 0);
    help_delMsg(&m, 1);
}

TEST_F(AsyncSend, WhatCannotStartSaysSoAtOnceAndNeverCallsBack) {
    Call c;
    MsgHeader m = request(1, 1, 1, 1);
    EXPECT_EQ(start(c, m, "no.such.object", "answer"), VYN_STATUS_FAILED);
    EXPECT_EQ(help_sendMsgToServerAsync(nullptr, &m, onPart, "async.a", "answer", 100, onDone, &c, nullptr),
              VYN_STATUS_FAILED);
    EXPECT_EQ(help_sendMsgToServerAsync(ctx_, &m, onPart, "async.a", "answer", 100, nullptr, &c, nullptr),
              VYN_STATUS_FAILED);
    runFor(50);
    EXPECT_EQ(c.done, 0);
    help_delMsg(&m, 1);
}

TEST_F(AsyncSend, PollingAndWebSocketDaemonSendsEndOnceWithTheirStatus) {
    MsgHeader m = request(1, 3, 0, 0);
    TimeInfo *timers = help_createTimerList();
    ASSERT_NE(timers, nullptr);
    Call get, unsupported, wsd;
    ASSERT_EQ(ubusMsgToPolldAsync(ctx_, MOPT_GET, &m, timers, onDone, &get, nullptr), 0);
    ASSERT_EQ(ubusMsgToPolldAsync(ctx_, 77, &m, timers, onDone, &unsupported, nullptr), 0);
    ASSERT_EQ(help_sendStatusToWebAsync(ctx_, 5, 1, "done", onDone, &wsd, nullptr), 0);
    help_delMsg(&m, 1);  // both were encoded by the calls
    help_delTimerList(&timers);
    ASSERT_TRUE(runUntil([&] { return get.done && unsupported.done && wsd.done; }, 10000));
    runFor(50);
    EXPECT_EQ(get.done, 1);
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(unsupported.done, 1);
    EXPECT_EQ(unsupported.status, 0);
    EXPECT_EQ(wsd.done, 1);
    EXPECT_EQ(wsd.status, 3);  // the stand-in refuses: the status comes through unchanged
}

// ---- the loop keeps its beat --------------------------------------------------

int64_t nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A 10 ms timer that notes how late it fires (the timer first: its
// callback gets back to the record from it).
struct Beat {
    uloop_timeout t{};
    int64_t due = 0;
    int64_t worstUs = 0;
    int beats = 0;
    std::function<void()> onBeat;
    void start() {
        t.cb = [](uloop_timeout *u) {
            Beat *b = reinterpret_cast<Beat *>(u);
            const int64_t now = nowUs();
            b->worstUs = std::max(b->worstUs, now - b->due);
            ++b->beats;
            b->due = now + 10000;
            uloop_timeout_set(u, 10);
            if (b->onBeat)
                b->onBeat();
        };
        due = nowUs() + 10000;
        uloop_timeout_set(&t, 10);
    }
    ~Beat() { uloop_timeout_cancel(&t); }
};

TEST_F(AsyncSend, ALoopTimerKeepsItsBeatThroughALargeExchange) {
    constexpr int kObjects = 10000;
    MsgHeader m = request(7, kObjects, kObjects, 5);
    // A loaded machine may take the CPU from the loop at any moment; what
    // the library would cost shows in every try, a preemption in few.
    int64_t bestAsyncUs = INT64_MAX;
    for (int attempt = 0; attempt < 3 && bestAsyncUs >= 5000; ++attempt) {
        Call c;
        Beat beat;
        beat.start();
        runFor(30);
        beat.worstUs = 0;
        ASSERT_EQ(start(c, m, "async.a", "answer", 60000), 0);
        ASSERT_TRUE(runUntil([&] { return c.done > 0; }, 120000));
        if (!lostUpstream(c.status, vyn::test::countObjects(c.answer), kObjects)) {
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(vyn::test::countObjects(c.answer), static_cast<size_t>(kObjects));
        }
        EXPECT_GT(c.parts, 50);
        bestAsyncUs = std::min(bestAsyncUs, beat.worstUs);
        std::printf("[ lateness ] asynchronous exchange %d: %d answer parts, %d beats, worst %.2f ms\n",
                    attempt + 1, c.parts, beat.beats, beat.worstUs / 1000.0);
    }

    // The same exchange, synchronous, from one of the timer's own beats.
    Call sync;
    Beat beat;
    bool called = false;
    beat.onBeat = [&] {
        if (called)
            return;
        called = true;
        sync.status = help_sendMsgToServerCtx(ctx_, &m, onPart, "async.a", "answer", 60000, &sync);
        sync.done = 1;
    };
    beat.start();
    ASSERT_TRUE(runUntil([&] { return sync.done > 0 && beat.beats > 3; }, 120000));
    if (!lostUpstream(sync.status, vyn::test::countObjects(sync.answer), kObjects)) {
        EXPECT_EQ(sync.status, 0);
        EXPECT_EQ(vyn::test::countObjects(sync.answer), static_cast<size_t>(kObjects));
    }
    std::printf("[ lateness ] worst beat during the exchange: asynchronous %.2f ms, synchronous %.2f ms\n",
                bestAsyncUs / 1000.0, beat.worstUs / 1000.0);
    // The bound is the library's on the CPU it runs on: an emulated one
    // (a cross build's tests under qemu) makes every step many times slower.
    if (!vyn::test::underEmulator()) {
        EXPECT_LT(bestAsyncUs, 5000);
    }
    help_delMsg(&m, 1);
}

}  // namespace
