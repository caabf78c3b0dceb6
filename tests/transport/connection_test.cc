// Where the exported transport calls connect: the socket path setting (and
// the environment variable it starts from), and the ...Ctx variants that
// send over a connection the caller holds. Runs against the fixture's daemon
// with a real server process; this executable does not redirect
// ubus_connect, so every connection goes where the library sends it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "libhelper.h"
#include "libvynhelper.h"
#include "shared_bus.h"
#include "test_support.h"

namespace {

// The value ctest gives VYN_SOCKET_ENV for this executable.
constexpr const char *kEnvSocket = "/nonexistent/from-environment.sock";
constexpr const char *kServer = "conn.server";

int acceptCall(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
    return UBUS_STATUS_OK;
}

// Stand-ins that accept what reaches them: "wsd" (notify.status) and
// "polld" (get); their status 0 shows the call reached them.
bool addStandIns(ubus_context *ctx) {
    static const ubus_method wsdMethods[] = {UBUS_METHOD_NOARG("notify.status", acceptCall)};
    static const ubus_method polldMethods[] = {UBUS_METHOD_NOARG("get", acceptCall)};
    static ubus_object_type wsdType = UBUS_OBJECT_TYPE("conn-wsd", wsdMethods);
    static ubus_object_type polldType = UBUS_OBJECT_TYPE("conn-polld", polldMethods);
    static ubus_object wsd{}, polld{};
    wsd.name = "wsd";
    wsd.type = &wsdType;
    wsd.methods = wsdMethods;
    wsd.n_methods = 1;
    polld.name = "polld";
    polld.type = &polldType;
    polld.methods = polldMethods;
    polld.n_methods = 1;
    return vyn::test::addTestObject(ctx, kServer) && ubus_add_object(ctx, &wsd) == 0 &&
           ubus_add_object(ctx, &polld) == 0;
}

void countAnswer(ubus_request *req, int, blob_attr *) { ++*static_cast<int *>(req->priv); }

// One small value-flavour message, its timer list, and one send of each kind.
struct Sends {
    MsgHeader msg = vyn::test::newMessage(4);
    TimeInfo *timers = help_createTimerList();
    blob_buf buf{};
    int answers = 0;

    Sends() {
        vyn::test::fillValueMessage(msg, 2, 3);
        help_RetStBlobMsg(&buf, 1);
    }
    ~Sends() {
        help_delMsg(&msg, 1);
        help_delTimerList(&timers);
        blob_buf_free(&buf);
    }

