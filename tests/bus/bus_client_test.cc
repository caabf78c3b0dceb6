// Client library against the real bus daemon on a private socket: lookups,
// invokes and their replies, time-outs, lost servers and daemons, size
// limits, several clients and servers, and a misbehaving raw client.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <libubus.h>

#include "layer.h"
#include "test_util.h"
#include "ubox.h"

#include "bus_server.h"
#include "ubusd_fixture.h"

namespace {

using vyn::test::kUbusMaxMsgLen;

using vyn::test::BusServerProcess;
using vyn::test::replyField;
using vyn::test::UbusdFixture;

using Clock = std::chrono::steady_clock;

// Lets Ctx close its connection on every way out of a test, including the early return of a failed
// ASSERT.
struct CtxDeleter {
    void operator()(ubus_context *ctx) const { ubus_free(ctx); }
};
using Ctx = std::unique_ptr<ubus_context, CtxDeleter>;

// One daemon and one test-object server ("test") for each test.
class BusTest : public ::testing::Test {
  protected:
    // The order matters: the daemon must run before the server can register "test", and the object
    // must exist before the client looks up its id. A failed ASSERT here makes gtest skip the test
    // body.
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        server_ = std::make_unique<BusServerProcess>(bus_.socket_path(), [](ubus_context *ctx) {
            return vyn::test::addTestObject(ctx, "test");
        });
        ASSERT_TRUE(server_->ok());
        ctx_ = connect();
        ASSERT_TRUE(ctx_);
        ASSERT_EQ(ubus_lookup_id(ctx_.get(), "test", &id_), 0);
    }

    // Opens a further, independent connection to the same daemon. The result is null on failure,
    // so callers check it before use.
    Ctx connect() { return Ctx(ubus_connect(bus_.socket_path().c_str())); }

    // Members are destroyed in reverse order: the client context goes first, then the server
    // process, and the daemon last, so neither peer outlives the daemon it talks to.
    UbusdFixture bus_;
    std::unique_ptr<BusServerProcess> server_;
    Ctx ctx_;
    uint32_t id_ = 0;
};

// What collect() saw during one call. The payloads are copies, because the message passed to a
// callback lies in the library's receive buffer, which later messages reuse.
struct Replies {
    std::vector<std::vector<uint8_t>> payloads;  // blob_data of each DATA attribute
    std::vector<int> types;
    void *priv_seen = nullptr;
    ubus_context *ctx_seen = nullptr;
};

// Data handler for ubus_invoke, run once per DATA message. The priv argument of the invoke arrives
// as req->priv and must point to a Replies that lives until the call has ended.
void collect(ubus_request *req, int type, blob_attr *msg) {
    auto *r = static_cast<Replies *>(req->priv);
    // blob_data and blob_len leave out the attribute's own header, so payloads hold only the
    // content and can be compared with the content of a sent message.
    auto *p = static_cast<const uint8_t *>(blob_data(msg));
    r->payloads.emplace_back(p, p + blob_len(msg));
    r->types.push_back(type);
    r->priv_seen = req->priv;
    r->ctx_seen = req->ctx;
}

// Owns a blob buffer for one outgoing message. It must not be copied, since both copies would free
// the same buffer.
struct Msg {
    blob_buf b{};
    Msg() { blob_buf_init(&b, 0); }
    ~Msg() { blob_buf_free(&b); }
    Msg &u32(const char *name, uint32_t v) {
        blobmsg_add_u32(&b, name, v);
        return *this;
    }
    // Take this pointer after the last field is added: adding may reallocate the buffer and move
    // the message.
    blob_attr *head() { return b.head; }
};

// Connecting opens the socket but leaves the event loop alone; synchronous calls do their own
// waiting. Only ubus_add_uloop hands the socket to the loop.
TEST_F(BusTest, ConnectLeavesSocketUnregisteredUntilAddUloop) {
    EXPECT_FALSE(ctx_->sock.registered);
    EXPECT_GE(ctx_->sock.fd, 0);
    EXPECT_NE(ctx_->local_id, 0u);
    ubus_add_uloop(ctx_.get());
    EXPECT_TRUE(ctx_->sock.registered);
    uloop_fd_delete(&ctx_->sock);
    EXPECT_FALSE(ctx_->sock.registered);
}

