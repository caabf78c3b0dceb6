// Faults and load on the real bus daemon: peers killed mid-call, the daemon
// killed between two sends, many clients against several servers at once,
// and messages around the protocol's size limit through the library's
// senders. Each test ends with the daemon still serving and exiting
// cleanly (under ASan: without leaks), and with as many open fds as it began.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <libubus.h>

#include "bus_server.h"
#include "default_socket.h"
#include "layer.h"
#include "libvynhelper.h"
#include "test_util.h"
#include "ubusd_fixture.h"

namespace {

using vyn::test::BusServerProcess;
using vyn::test::kUpstream;
using vyn::test::replyField;
using vyn::test::UbusdFixture;

constexpr size_t kMaxMsgLen = vyn::test::kUbusMaxMsgLen;

struct CtxDeleter {
    void operator()(ubus_context *ctx) const { ubus_free(ctx); }
};
using Ctx = std::unique_ptr<ubus_context, CtxDeleter>;

int countFds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory's own fd
}

struct Msg {
    blob_buf b{};
    Msg() { blob_buf_init(&b, 0); }
    ~Msg() { blob_buf_free(&b); }
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;
    Msg &u32(const char *name, uint32_t v) {
        blobmsg_add_u32(&b, name, v);
        return *this;
    }
    Msg &str(const char *name, const std::string &v) {
        blobmsg_add_string(&b, name, v.c_str());
        return *this;
    }
    blob_attr *head() const { return b.head; }
    std::vector<uint8_t> bytes() const {
        auto *p = static_cast<const uint8_t *>(blob_data(b.head));
        return std::vector<uint8_t>(p, p + blob_len(b.head));
    }
};

struct Replies {
    std::vector<std::vector<uint8_t>> payloads;
};

void collect(ubus_request *req, int, blob_attr *msg) {
    auto *p = static_cast<const uint8_t *>(blob_data(msg));
    static_cast<Replies *>(req->priv)->payloads.emplace_back(p, p + blob_len(msg));
}

// ---- a server object with faulty methods (served in child processes) ----

enum { ARG_N, ARG_LEN, ARG_MAX };
const blobmsg_policy kArgs[ARG_MAX] = {{"n", BLOBMSG_TYPE_INT32}, {"len", BLOBMSG_TYPE_INT32}};

uint32_t arg(blob_attr *msg, int which) {
    blob_attr *tb[ARG_MAX];
    blobmsg_parse(kArgs, ARG_MAX, tb, blob_data(msg), blob_len(msg));
    return tb[which] ? blobmsg_get_u32(tb[which]) : 0;
}

// n replies {"i": k}, then the serving process dies before its STATUS.
int onPartsThenDie(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    uint32_t n = arg(msg, ARG_N);
    for (uint32_t i = 0; i < n; i++) {
        Msg r;
        r.u32("i", i);
        ubus_send_reply(ctx, req, r.head());
    }
    raise(SIGKILL);
    return 0;
}

// One reply whose message body is exactly {"len"} bytes; the call's status
// is what ubus_send_reply returned.
int onReplyOfSize(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    // body: 4 + OBJID 8 + DATA header 4 + string attr "d" (8 + chars + NUL, padded)
    size_t body = arg(msg, ARG_LEN);
    Msg r;
    r.str("d", std::string(body - 16 - 8 - 4, 'r'));
    if (16 + blob_len(r.head()) != body)
        return UBUS_STATUS_UNKNOWN_ERROR;
    return ubus_send_reply(ctx, req, r.head());
}

const ubus_method kFaultMethods[] = {
    UBUS_METHOD_MASK("partsdie", onPartsThenDie, kArgs, 1u << ARG_N),
    UBUS_METHOD_MASK("replyof", onReplyOfSize, kArgs, 1u << ARG_LEN),
};
ubus_object_type kFaultType = UBUS_OBJECT_TYPE("vyn-fault", kFaultMethods);
ubus_object kFaultObject = {};

bool addFaultObject(ubus_context *ctx) {
    kFaultObject.name = "fault";
    kFaultObject.type = &kFaultType;
    kFaultObject.methods = kFaultMethods;
    kFaultObject.n_methods = (int)ARRAY_SIZE(kFaultMethods);
    return ubus_add_object(ctx, &kFaultObject) == 0;
}

// ---- fixture ------------------------------------------------------------

