// help_sendStatusToWeb on a real bus daemon, with a stand-in web socket
// daemon ("wsd", method "notify.status") that records every attribute it
// receives, read with plain blobmsg iteration. The library's default-socket
// connections go to the fixture's daemon (default_socket.h).
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "default_socket.h"
#include "shared_bus.h"
#include "test_support.h"
#include "web_test_util.h"

namespace vyn::test {
namespace {

// ---- the stand-in daemon (a thread of this process) -----------------------

constexpr char kRefused[] = "refuse me";  // a text the stand-in answers with an error

// The handler runs on the server's thread while the tests read from their own, so g_received is
// touched only with this lock held.
std::mutex g_lock;
std::vector<std::vector<std::string>> g_received;  // per call: "name:type:value"

// Turns each attribute into "name:type:value" and stores the whole call as one entry, in the order
// of arrival, so a missing, extra or reordered attribute changes the record. A refused call is
// stored as well, because the push comes before the return.
int onNotifyStatus(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *msg) {
    std::vector<std::string> attrs;
    bool refuse = false;
    blob_attr *a;
    size_t rem;
    // No policy is applied here: an attribute with an unexpected name or type is recorded instead
    // of being silently dropped.
    blobmsg_for_each_attr(a, msg, rem) {
        std::string value;
        switch (blobmsg_type(a)) {
            case BLOBMSG_TYPE_INT32: value = "INT32:" + std::to_string(blobmsg_get_u32(a)); break;
            case BLOBMSG_TYPE_INT8: value = "INT8:" + std::to_string(blobmsg_get_u8(a)); break;
            case BLOBMSG_TYPE_STRING:
                value = std::string("STRING:") + blobmsg_get_string(a);
                refuse = refuse || std::strcmp(blobmsg_get_string(a), kRefused) == 0;
                break;
            // Any other type is recorded by its number, which can never equal what notification()
            // builds, so the comparison fails and shows it.
            default: value = "type " + std::to_string(blobmsg_type(a)); break;
        }
        attrs.push_back(std::string(blobmsg_name(a)) + ":" + value);
    }
    std::lock_guard<std::mutex> hold(g_lock);
    g_received.push_back(attrs);
    return refuse ? UBUS_STATUS_PERMISSION_DENIED : UBUS_STATUS_OK;
}

const ubus_method kMethods[] = {UBUS_METHOD_NOARG("notify.status", onNotifyStatus)};
ubus_object_type g_type = UBUS_OBJECT_TYPE("test-wsd", kMethods);
ubus_object g_wsd = {};

// Given to BusServerThread, which supplies the context. g_wsd has static storage because libubus
// keeps a pointer to the object for as long as it is registered; n_methods must stay equal to the
// size of kMethods.
bool addWsd(ubus_context *ctx) {
    g_wsd.name = "wsd";
    g_wsd.type = &g_type;
    g_wsd.methods = kMethods;
    g_wsd.n_methods = 1;
    return ubus_add_object(ctx, &g_wsd) == 0;
}

// Swaps under the lock, so a call both returns and clears the record: the next call sees only what
// arrived since this one.
std::vector<std::vector<std::string>> takeReceived() {
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<std::vector<std::string>> out;
    out.swap(g_received);
    return out;
}

// The record expected for one status: notification(5, 1, "ready") gives "nid:INT32:5",
// "type:INT8:1", "pn:STRING:message" and "pv:STRING:ready", in the order the attributes must
// arrive.
std::vector<std::string> notification(uint32_t id, unsigned type, const std::string &text) {
    return {"nid:INT32:" + std::to_string(id), "type:INT8:" + std::to_string(type),
            "pn:STRING:message", "pv:STRING:" + text};
}

// Log lines without their source line numbers.
std::vector<std::string> linesOf(const SyslogCapture &log) {
    // The priority goes in front, and a number before a closing brace becomes N: priority 2 with
    // "{help_sendStatusToWeb, 88}" gives "2 ...{help_sendStatusToWeb, N}". Moving code within the
    // library therefore does not break the expected lines.
    std::vector<std::string> out;
    for (const SyslogEntry &e : log.entries())
        out.push_back(std::to_string(e.priority) + " " +
                      std::regex_replace(e.text, std::regex(", [0-9]+\\}"), ", N}"));
    return out;
}

class StatusToWeb : public SharedBus<addWsd, BusServerThread> {
  protected:
    void SetUp() override {
        SharedBus::SetUp();
        if (HasFatalFailure())
            return;
        g_defaultSocket = bus_->socket_path();
        takeReceived();
    }
    void TearDown() override { g_defaultSocket.clear(); }
};

TEST_F(StatusToWeb, ArrivesAsIdTypeAndTheOneMessagePair) {
    SyslogCapture log;
    EXPECT_EQ(help_sendStatusToWeb(5, 1, "ready"), 0);
    EXPECT_EQ(help_sendStatusToWeb(4294967295u, 255, ""), 0);
    EXPECT_EQ(help_sendStatusToWeb(0, 0, "caf\xc3\xa9 \"q\" \x01"), 0);
    // The handler stores its record before it returns the status that the sender waits for, so all
    // three are here by now and in the order of the calls.
    EXPECT_EQ(takeReceived(), (std::vector<std::vector<std::string>>{
                                  notification(5, 1, "ready"), notification(4294967295u, 255, ""),
                                  notification(0, 0, "caf\xc3\xa9 \"q\" \x01")}));
    // The message operand is evaluated only when the check fails, that is when there is at least
    // one entry, so index 0 exists.
    EXPECT_TRUE(log.entries().empty()) << linesOf(log)[0];
}

TEST_F(StatusToWeb, ALongTextArrivesCutTo1023Characters) {
    std::string text;
    // The repeating alphabet makes a shifted or wrongly placed cut visible: the last character
    // kept is index 1022, and 1022 % 26 = 8, an 'i'.
    for (int i = 0; i < 2000; ++i)
        text += static_cast<char>('a' + i % 26);
    EXPECT_EQ(help_sendStatusToWeb(9, 2, text.c_str()), 0);
    // Exactly 1023 characters must pass uncut; together with the first call this pins the limit
    // from both sides.
    EXPECT_EQ(help_sendStatusToWeb(9, 2, text.substr(0, 1023).c_str()), 0);
    const auto got = takeReceived();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], notification(9, 2, text.substr(0, 1023)));
    EXPECT_EQ(got[1], got[0]);
}