TEST(BusConnect, FailsWithoutDaemonAndFreeAcceptsNull) {
    // The second argument keeps the daemon from starting, so the path is valid but nobody listens
    // on it.
    UbusdFixture bus({}, false);
    EXPECT_EQ(ubus_connect(bus.socket_path().c_str()), nullptr);
    EXPECT_EQ(ubus_connect("/nonexistent/dir/ubus.sock"), nullptr);
    ubus_free(nullptr);
}

// Each lookup starts from a marker value in id, which a failed lookup must leave untouched. The
// pattern "te*" finds "test" and yields the same id as the exact name, while an empty path is an
// invalid argument rather than a missing object.
TEST_F(BusTest, LookupPresentAndAbsent) {
    struct Case {
        const char *path;
        int status;
    } cases[] = {
        {"test", 0}, {"absent", UBUS_STATUS_NOT_FOUND}, {"te*", 0}, {"", UBUS_STATUS_INVALID_ARGUMENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        uint32_t id = 0xdeadbeef;
        EXPECT_EQ(ubus_lookup_id(ctx_.get(), c.path, &id), c.status);
        EXPECT_EQ(id, c.status == 0 ? id_ : 0xdeadbeef);
    }
    // Ids below this bound belong to the daemon's own objects, so a client's object must get a
    // higher one.
    EXPECT_GE(id_, (uint32_t)UBUS_SYSTEM_OBJECT_MAX);
}

// The callback copies all it needs into Seen, as the object data is valid only while the callback
// runs. The signature nests: the outer entries are methods, the inner ones their arguments.
TEST_F(BusTest, LookupCallbackGetsPathTypeAndSignature) {
    struct Seen {
        int calls = 0;
        std::string path;
        uint32_t id = 0, type_id = 0;
        std::vector<std::string> methods;
        std::vector<std::string> parts_args;
    } seen;
    int ret = ubus_lookup(
        ctx_.get(), "test",
        [](ubus_context *, ubus_object_data *obj, void *priv) {
            auto *s = static_cast<Seen *>(priv);
            s->calls++;
            s->path = obj->path;
            s->id = obj->id;
            s->type_id = obj->type_id;
            blob_attr *m, *a;
            size_t rem, rem2;
            // The signature is a plain blob attribute, hence blob_for_each_attr. Each method
            // inside it has a name header, which blobmsg_for_each_attr skips to reach the
            // arguments.
            blob_for_each_attr(m, obj->signature, rem) {
                s->methods.push_back(blobmsg_name(m));
                if (!strcmp(blobmsg_name(m), "parts")) {
                    blobmsg_for_each_attr(a, m, rem2) s->parts_args.push_back(blobmsg_name(a));
                }
            }
        },
        &seen);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.path, "test");
    EXPECT_EQ(seen.id, id_);
    EXPECT_NE(seen.type_id, 0u);
    // Comparing vectors also checks the order of the methods, not just their presence.
    EXPECT_EQ(seen.methods,
              (std::vector<std::string>{"echo", "parts", "defer", "never", "status", "size", "exit"}));
    // UBUS_METHOD_MASK keeps only the "n" policy entry of "parts"
    EXPECT_EQ(seen.parts_args, std::vector<std::string>{"n"});
}

// With n = 5 the server sends five DATA messages whose "i" runs from 0 to 4, so both a lost and a
// swapped reply show up.
TEST_F(BusTest, DataRepliesReachHandlerInOrder) {
    Msg m;
    m.u32("n", 5);
    Replies r;
    EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "parts", m.head(), collect, &r, 5000), 0);
    // Must be fatal: the code below indexes payloads and types.
    ASSERT_EQ(r.payloads.size(), 5u);
    for (size_t i = 0; i < r.payloads.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replyField(r.payloads[i], "i"), (int64_t)i);
        EXPECT_EQ(r.types[i], UBUS_MSG_DATA);
    }
    EXPECT_EQ(r.priv_seen, &r);
    EXPECT_EQ(r.ctx_seen, ctx_.get());
}