    struct Row {
        const char *name;
        std::function<int(Sends &)> connecting;
        std::function<int(Sends &, ubus_context *)> onContext;
    };
    static const std::vector<Row> &rows() {
        static const std::vector<Row> table = {
            {"server",
             [](Sends &s) { return help_sendMsgToServer(&s.msg, countAnswer, kServer, "echo", 5000, &s.answers); },
             [](Sends &s, ubus_context *c) {
                 return help_sendMsgToServerCtx(c, &s.msg, countAnswer, kServer, "echo", 5000, &s.answers);
             }},
            {"object", [](Sends &s) { return help_sendUbusMessage(&s.buf, kServer, "echo"); },
             [](Sends &s, ubus_context *c) { return help_sendUbusMessageCtx(c, &s.buf, kServer, "echo"); }},
            {"polld", [](Sends &s) { return ubusMsgToPolld(MOPT_GET, &s.msg, nullptr, s.timers); },
             [](Sends &s, ubus_context *c) { return ubusMsgToPolldCtx(c, MOPT_GET, &s.msg, s.timers); }},
            {"wsd", [](Sends &) { return help_sendStatusToWeb(5, 1, "ready"); },
             [](Sends &, ubus_context *c) { return help_sendStatusToWebCtx(c, 5, 1, "ready"); }},
        };
        return table;
    }
};

class Connection : public vyn::test::SharedBus<addStandIns> {
  protected:
    static void SetUpTestSuite() {
        unlibvynhelperLogType = 0;  // the failure paths' lines are not wanted in syslog
        SharedBus::SetUpTestSuite();
    }
    void TearDown() override { help_setSocketPath(nullptr); }
};

// First in this file: nothing has asked for the path before. A setting
// refused before then leaves the environment's path in force.
TEST_F(Connection, TheEnvironmentGivesThePathAtFirstUse) {
    EXPECT_EQ(help_setSocketPath(std::string(108, 'a').c_str()), -1);
    ASSERT_NE(help_getSocketPath(), nullptr);
    EXPECT_STREQ(help_getSocketPath(), kEnvSocket);
    EXPECT_EQ(help_ubusConnect(), nullptr);  // nothing listens there
    // Once set, the environment is not read again: NULL is the default socket.
    EXPECT_EQ(help_setSocketPath(nullptr), 0);
    EXPECT_EQ(help_getSocketPath(), nullptr);
}

TEST_F(Connection, SettingTable) {
    const std::string longest(107, 'a'), tooLong(108, 'a');
    struct Case {
        const char *path;
        int status;
        const char *after;  // nullptr: the default socket
    } cases[] = {
        {"/tmp/a.sock", 0, "/tmp/a.sock"},
        {"", 0, nullptr},
        {longest.c_str(), 0, longest.c_str()},
        {tooLong.c_str(), -1, longest.c_str()},  // refused: the setting stays
        {nullptr, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path == nullptr ? "NULL" : c.path);
        EXPECT_EQ(help_setSocketPath(c.path), c.status);
        if (c.after == nullptr)
            EXPECT_EQ(help_getSocketPath(), nullptr);
        else
            EXPECT_STREQ(help_getSocketPath(), c.after);
    }
    // The setting is a copy of the caller's text.
    char path[] = "/tmp/b.sock";
    help_setSocketPath(path);
    path[5] = 'x';
    EXPECT_STREQ(help_getSocketPath(), "/tmp/b.sock");
}

TEST_F(Connection, EveryConnectingCallUsesTheSetting) {
    ASSERT_EQ(help_setSocketPath(bus_->socket_path().c_str()), 0);
    ubus_context *ctx = help_ubusConnect();
    ASSERT_NE(ctx, nullptr);
    help_ubusDisconnect(ctx);
    for (const Sends::Row &row : Sends::rows()) {
        SCOPED_TRACE(row.name);
        Sends s;
        EXPECT_EQ(row.connecting(s), 0);
    }
    Sends s;
    EXPECT_EQ(help_sendMsgToServer(&s.msg, countAnswer, kServer, "echo", 5000, &s.answers), 0);
    EXPECT_EQ(s.answers, 1);  // the echo's one answer reached the handler
}

TEST_F(Connection, ContextVariantsUseTheCallersConnectionAndLeaveItOpen) {
    // Any connection of the library's own would fail at once.
    help_setSocketPath("/nonexistent/bus.sock");
    ubus_context *ctx = ubus_connect(bus_->socket_path().c_str());
    ASSERT_NE(ctx, nullptr);
    for (bool registered : {false, true}) {
        ctx->sock.registered = registered;
        for (const Sends::Row &row : Sends::rows()) {
            SCOPED_TRACE(std::string(row.name) + (registered ? " registered" : ""));
            Sends s;
            EXPECT_EQ(row.onContext(s, ctx), 0);
            EXPECT_EQ(ctx->sock.registered, registered);  // left as the caller has it
        }
    }
    Sends s;
    s.msg.ReservdFlag = 0x20;  // no say over the caller's connection
    ctx->sock.registered = false;
    EXPECT_EQ(help_sendMsgToServerCtx(ctx, &s.msg, countAnswer, kServer, "echo", 5000, &s.answers), 0);
    EXPECT_EQ(s.answers, 1);
    EXPECT_FALSE(ctx->sock.registered);
    // Still connected: the calls neither closed nor freed it.
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(ctx, kServer, &id), 0);
    ubus_free(ctx);
}

TEST_F(Connection, ContextVariantsReportTheLookupAndInvocationStatuses) {
    ubus_context *ctx = ubus_connect(bus_->socket_path().c_str());
    ASSERT_NE(ctx, nullptr);
    Sends s;
    // No such object: -1 where the connecting call gives -1, the lookup's
    // status (4, not found) where it passes that on.
    EXPECT_EQ(help_sendMsgToServerCtx(ctx, &s.msg, countAnswer, "no.such", "echo", 5000, &s.answers), -1);
    EXPECT_EQ(help_sendUbusMessageCtx(ctx, &s.buf, "no.such", "echo"), UBUS_STATUS_NOT_FOUND);
    // No such method: the invocation's status.
    EXPECT_EQ(help_sendMsgToServerCtx(ctx, &s.msg, countAnswer, kServer, "nope", 5000, &s.answers),
              UBUS_STATUS_METHOD_NOT_FOUND);
    // The test object's "never" defers for good: the time-out status of each.
    EXPECT_EQ(help_sendMsgToServerCtx(ctx, &s.msg, countAnswer, kServer, "never", 200, &s.answers),
              VYN_STATUS_TIMEOUT);
    EXPECT_EQ(s.answers, 0);
    ubus_free(ctx);
}

TEST_F(Connection, ContextVariantsRefuseANullContextAtOnce) {
    help_setSocketPath(bus_->socket_path().c_str());  // a connection would succeed
    for (const Sends::Row &row : Sends::rows()) {
        SCOPED_TRACE(row.name);
        Sends s;
        EXPECT_EQ(row.onContext(s, nullptr), -1);
        EXPECT_EQ(s.answers, 0);
    }
}

TEST_F(Connection, WithNoDaemonTheConnectingCallsFailWithMinusOne) {
    help_setSocketPath("/nonexistent/bus.sock");
    // help_sendMsgToServer retries for six seconds by design: the others,
    // which make one attempt, are checked here.
    for (const Sends::Row &row : Sends::rows()) {
        if (std::string(row.name) == "server")
            continue;
        SCOPED_TRACE(row.name);
        Sends s;
        EXPECT_EQ(row.connecting(s), -1);
    }
}

}  // namespace