TEST_F(StatusToWeb, ARefusalIsTheInvocationsStatusWithoutALineOfItsOwn) {
    SyslogCapture log;
    EXPECT_EQ(help_sendStatusToWeb(1, 1, kRefused), UBUS_STATUS_PERMISSION_DENIED);
    // The refused call was recorded once, so the sender did not try again.
    EXPECT_EQ(takeReceived().size(), 1u);
    for (const std::string &line : linesOf(log))
        EXPECT_EQ(line.find("help_sendStatusToWeb"), std::string::npos) << line;
    EXPECT_FALSE(log.entries().empty());  // help_sendUbusMessage's lines
}

TEST_F(StatusToWeb, WhenTheNotificationCannotBeBuiltNothingIsSent) {
    struct Case {
        int failingAllocation;
        std::vector<std::string> lines;
    };
    // The number tells which allocation fails, counted from 1. In the second case the list helper
    // logs its own failure first, then the sender logs that it gave up.
    const Case cases[] = {
        {1, {"2 libvynhelper{HELP_CREATE_PARAM, N}: malloc failed\n"}},  // the head
        {2,
         {"3 libhelper{help_paramListOnly}:allocation failed\n",  // the pair
          "2 libvynhelper{help_sendStatusToWeb, N}: malloc failed\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failingAllocation);
        SyslogCapture log;
        {
            // This scope ends the failure before linesOf() runs, which allocates memory itself.
            AllocFailure fail(c.failingAllocation);
            EXPECT_EQ(help_sendStatusToWeb(5, 1, "lost"), -1);
        }
        EXPECT_EQ(linesOf(log), c.lines);
    }
    // The stand-in saw none of them; the next one goes through.
    EXPECT_EQ(help_sendStatusToWeb(6, 1, "after"), 0);
    EXPECT_EQ(takeReceived(), (std::vector<std::vector<std::string>>{notification(6, 1, "after")}));
}

TEST_F(StatusToWeb, NullTextIsRefusedWithoutConnecting) {
    EXPECT_EQ(help_sendStatusToWeb(1, 1, nullptr), -1);
    EXPECT_TRUE(takeReceived().empty());
}

// Uses a daemon of its own on which no "wsd" is registered, hence no StatusToWeb fixture. The
// positive ubus status is handed through, and only the inner help_sendUbusMessage logs.
TEST(StatusToWebNoWsd, TheLookupStatusIsReturnedWithoutALineOfItsOwn) {
    UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    g_defaultSocket = bus.socket_path();
    SyslogCapture log;
    EXPECT_EQ(help_sendStatusToWeb(5, 1, "ready"), UBUS_STATUS_NOT_FOUND);
    // Reset before the assertion below can return early, so that no later test inherits the path
    // of a daemon that is gone.
    g_defaultSocket.clear();
    const std::vector<std::string> lines = linesOf(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2 libvynhelper{help_sendUbusMessage, N}:UBUS_LOOPUP_ID Failed");
}

// The contrast to a refusal or a failed lookup: when there is no connection the result is -1, and
// the sender adds a line of its own after the inner one.
TEST(StatusToWebNoDaemon, MinusOneAfterTheConnectionLineAndItsOwn) {
    g_defaultSocket.clear();
    SyslogCapture log;
    EXPECT_EQ(help_sendStatusToWeb(5, 1, "ready"), -1);
    EXPECT_EQ(linesOf(log), (std::vector<std::string>{
                                "2 libvynhelper{help_sendUbusMessage, N}:Failed to create UBUS context for Devm\n",
                                "3 libvynhelper{help_sendStatusToWeb, N}:send Ubus status message to wsd failed"}));
}

}  // namespace
}  // namespace vyn::test