// The comparison is byte for byte on the encoded content, so changed padding, order or types would
// fail as well as changed values.
TEST_F(BusTest, EchoReturnsArgumentsUnchangedAndNullMessageIsEmpty) {
    Msg m;
    blobmsg_add_u32(&m.b, "a", 1);
    blobmsg_add_string(&m.b, "b", "x");
    Replies r;
    ASSERT_EQ(ubus_invoke(ctx_.get(), id_, "echo", m.head(), collect, &r, 5000), 0);
    ASSERT_EQ(r.payloads.size(), 1u);
    auto *p = static_cast<const uint8_t *>(blob_data(m.head()));
    EXPECT_EQ(r.payloads[0], std::vector<uint8_t>(p, p + blob_len(m.head())));

    Replies empty;
    // A null message still produces one DATA reply, with zero bytes of content.
    ASSERT_EQ(ubus_invoke(ctx_.get(), id_, "echo", nullptr, collect, &empty, 5000), 0);
    ASSERT_EQ(empty.payloads.size(), 1u);
    EXPECT_TRUE(empty.payloads[0].empty());
    // without a handler the replies are dropped
    EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "echo", m.head(), nullptr, nullptr, 5000), 0);
}

// The reply comes about 50 ms after the request, so the invoke has to keep waiting for it instead
// of ending without data.
TEST_F(BusTest, DeferredReplyArrivesLater) {
    Msg m;
    m.u32("ms", 50);
    Replies r;
    EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "defer", m.head(), collect, &r, 5000), 0);
    ASSERT_EQ(r.payloads.size(), 1u);
    EXPECT_EQ(replyField(r.payloads[0], "deferred"), 1);
}

// The first three rows return the code the handler was asked for. The others fail before a handler
// runs: the server's library rejects the unknown method, and the daemon rejects the unknown
// object.
TEST_F(BusTest, StatusCodesPassThrough) {
    struct Case {
        const char *what;
        uint32_t obj;  // 0 = the test object
        const char *method;
        uint32_t code;
        int expect;
    } cases[] = {
        {"handler 0", 0, "status", 0, 0},
        {"handler 6", 0, "status", 6, 6},
        {"handler 12", 0, "status", 12, 12},
        {"unknown method", 0, "nope", 0, UBUS_STATUS_METHOD_NOT_FOUND},
        {"unknown object", 0x1234, "echo", 0, UBUS_STATUS_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Msg m;
        m.u32("code", c.code);
        // An obj of 0 stands for the fixture's object, whose id is known only at run time.
        EXPECT_EQ(ubus_invoke(ctx_.get(), c.obj ? c.obj : id_, c.method, m.head(), nullptr, nullptr, 5000),
                  c.expect);
    }
}

TEST_F(BusTest, ServerThatNeverAnswersTimesOut) {
    auto t0 = Clock::now();
    EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "never", nullptr, nullptr, nullptr, 300), UBUS_STATUS_TIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // The lower bound leaves 50 ms of slack under the 300 ms time-out for timer rounding; the
    // upper one is wide enough for a slow machine.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 10000);
    // the context stays usable
    Replies r;
    EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "echo", nullptr, collect, &r, 5000), 0);
    EXPECT_EQ(r.payloads.size(), 1u);
}

// The call gives up after 50 ms while the server answers at about 300 ms. Replies are matched to
// requests by sequence number, so the stale ones must reach neither late nor the next call, which
// has to get its own two replies and no more.
TEST_F(BusTest, LateReplyAfterTimeOutIsDiscarded) {
    Msg m;
    m.u32("ms", 300);
    Replies late;
    EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "defer", m.head(), collect, &late, 50), UBUS_STATUS_TIMEOUT);
    usleep(400 * 1000);  // the deferred DATA and STATUS are now waiting in the socket
    Msg n;
    n.u32("n", 2);
    Replies r;
    EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "parts", n.head(), collect, &r, 5000), 0);
    EXPECT_TRUE(late.payloads.empty());
    ASSERT_EQ(r.payloads.size(), 2u);
    EXPECT_EQ(replyField(r.payloads[0], "i"), 0);
    EXPECT_EQ(replyField(r.payloads[1], "i"), 1);
}