class BusFault : public ::testing::Test {
  protected:
    void SetUp() override {
        uloop_init();  // its fds live as long as the process
        fds_before_ = countFds();
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        vyn::test::g_defaultSocket = bus_.socket_path();
    }

    void TearDown() override {
        vyn::test::g_defaultSocket.clear();
        if (bus_.running()) {
            // still serving: a new client gets an answer from the daemon itself
            Ctx probe = connect();
            ASSERT_TRUE(probe);
            uint32_t id;
            EXPECT_EQ(ubus_lookup_id(probe.get(), "no.such.object", &id), UBUS_STATUS_NOT_FOUND);
        }
        bus_.stop();
        int st = bus_.last_wait_status();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "daemon ended with wait status " << st;
        EXPECT_EQ(countFds(), fds_before_);
    }

    Ctx connect() { return Ctx(ubus_connect(bus_.socket_path().c_str())); }

    std::unique_ptr<BusServerProcess> serve(const char *path) {
        std::string p = path;
        auto s = std::make_unique<BusServerProcess>(bus_.socket_path(),
                                                    [p](ubus_context *c) { return vyn::test::addTestObject(c, p.c_str()); });
        EXPECT_TRUE(s->ok());
        return s;
    }

    uint32_t lookup(ubus_context *ctx, const char *path) {
        uint32_t id = 0;
        EXPECT_EQ(ubus_lookup_id(ctx, path, &id), 0) << path;
        return id;
    }

    UbusdFixture bus_;
    int fds_before_ = -1;
};

// Forks a client process that runs fn(ctx) and then waits to be killed;
// returns once fn has returned in the child ('R' on the pipe).
struct ClientProcess {
    pid_t pid = -1;
    bool ready = false;

