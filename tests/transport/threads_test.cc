// Two threads sending at once, each with its own connection (or its own
// context, for the ...Ctx call), share nothing on the bundled layer
// (upstream's libubus has one send buffer for all contexts): every answer comes back
// whole to its own handler. Run under ThreadSanitizer this shows that no
// state is shared (`make test-tsan`). The socket comes from the environment
// variable, read first by the two threads together.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <thread>

#include "answer_count.h"
#include "bus_server.h"
#include "layer.h"
#include "libvynhelper.h"
#include "test_support.h"
#include "ubusd_fixture.h"

namespace {

constexpr const char *kObject = "threads.server";
constexpr int kRounds = 5;

// Answers the last request part with MainOper objects of Owner parameters,
// in reply parts; the parts before it with their status alone.
int onBig(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    MsgHeader in = vyn::test::newMessage(4);
    help_blobToObjList(msg, &in);
    if (in.MsgSize == 0) {
        help_delMsg(&in, 1);
        return 0;
    }
    MsgHeader answer = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(answer, static_cast<int>(in.MainOper), static_cast<int>(in.Owner));
    help_delMsg(&in, 1);
    blob_buf buf{};
    help_objListToBlob(&buf, &answer, ctx, req);
    ubus_send_reply(ctx, req, buf.head);
    blob_buf_free(&buf);
    help_delMsg(&answer, 1);
    return 0;
}

// The server object, added in the child process that serves it.
bool addServer(ubus_context *ctx) {
    static const ubus_method methods[] = {{"big", onBig, 0, 0, nullptr, 0}};
    static ubus_object_type type = {kObject, 0, methods, 1};
    static ubus_object object = {};
    object.name = kObject;
    object.type = &type;
    object.methods = methods;
    object.n_methods = 1;
    return ubus_add_object(ctx, &object) == 0;
}

// A request in parts asking for an answer of `objects` objects in parts.
// Built before the threads start: the test helpers' allocator is not for
// threads.
MsgHeader request(int objects) {
    MsgHeader msg = vyn::test::newMessage(4, static_cast<uint32_t>(objects), 10);
    vyn::test::fillValueMessage(msg, 60, 10);
    return msg;
}

// Sends the request kRounds times; the number of answers that came back whole.
int sendRounds(ubus_context *ctx, MsgHeader &msg) {
    int whole = 0;
    for (int round = 0; round < kRounds; ++round) {
        vyn::test::Received r;
        const int status =
            ctx != nullptr
                ? help_sendMsgToServerCtx(ctx, &msg, vyn::test::countReceived, kObject, "big", 30000, &r)
                : help_sendMsgToServer(&msg, vyn::test::countReceived, kObject, "big", 30000, &r);
        if (status == 0 && r.objects == static_cast<long>(msg.MainOper))
            ++whole;
    }
    return whole;
}

TEST(TransportThreads, TwoSendsAtOnceShareNothing) {
    if (vyn::test::kUpstream)
        GTEST_SKIP() << "upstream's libubus shares one send buffer between all contexts";
    vyn::test::UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    vyn::test::BusServerProcess server(bus.socket_path(), addServer);
    ASSERT_TRUE(server.ok());
    setenv("LIBVYNHELPER_SOCKET", bus.socket_path().c_str(), 1);

    MsgHeader msgs[2] = {request(200), request(150)};
    // each call connects (its first use of the socket setting at the same
    // time as the other's), then each on a context of its own
    int whole[2] = {0, 0};
    {
        std::thread a([&] { whole[0] = sendRounds(nullptr, msgs[0]); });
        std::thread b([&] { whole[1] = sendRounds(nullptr, msgs[1]); });
        a.join();
        b.join();
    }
    EXPECT_EQ(whole[0], kRounds);
    EXPECT_EQ(whole[1], kRounds);
    auto onOwnContext = [&](int i) {
        ubus_context *ctx = help_ubusConnect();
        whole[i] = ctx != nullptr ? sendRounds(ctx, msgs[i]) : -1;
        help_ubusDisconnect(ctx);
    };
    {
        std::thread a(onOwnContext, 0);
        std::thread b(onOwnContext, 1);
        a.join();
        b.join();
    }
    EXPECT_EQ(whole[0], kRounds);
    EXPECT_EQ(whole[1], kRounds);
    help_delMsg(&msgs[0], 1);
    help_delMsg(&msgs[1], 1);
}

}  // namespace