// The bundled daemon answers a request whose server went away; upstream's
// leaves the caller to its time-out.
TEST_F(BusTest, ServerExitingMidRequestGivesConnectionFailed) {
    // With a 20 s time-out, an answer within 10 s can only be the daemon's report and not the
    // expiry of the wait. The 1 s value keeps the other branch short, as there the time-out is the
    // expected result.
    auto t0 = Clock::now();
    int timeout = vyn::test::kUpstream ? 1000 : 20000;
    EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "exit", nullptr, nullptr, nullptr, timeout),
              vyn::test::kUpstream ? UBUS_STATUS_TIMEOUT : UBUS_STATUS_CONNECTION_FAILED);
    if (!vyn::test::kUpstream) {
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    }
    // Once the process is gone its object must be gone too: the name no longer resolves and the
    // remembered id_ is dead.
    EXPECT_TRUE(server_->waitExit(5000));
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(ctx_.get(), "test", &id), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "echo", nullptr, nullptr, nullptr, 5000), UBUS_STATUS_NOT_FOUND);
}

// Starts a call that will not be answered, stops the daemon under it, and expects the wait to end
// through the closed socket, well before the 10 s limit. The completion callback must get the same
// status as the caller.
TEST_F(BusTest, DaemonGoneEndsPendingCallWithConnectionFailed) {
    ubus_request req;
    ASSERT_EQ(ubus_invoke_async(ctx_.get(), id_, "never", nullptr, &req), 0);
    int completed = -1;
    // Set after ubus_invoke_async, which initialises the request and would wipe earlier values.
    req.priv = &completed;
    req.complete_cb = [](ubus_request *r, int ret) { *static_cast<int *>(r->priv) = ret; };
    bus_.stop();
    EXPECT_EQ(ubus_complete_request(ctx_.get(), &req, 10000), UBUS_STATUS_CONNECTION_FAILED);
    EXPECT_EQ(completed, UBUS_STATUS_CONNECTION_FAILED);
    EXPECT_TRUE(ctx_->sock.eof);
    // Calls on the lost connection: upstream's libubus reports the failed
    // send as UBUS_STATUS_INVALID_ARGUMENT.
    int lost = vyn::test::kUpstream ? UBUS_STATUS_INVALID_ARGUMENT : UBUS_STATUS_CONNECTION_FAILED;
    EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "echo", nullptr, nullptr, nullptr, 1000), lost);
    uint32_t id;
    EXPECT_EQ(ubus_lookup_id(ctx_.get(), "test", &id), lost);
}

// A restarted daemon knows none of the old objects. ubus_reconnect must register those that srv
// still holds, without another ubus_add_object.
TEST_F(BusTest, ReconnectPublishesObjectsAgain) {
    Ctx srv = connect();
    ASSERT_TRUE(srv);
    ASSERT_TRUE(vyn::test::addTestObject(srv.get(), "again"));
    uint32_t before = 0, after = 0;
    ASSERT_EQ(ubus_lookup_id(ctx_.get(), "again", &before), 0);
    ASSERT_TRUE(bus_.restart());
    ASSERT_EQ(ubus_reconnect(srv.get(), bus_.socket_path().c_str()), 0);
    // A new client is needed because ctx_ was connected to the daemon that was stopped.
    Ctx client = connect();
    ASSERT_TRUE(client);
    ASSERT_EQ(ubus_lookup_id(client.get(), "again", &after), 0);
    // The new daemon hands out ids afresh, so the old id is not compared; any nonzero id will do.
    EXPECT_NE(after, 0u);
}

// The body of an invoke of `method` carrying one string of len chars
// named "d" is 28 + pad(9 + len) bytes for a four-letter method.
std::string stringForBody(size_t body) { return std::string(body - 28 - 9, 'x'); }

// Size of a string attribute: a 4-byte header, the text and its terminating NUL, rounded up to a
// multiple of four. For "root" that is 4 + 4 + 1 = 9, giving 12.
size_t nameAttrLen(const char *name) { return (4 + strlen(name) + 1 + 3) & ~size_t(3); }