    template <typename Fn> ClientProcess(const std::string &socket, Fn fn) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(p[0]);
            uloop_done();
            ubus_context *ctx = ubus_connect(socket.c_str());
            char c = ctx && fn(ctx) ? 'R' : 'F';
            if (write(p[1], &c, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(p[1]);
        char c = 0;
        ready = pid > 0 && vyn::test::readableWithin(p[0], 10000) && read(p[0], &c, 1) == 1 && c == 'R';
        close(p[0]);
    }
    void kill9() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~ClientProcess() { kill9(); }
};

// ---- peers killed -----------------------------------------------------------

TEST_F(BusFault, ServerKilledInTheMiddleOfAMultiPartAnswer) {
    auto healthy = serve("healthy");
    Ctx ctx = connect();
    ASSERT_TRUE(ctx);
    uint32_t healthy_id = lookup(ctx.get(), "healthy");
    for (uint32_t parts : {1u, 3u, 200u}) {
        SCOPED_TRACE(parts);
        BusServerProcess dying(bus_.socket_path(), addFaultObject);
        ASSERT_TRUE(dying.ok());
        uint32_t id = lookup(ctx.get(), "fault");
        Msg m;
        m.u32("n", parts);
        Replies r;
        // The bundled daemon answers for the server that died, and what the
        // server wrote before arrives, in order, and nothing else. Upstream's
        // leaves the caller to its time-out, and may drop what it had not yet
        // read from the server when it sees the hang-up: a prefix arrives.
        EXPECT_EQ(ubus_invoke(ctx.get(), id, "partsdie", m.head(), collect, &r, kUpstream ? 1000 : 30000),
                  kUpstream ? UBUS_STATUS_TIMEOUT : UBUS_STATUS_CONNECTION_FAILED);
        if (kUpstream) {
            ASSERT_LE(r.payloads.size(), parts);
        } else {
            ASSERT_EQ(r.payloads.size(), parts);
        }
        for (uint32_t i = 0; i < r.payloads.size(); i++)
            EXPECT_EQ(replyField(r.payloads[i], "i"), (int64_t)i);
        EXPECT_TRUE(dying.waitExit(5000));
        uint32_t gone;
        EXPECT_EQ(ubus_lookup_id(ctx.get(), "fault", &gone), UBUS_STATUS_NOT_FOUND);
        Replies e;
        EXPECT_EQ(ubus_invoke(ctx.get(), healthy_id, "echo", m.head(), collect, &e, 30000), 0);
        EXPECT_EQ(e.payloads.size(), 1u);
    }
}

TEST_F(BusFault, DaemonKilledAndRestartedBetweenTwoSends) {
    auto server = serve("test");
    Ctx ctx = connect();
    ASSERT_TRUE(ctx);
    uint32_t id = lookup(ctx.get(), "test");
    Msg m;
    m.u32("n", 2);
    blob_buf lib_msg{};
    blob_buf_init(&lib_msg, 0);
    blobmsg_add_u32(&lib_msg, "n", 1);

    Replies r;
    ASSERT_EQ(ubus_invoke(ctx.get(), id, "parts", m.head(), collect, &r, 30000), 0);
    ASSERT_EQ(help_sendUbusMessage(&lib_msg, "test", "parts"), 0);

    kill(bus_.pid(), SIGKILL);
    bus_.stop();
    ASSERT_TRUE(bus_.start()) << bus_.error();

    // the old connection fails at once, without a crash or a hang
    int ret = ubus_invoke(ctx.get(), id, "parts", m.head(), collect, &r, 30000);
    EXPECT_TRUE(ret == UBUS_STATUS_CONNECTION_FAILED || ret == UBUS_STATUS_INVALID_ARGUMENT) << ret;
    // the library's sender connects anew each time: the object is simply gone
    EXPECT_EQ(help_sendUbusMessage(&lib_msg, "test", "parts"), UBUS_STATUS_NOT_FOUND);

    server = serve("test");
    ASSERT_EQ(ubus_reconnect(ctx.get(), bus_.socket_path().c_str()), 0);
    id = lookup(ctx.get(), "test");
    Replies again;
    EXPECT_EQ(ubus_invoke(ctx.get(), id, "parts", m.head(), collect, &again, 30000), 0);
    EXPECT_EQ(again.payloads.size(), 2u);
    EXPECT_EQ(help_sendUbusMessage(&lib_msg, "test", "parts"), 0);
    blob_buf_free(&lib_msg);
}

TEST_F(BusFault, ClientsKilledWhileTheirInvokesArePending) {
    auto server = serve("test");
    Ctx ctx = connect();
    ASSERT_TRUE(ctx);
    uint32_t id = lookup(ctx.get(), "test");
    {
        // each child starts a call answered in 100 ms, and dies before that
        std::vector<std::unique_ptr<ClientProcess>> callers;
        for (int i = 0; i < 8; i++) {
            callers.push_back(std::make_unique<ClientProcess>(bus_.socket_path(), [id](ubus_context *c) {
                static ubus_request req;
                Msg m;
                m.u32("ms", 100);
                return ubus_invoke_async(c, id, "defer", m.head(), &req) == 0;
            }));
            ASSERT_TRUE(callers.back()->ready);
        }
        // one more that never gets an answer at all
        callers.push_back(std::make_unique<ClientProcess>(bus_.socket_path(), [id](ubus_context *c) {
            static ubus_request req;
            return ubus_invoke_async(c, id, "never", nullptr, &req) == 0;
        }));
        ASSERT_TRUE(callers.back()->ready);
        for (auto &c : callers)
            c->kill9();
    }
    // The server's timers fire in order: once this later deferred answer is
    // back, the answers for the dead callers have reached the daemon.
    Msg m;
    m.u32("ms", 200);
    Replies r;
    EXPECT_EQ(ubus_invoke(ctx.get(), id, "defer", m.head(), collect, &r, 30000), 0);
    EXPECT_EQ(r.payloads.size(), 1u);
}

TEST_F(BusFault, ClientKilledWithThousandsOfRepliesQueuedForIt) {
    auto server = serve("test");
    Ctx ctx = connect();
    ASSERT_TRUE(ctx);
    uint32_t id = lookup(ctx.get(), "test");
    ClientProcess flooded(bus_.socket_path(), [id](ubus_context *c) {
        static ubus_request req;
        Msg m;
        m.u32("n", 30000);
        return ubus_invoke_async(c, id, "parts", m.head(), &req) == 0;  // and never read
    });
    ASSERT_TRUE(flooded.ready);
    // the server answers in order: after this, all 30000 replies went out
    Replies r;
    ASSERT_EQ(ubus_invoke(ctx.get(), id, "echo", nullptr, collect, &r, 60000), 0);
    flooded.kill9();
    Msg m;
    m.u32("n", 3);
    Replies after;
    EXPECT_EQ(ubus_invoke(ctx.get(), id, "parts", m.head(), collect, &after, 30000), 0);
    EXPECT_EQ(after.payloads.size(), 3u);
}

// ---- load -------------------------------------------------------------------

TEST_F(BusFault, InvokesNobodyAnswersDoNotBlockLaterCalls) {
    auto hung = serve("hung");
    auto healthy = serve("healthy");
    Ctx ctx = connect();
    ASSERT_TRUE(ctx);
    uint32_t hung_id = lookup(ctx.get(), "hung"), healthy_id = lookup(ctx.get(), "healthy");
    // more than the 16-bit seq space, each given up by the caller at once
    for (int i = 0; i < 70000; i++) {
        ubus_request req;
        ASSERT_EQ(ubus_invoke_async(ctx.get(), hung_id, "never", nullptr, &req), 0) << i;
        ubus_abort_request(ctx.get(), &req);
    }
    for (uint32_t id : {healthy_id, hung_id}) {
        Replies r;
        EXPECT_EQ(ubus_invoke(ctx.get(), id, "echo", nullptr, collect, &r, 60000), 0);
        EXPECT_EQ(r.payloads.size(), 1u);
    }
}

TEST_F(BusFault, ThirtyTwoClientsAgainstFourServersLoseNothing) {
    constexpr int kServers = 4, kClients = 32, kCalls = 1000;
    std::vector<std::unique_ptr<BusServerProcess>> servers;
    std::vector<std::string> paths;
    for (int s = 0; s < kServers; s++)
        paths.push_back("load" + std::to_string(s));
    for (auto &p : paths)
        servers.push_back(serve(p.c_str()));
    std::vector<Ctx> ctxs;
    uint32_t ids[kServers];
    for (int c = 0; c < kClients; c++) {
        ctxs.push_back(connect());
        ASSERT_TRUE(ctxs.back());
    }
    for (int s = 0; s < kServers; s++)
        ids[s] = lookup(ctxs[0].get(), paths[s].c_str());

    struct Result {
        int calls = 0, failures = 0;
        std::string first;
    };
    std::vector<Result> results(kClients);
    auto run = [&](int c) {
        Result &res = results[c];
        auto fail = [&](const std::string &why) {
            if (!res.failures++)
                res.first = why;
        };
        for (int i = 0; i < kCalls; i++) {
            uint32_t obj = ids[(c + i) % kServers];
            Replies r;
            Msg m;
            res.calls++;
            if (i % 8 == 7) {
                // several parts, in order
                uint32_t n = 1 + (uint32_t)(i % 5);
                m.u32("n", n);
                int ret = ubus_invoke(ctxs[c].get(), obj, "parts", m.head(), collect, &r, 60000);
                bool good = ret == 0 && r.payloads.size() == n;
                for (uint32_t k = 0; good && k < n; k++)
                    good = replyField(r.payloads[k], "i") == (int64_t)k;
                if (!good)
                    fail("parts call " + std::to_string(i) + " status " + std::to_string(ret));
                continue;
            }
            // the echo names its caller and call, so a crossed answer shows
            m.u32("client", (uint32_t)c).u32("call", (uint32_t)i).str("pad", std::string((size_t)(i % 97), 'a' + c % 26));
            int ret = ubus_invoke(ctxs[c].get(), obj, "echo", m.head(), collect, &r, 60000);
            if (ret != 0 || r.payloads.size() != 1 || r.payloads[0] != m.bytes())
                fail("echo call " + std::to_string(i) + " status " + std::to_string(ret) + ", " +
                     std::to_string(r.payloads.size()) + " replies");
        }
    };
    // One process per client: upstream's libubus builds every outgoing
    // message in one buffer shared by all contexts, so threads may not call
    // it at once. Each child leaves its tally in shared memory.
    struct Tally {
        int calls, failures;
        char first[256];
    };
    void *mem = mmap(nullptr, sizeof(Tally) * kClients, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *tallies = static_cast<Tally *>(mem);
    std::vector<pid_t> children;
    for (int c = 0; c < kClients; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            run(c);
            tallies[c].calls = results[c].calls;
            tallies[c].failures = results[c].failures;
            snprintf(tallies[c].first, sizeof tallies[c].first, "%s", results[c].first.c_str());
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children)
        EXPECT_EQ(vyn::test::waitChild(pid), 0) << "client " << pid;
    for (int c = 0; c < kClients; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(tallies[c].calls, kCalls);
        EXPECT_EQ(tallies[c].failures, 0) << tallies[c].first;
    }
    munmap(mem, sizeof(Tally) * kClients);
}

// ---- size limit ---------------------------------------------------------------

// Blob buffer whose payload (blob_len of its head) is `len` bytes: one
// string "d" attribute.
void fillPayload(blob_buf *b, size_t len) {
    blob_buf_init(b, 0);
    std::string s(len - 8 - 1, 'x');  // padded: 8 + chars + NUL rounds up to len
    blobmsg_add_string(b, "d", s.c_str());
}

TEST_F(BusFault, MessagesAroundTheSizeLimitThroughTheSenders) {
    auto server = serve("test");
    BusServerProcess fault(bus_.socket_path(), addFaultObject);
    ASSERT_TRUE(fault.ok());
    Ctx ctx = connect();
    ASSERT_TRUE(ctx);
    uint32_t fault_id = lookup(ctx.get(), "fault");

    // Invokes through the library's sender: the body is 4 + OBJID 8 + METHOD
    // "echo" 12 + DATA 4 + payload, and the daemon adds the caller's user
    // and group when it forwards the call.
    auto strAttr = [](const char *text) { return (4 + strlen(text) + 1 + 3) & ~size_t{3}; };
    const size_t added = strAttr(getpwuid(geteuid())->pw_name) + strAttr(getgrgid(getegid())->gr_name);
    // At the limit, upstream's daemon forwards the call over the limit: the
    // server's libubus cannot take it, and the sender waits for its
    // time-out (help_sendUbusMessage's 30 s).
    struct SendCase {
        const char *what;
        size_t body;
        int expect;
    } sends[] = {
        {"largest the daemon forwards", kMaxMsgLen - added, 0},
        {"under the limit by 4", kMaxMsgLen - added - 4, 0},
        {"at the limit: the daemon cannot add the caller's names", kMaxMsgLen,
         kUpstream ? UBUS_STATUS_TIMEOUT : UBUS_STATUS_INVALID_ARGUMENT},
        {"over the limit: refused before sending", kMaxMsgLen + 4, UBUS_STATUS_INVALID_ARGUMENT},
    };
    for (const auto &c : sends) {
        SCOPED_TRACE(c.what);
        blob_buf b{};
        fillPayload(&b, c.body - 28);
        EXPECT_EQ(help_sendUbusMessage(&b, "test", "echo"), c.expect);
        blob_buf_free(&b);
    }

    // Replies through ubus_send_reply: 4 + OBJID 8 + DATA 4 + payload. Over
    // the limit, the bundled libubus refuses the reply and the server stays;
    // upstream's sends it, its daemon drops the server's connection, and the
    // caller waits for its time-out.
    struct ReplyCase {
        const char *what;
        size_t body;
        int expect;
    } replies[] = {
        {"under the limit", kMaxMsgLen - 4, 0},
        {"at the limit", kMaxMsgLen, 0},
        {"over the limit", kMaxMsgLen + 4, kUpstream ? UBUS_STATUS_TIMEOUT : UBUS_STATUS_INVALID_ARGUMENT},
        {"far over the limit", 2 * kMaxMsgLen, kUpstream ? UBUS_STATUS_NOT_FOUND : UBUS_STATUS_INVALID_ARGUMENT},
    };
    for (const auto &c : replies) {
        SCOPED_TRACE(c.what);
        Msg m;
        m.u32("len", (uint32_t)c.body);
        Replies r;
        int timeout = c.expect == UBUS_STATUS_TIMEOUT ? 2000 : 30000;
        EXPECT_EQ(ubus_invoke(ctx.get(), fault_id, "replyof", m.head(), collect, &r, timeout), c.expect);
        ASSERT_EQ(r.payloads.size(), c.expect ? 0u : 1u);
        if (!c.expect) {
            EXPECT_EQ(16 + r.payloads[0].size(), c.body);
        }
    }
    // the server kept its connection and its object (not with upstream)
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(ctx.get(), "fault", &id), kUpstream ? UBUS_STATUS_NOT_FOUND : 0);
    if (!kUpstream) {
        EXPECT_EQ(id, fault_id);
    }
}

}  // namespace
