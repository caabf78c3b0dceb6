// Declarations of upstream's libubus.h and ubus_common.h beyond what the
// library uses: ubus_flush_requests, ubus_auto_shutdown, ubus_strmatch_len.
#include <gtest/gtest.h>

#include <libubus.h>

#include "ubusd_fixture.h"

namespace {

// Runs a few client-side libubus calls and checks what they leave behind; the flush and
// auto-connect tests each start their own daemon, while the prefix test needs none. In the flush
// test a request goes from invoke to completion to callback, and the callback gets only the
// ubus_request pointer. Flushed therefore has to keep req as its first member, because the
// callback casts that pointer back to the whole struct.
struct Flushed {
    ubus_request req{};
    int status = 1;
    int calls = 0;
};

TEST(LibubusMore, FlushCompletesWaitingRequestsAsTimedOut) {
    vyn::test::UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    ubus_context *ctx = ubus_connect(bus.socket_path().c_str());
    ASSERT_NE(ctx, nullptr);
    blob_buf b{};
    blob_buf_init(&b, 0);
    Flushed f[2];
    for (Flushed &one : f) {
        // an object id nobody has: the daemon's answer is never read here
        ASSERT_EQ(ubus_invoke_async(ctx, 0x7654321, "m", b.head, &one.req), 0);
        // ubus_invoke_async initialises the request, so the callback is set after it, yet before
        // the request can complete.
        one.req.complete_cb = [](ubus_request *req, int ret) {
            Flushed *self = reinterpret_cast<Flushed *>(req);
            self->status = ret;
            self->calls++;
        };
        ubus_complete_request_async(ctx, &one.req);
    }
    ubus_flush_requests(ctx);
    for (const Flushed &one : f) {
        EXPECT_EQ(one.calls, 1);
        EXPECT_EQ(one.status, UBUS_STATUS_TIMEOUT);
    }
    ubus_flush_requests(ctx);  // nothing left
    EXPECT_EQ(f[0].calls, 1);
    blob_buf_free(&b);
    ubus_free(ctx);
}

TEST(LibubusMore, AutoShutdownStopsReconnecting) {
    vyn::test::UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    static ubus_auto_conn conn;
    conn = {};
    conn.path = bus.socket_path().c_str();
    ubus_auto_connect(&conn);
    EXPECT_GE(conn.ctx.sock.fd, 0);
    ubus_auto_shutdown(&conn);
    EXPECT_FALSE(conn.timer.pending);
    EXPECT_LT(conn.ctx.sock.fd, 0);
}

TEST(LibubusMore, StrmatchLenGivesTheCommonPrefix) {
    struct Case {
        const char *a, *b;
        bool same;
        int len;
    } cases[] = {
        {"network.lan", "network.lan", true, 11},
        {"network.lan", "network.wan", false, 8},
        {"net", "network", false, 3},
        {"", "", true, 0},
        {"x", "", false, 0},
    };
    for (const Case &c : cases) {
        // Starting from -1 shows that the length is written even when the prefix is empty;
        // "network.lan" and "network.wan" part after "network.", which gives 8.
        int len = -1;
        EXPECT_EQ(ubus_strmatch_len(c.a, c.b, &len), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(len, c.len) << c.a << " / " << c.b;
    }
}

}  // namespace