TEST_F(BusTest, MessagesAtAndOverTheMaximumSize) {
    // What the daemon adds when it forwards the call: the caller's user and group.
    size_t added = nameAttrLen(getpwuid(geteuid())->pw_name) + nameAttrLen(getgrgid(getegid())->gr_name);
    // At the limit, upstream's daemon forwards the call with the user and
    // group added, over the limit: the server's libubus cannot take it, and
    // the caller waits for its time-out.
    const int atLimit = vyn::test::kUpstream ? UBUS_STATUS_TIMEOUT : UBUS_STATUS_INVALID_ARGUMENT;
    // The first size leaves just enough room for the attributes the daemon adds: with user and
    // group both "root", added is 12 + 12 = 24, so the largest body that gets through is 24 bytes
    // below the maximum.
    struct Case {
        const char *what;
        size_t body;
        int expect;
        bool echoed;
    } cases[] = {
        {"largest the daemon forwards", kUbusMaxMsgLen - added, 0, true},
        {"at the limit: sent, not answered", kUbusMaxMsgLen, atLimit, false},
        {"over the limit: refused before sending", kUbusMaxMsgLen + 4, UBUS_STATUS_INVALID_ARGUMENT, false},
        {"far over the limit", 3 * kUbusMaxMsgLen, UBUS_STATUS_INVALID_ARGUMENT, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Msg m;
        std::string s = stringForBody(c.body);
        blobmsg_add_string(&m.b, "d", s.c_str());
        // Checks the arithmetic of stringForBody against the real encoding. It holds only for body
        // sizes that are multiples of four, since padding rounds other sizes up.
        ASSERT_EQ(28 + blob_len(m.head()), c.body);
        Replies r;
        // Waits briefly where the time-out is the expected outcome, and long where a real answer
        // is due.
        int timeout = c.expect == UBUS_STATUS_TIMEOUT ? 1000 : 10000;
        EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "echo", m.head(), collect, &r, timeout), c.expect);
        ASSERT_EQ(r.payloads.size(), c.echoed ? 1u : 0u);
        if (c.echoed) {
            auto *p = static_cast<const uint8_t *>(blob_data(m.head()));
            // Comparing inside EXPECT_TRUE keeps a failure from printing the whole large payload.
            EXPECT_TRUE(r.payloads[0] == std::vector<uint8_t>(p, p + blob_len(m.head())));
        }
        // the connection survives every case
        Replies after;
        EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "echo", nullptr, collect, &after, 5000), 0);
        EXPECT_EQ(after.payloads.size(), 1u);
    }
    // the receive buffer went back to one chunk after small messages
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(ubus_invoke(ctx_.get(), id_, "echo", nullptr, nullptr, nullptr, 5000), 0);
    EXPECT_EQ(ctx_->msgbuf_data_len, (uint32_t)UBUS_MSG_CHUNK_SIZE);
}

TEST_F(BusTest, TwoClientsAndTwoServersAtOnce) {
    BusServerProcess second(bus_.socket_path(),
                            [](ubus_context *ctx) { return vyn::test::addTestObject(ctx, "test2"); });
    ASSERT_TRUE(second.ok());
    uint32_t id2 = 0;
    ASSERT_EQ(ubus_lookup_id(ctx_.get(), "test2", &id2), 0);
    ASSERT_NE(id2, id_);

    const int kCalls = 200;
    // Runs in a forked child and opens its own connection there, so it does not share the parent's
    // socket. Calls alternate between the two objects and ask for one to three parts: i = 4 goes
    // to first with n = 2 and must bring back "i" = 0 and 1. A failed connect counts as all calls
    // failed.
    auto client = [&](uint32_t first, uint32_t other, int *failures) {
        Ctx ctx = connect();
        if (!ctx) {
            *failures = kCalls;
            return;
        }
        for (int i = 0; i < kCalls; i++) {
            Msg m;
            m.u32("n", (uint32_t)(i % 3 + 1));
            Replies r;
            int ret = ubus_invoke(ctx.get(), i % 2 ? other : first, "parts", m.head(), collect, &r, 5000);
            bool good = ret == 0 && r.payloads.size() == (size_t)(i % 3 + 1);
            for (size_t k = 0; good && k < r.payloads.size(); k++)
                good = replyField(r.payloads[k], "i") == (int64_t)k;
            if (!good)
                (*failures)++;
        }
    };
    // Two processes: upstream's libubus builds every outgoing message in one
    // buffer shared by all contexts, so threads may not call it at once.
    auto spawn = [&](uint32_t first, uint32_t other) {
        // The child must leave through _exit: a normal return would run the fixture's teardown and
        // the remaining tests a second time.
        pid_t pid = fork();
        if (pid == 0) {
            int failures = 0;
            client(first, other, &failures);
            // An exit status keeps only eight bits, so the count is capped to stop a large one
            // from wrapping round to 0.
            _exit(std::min(failures, 100));
        }
        return pid;
    };
    // The ids are passed in opposite order, so the clients start on different servers and each
    // server gets calls from both.
    pid_t p1 = spawn(id_, id2), p2 = spawn(id2, id_);
    for (pid_t pid : {p1, p2}) {
        // Checked before waiting, since a failed fork yields -1, which is not a child to wait for.
        ASSERT_GT(pid, 0);
        EXPECT_EQ(vyn::test::waitChild(pid), 0) << "failed calls of client " << pid;
    }
}

// Raw bytes from a client that ignores the protocol.
TEST_F(BusTest, GarbageFromOneClientLeavesOthersServed) {
    const std::vector<std::vector<uint8_t>> garbage = {
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},  // huge body
        {0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02},  // body < 4
        {0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c,   // bad attrs
         0x03, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00},
        {0x00, 0x63, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04},  // unknown type
        {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'},
    };
    // Each row gets a connection of its own, so one that the daemon drops does not affect the
    // next.
    for (size_t i = 0; i < garbage.size(); i++) {
        SCOPED_TRACE(i);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, bus_.socket_path().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::connect(fd, (sockaddr *)&addr, sizeof(addr)), 0);
        uint8_t hello[12];
        // The daemon speaks first. Reading its 12-byte greeting shows that the connection was
        // accepted before the bad bytes go out.
        ASSERT_EQ(read(fd, hello, sizeof(hello)), 12);
        // MSG_NOSIGNAL turns a write to a closed socket into an error; otherwise SIGPIPE would
        // kill the test.
        ASSERT_EQ(send(fd, garbage[i].data(), garbage[i].size(), MSG_NOSIGNAL), (ssize_t)garbage[i].size());

        Replies r;
        // The bad connection is still open here, so this call shows that the daemon serves others
        // while it holds the unread or rejected bytes.
        EXPECT_EQ(ubus_invoke(ctx_.get(), id_, "echo", nullptr, collect, &r, 5000), 0);
        EXPECT_EQ(r.payloads.size(), 1u);
        close(fd);
        // Signal 0 delivers nothing and only checks that the process exists.
        EXPECT_EQ(kill(bus_.pid(), 0), 0);
    }
    // New clients must still be accepted, and the unchanged id shows that "test" was not
    // registered anew.
    Ctx fresh = connect();
    ASSERT_TRUE(fresh);
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(fresh.get(), "test", &id), 0);
    EXPECT_EQ(id, id_);
}

// A context calling its own object synchronously: the call is queued while
// the caller waits (so it times out), then runs right after the call when
// the socket is not in uloop, or from a uloop timer when it is.
struct SelfCall {
    // Embedded so that countCall can get from the object pointer back to its SelfCall with
    // container_of.
    ubus_object obj{};
    int handled = 0;
};

int countCall(ubus_context *, ubus_object *obj, ubus_request_data *, const char *, blob_attr *) {
    container_of(obj, SelfCall, obj)->handled++;
    return 0;
}

const ubus_method kSelfMethods[] = {UBUS_METHOD_NOARG("call", countCall)};
ubus_object_type kSelfType = UBUS_OBJECT_TYPE("self", kSelfMethods);

// One context is both caller and callee, so the call cannot be handled while it waits and ends
// after 200 ms. What differs is when the queued call runs: outside the loop handled is 1 on
// return, inside it stays 0 until the loop runs.
TEST_F(BusTest, CallsArrivingDuringSynchronousCallAreQueued) {
    for (bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "in uloop" : "not in uloop");
        Ctx ctx = connect();
        ASSERT_TRUE(ctx);
        SelfCall self;
        self.obj.name = registered ? "self.loop" : "self.plain";
        self.obj.type = &kSelfType;
        self.obj.methods = kSelfMethods;
        self.obj.n_methods = 1;
        ASSERT_EQ(ubus_add_object(ctx.get(), &self.obj), 0);
        if (registered)
            ubus_add_uloop(ctx.get());

        EXPECT_EQ(ubus_invoke(ctx.get(), self.obj.id, "call", nullptr, nullptr, nullptr, 200),
                  UBUS_STATUS_TIMEOUT);
        EXPECT_EQ(self.handled, registered ? 0 : 1);
        if (registered) {
            // Gives the loop time to fire the timer that handles the queued call.
            uloopRunFor(100);
            EXPECT_EQ(self.handled, 1);
        }
        // Must come before the end of the pass: self is destroyed before ctx, which would
        // otherwise still refer to it. Removal also resets the id to 0.
        EXPECT_EQ(ubus_remove_object(ctx.get(), &self.obj), 0);
        EXPECT_EQ(self.obj.id, 0u);
        uint32_t id;
        EXPECT_EQ(ubus_lookup_id(ctx.get(), self.obj.name, &id), UBUS_STATUS_NOT_FOUND);
    }
}

// The two objects differ only in identity, so the refusal of the second comes from the path
// already being taken. Only the first needs removing.
TEST_F(BusTest, AddObjectTwiceAtOnePathIsRefused) {
    Ctx ctx = connect();
    ASSERT_TRUE(ctx);
    SelfCall a, b;
    for (SelfCall *s : {&a, &b}) {
        s->obj.name = "dup";
        s->obj.type = &kSelfType;
        s->obj.methods = kSelfMethods;
        s->obj.n_methods = 1;
    }
    EXPECT_EQ(ubus_add_object(ctx.get(), &a.obj), 0);
    // The first add stores the daemon's type id in the shared kSelfType.
    uint32_t type_id = kSelfType.id;
    EXPECT_NE(type_id, 0u);
    EXPECT_EQ(ubus_add_object(ctx.get(), &b.obj), UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ubus_remove_object(ctx.get(), &a.obj), 0);
}

// Sender and listener are separate connections. Events arrive unasked, so the listener has to sit
// in the loop, and the "vyn.*" pattern must pass on the full event name.
TEST_F(BusTest, EventsReachRegisteredHandler) {
    Ctx listener = connect();
    ASSERT_TRUE(listener);
    struct Seen {
        ubus_event_handler ev{};
        std::vector<std::string> types;
    } seen;
    // Ends the loop at the first event, so the 3000 ms below are only an upper limit.
    seen.ev.cb = [](ubus_context *, ubus_event_handler *ev, const char *type, blob_attr *) {
        container_of(ev, Seen, ev)->types.push_back(type);
        uloop_end();
    };
    ASSERT_EQ(ubus_register_event_handler(listener.get(), &seen.ev, "vyn.*"), 0);
    ubus_add_uloop(listener.get());
    Msg m;
    m.u32("x", 1);
    EXPECT_EQ(ubus_send_event(ctx_.get(), "vyn.test", m.head()), 0);
    uloopRunFor(3000);
    EXPECT_EQ(seen.types, std::vector<std::string>{"vyn.test"});
    // Takes the socket out of the process-wide loop before the context is freed, so later loop
    // runs do not watch it.
    uloop_fd_delete(&listener->sock);
}

// The last two rows lie outside the known codes, above and below: both must give a text with the
// number instead of a table entry.
TEST(BusStrings, StatusTexts) {
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {2, "Invalid argument"},
        {3, "Method not found"},
        {4, "Not found"},
        {5, "No response"},
        {7, "Request timed out"},
        {10, "Connection failed"},
        {13, "System error"},
        {14, "Unknown error: 14"},
        {-1, "Unknown error: -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(ubus_strerror(c.code), c.text);
    }
}

}  // namespace
