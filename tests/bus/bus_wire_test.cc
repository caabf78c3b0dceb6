// Bytes on the wire: a scripted stand-in daemon sends HELLO and canned
// replies and records every message the client library writes, which must
// match fixtures written out by hand from the protocol's captured example.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <libubus.h>

#include "layer.h"
#include "test_util.h"
#include "ubox.h"

namespace {

using vyn::test::kUbusMaxMsgLen;

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string &s) {
    Bytes out;
    std::string digits;
    for (char c : s)
        if (isxdigit((unsigned char)c))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((uint8_t)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

std::string toHex(const Bytes &b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); i++) {
        if (i)
            s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// {"a":1,"b":"x"}: the 24 payload bytes of the blobmsg example.
const Bytes kPayload = hex("85 00 00 0c 00 01 61 00 00 00 00 01 83 00 00 0a 00 01 62 00 78 00 00 00");
const Bytes kObjid = hex("03 00 00 08 c6 89 99 c2");
const Bytes kClientId = hex("ba 52 dc 3e");

// A daemon stand-in on a private socket. After HELLO it reads one message
// at a time; after message i it writes replies[i] (in one write) if given.
class FakeDaemon {
  public:
    FakeDaemon(Bytes hello, std::vector<Bytes> replies, size_t expect)
        : hello_(std::move(hello)), replies_(std::move(replies)), expect_(expect) {
        char templ[] = "/tmp/vyn-fakebus-XXXXXX";
        dir_ = mkdtemp(templ);
        path_ = dir_ + "/ubus.sock";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        bind(listen_fd_, (sockaddr *)&addr, sizeof(addr));
        listen(listen_fd_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeDaemon() {
        done();
        close(listen_fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Waits for the script to end; the recorded messages are then complete.
    const std::vector<Bytes> &done() {
        if (thread_.joinable())
            thread_.join();
        return got_;
    }
    const std::string &path() const { return path_; }

  private:
    bool readFull(int fd, uint8_t *p, size_t n) {
        while (n) {
            if (!vyn::test::readableWithin(fd, 3000))
                return false;
            ssize_t r = read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }
    void run() {
        if (!vyn::test::readableWithin(listen_fd_, 3000))
            return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (write(fd, hello_.data(), hello_.size()) == (ssize_t)hello_.size()) {
            for (size_t i = 0; i < expect_; i++) {
                Bytes m(12);
                if (!readFull(fd, m.data(), 12))
                    break;
                size_t raw = ((size_t)m[9] << 16) | ((size_t)m[10] << 8) | m[11];
                if (raw < 4)
                    break;
                m.resize(8 + raw);
                if (!readFull(fd, m.data() + 12, raw - 4))
                    break;
                got_.push_back(m);
                if (i < replies_.size() && !replies_[i].empty() &&
                    write(fd, replies_[i].data(), replies_[i].size()) != (ssize_t)replies_[i].size())
                    break;
            }
        }
        // let the client read what is left before the hang-up
        usleep(50 * 1000);
        close(fd);
    }

    Bytes hello_;
    std::vector<Bytes> replies_;
    size_t expect_;
    std::string dir_, path_;
    int listen_fd_ = -1;
    std::thread thread_;
    std::vector<Bytes> got_;
};

const Bytes kHello = hex("00 00 00 00 ba 52 dc 3e 00 00 00 04");

void expectMessages(const std::vector<Bytes> &got, const std::vector<Bytes> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(toHex(got[i]), toHex(want[i]));
    }
}

// Upstream's libubus stops reading when a synchronous call has its answer
// and leaves what came behind it in the socket for the event loop, one
// message per wake-up; the bundled one handles it as soon as the call is
// over. With upstream this runs the loop for up to ms milliseconds (a
// hang-up of the stand-in daemon ends it sooner).
void readWhatCameBehind(ubus_context *ctx, int ms) {
    if (!vyn::test::kUpstream)
        return;
    ASSERT_EQ(uloop_init(), 0);
    ubus_add_uloop(ctx);
    uloopRunFor(ms);
    uloop_fd_delete(&ctx->sock);
    uloop_done();
}

struct Replies {
    std::vector<Bytes> payloads;
};

void collect(ubus_request *req, int, blob_attr *msg) {
    auto *p = static_cast<const uint8_t *>(blob_data(msg));
    static_cast<Replies *>(req->priv)->payloads.emplace_back(p, p + blob_len(msg));
}

TEST(BusWire, LookupAndInvokeAsClient) {
    // lookup result: OBJPATH "test", OBJID, OBJTYPE, SIGNATURE {"echo": {}}
    Bytes lookup_data = hex("00 02 00 01 00 00 00 00  00 00 00 30"
                            "02 00 00 09 74 65 73 74 00 00 00 00  03 00 00 08 c6 89 99 c2"
                            "05 00 00 08 11 22 33 44  06 00 00 10 82 00 00 0c 00 04 65 63 68 6f 00 00");
    Bytes lookup_status = hex("00 01 00 01 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 00");
    // replies that match nothing: wrong seq, wrong peer; both must be dropped
    Bytes stray = cat({hex("00 02 00 09 c6 89 99 c2 00 00 00 28"), kObjid, hex("07 00 00 1c"), kPayload,
                       hex("00 01 00 02 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 09")});
    Bytes invoke_data = cat({hex("00 02 00 02 c6 89 99 c2 00 00 00 28"), kObjid, hex("07 00 00 1c"), kPayload});
    Bytes invoke_status = cat({hex("00 01 00 02 c6 89 99 c2 00 00 00 14 01 00 00 08 00 00 00 00"), kObjid});
    Bytes notfound = hex("00 01 00 03 00 00 12 34 00 00 00 0c 01 00 00 08 00 00 00 04");

    FakeDaemon fake(kHello,
                    {cat({lookup_data, lookup_status}), cat({stray, invoke_data, invoke_status}), notfound},
                    3);
    ubus_context *ctx = ubus_connect(fake.path().c_str());
    ASSERT_NE(ctx, nullptr);
    uint32_t raw_id;
    memcpy(&raw_id, kClientId.data(), 4);
    EXPECT_EQ(ctx->local_id, raw_id);  // as it came off the wire

    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(ctx, "test", &id), 0);
    EXPECT_EQ(id, 0xc68999c2u);

    blob_buf b{};
    blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u32(&b, "a", 1);
    blobmsg_add_string(&b, "b", "x");
    Replies r;
    EXPECT_EQ(ubus_invoke(ctx, id, "echo", b.head, collect, &r, 3000), 0);
    ASSERT_EQ(r.payloads.size(), 1u);
    EXPECT_EQ(toHex(r.payloads[0]), toHex(kPayload));
    blob_buf_free(&b);

    EXPECT_EQ(ubus_invoke(ctx, 0x1234, "echo", nullptr, nullptr, nullptr, 3000), UBUS_STATUS_NOT_FOUND);

    expectMessages(fake.done(),
                   {
                       hex("00 04 00 01 00 00 00 00  00 00 00 10 02 00 00 09 74 65 73 74 00 00 00 00"),
                       cat({hex("00 05 00 02 c6 89 99 c2 00 00 00 34"), kObjid,
                            hex("04 00 00 09 65 63 68 6f 00 00 00 00 07 00 00 1c"), kPayload}),
                       hex("00 05 00 03 00 00 12 34 00 00 00 1c 03 00 00 08 00 00 12 34"
                           "04 00 00 09 65 63 68 6f 00 00 00 00 07 00 00 04"),
                   });
    ubus_free(ctx);
}

// Several replies arrive in one read; the data callback of the first makes a
// synchronous call of its own, which must still see the rest, while the
// message the callback holds stays intact.
struct NestedSeen {
    ubus_context *ctx = nullptr;
    int calls = 0, nested_ret = -1;
    bool intact = false;
};

void callAgainFromCallback(ubus_request *req, int, blob_attr *msg) {
    auto *seen = static_cast<NestedSeen *>(req->priv);
    if (seen->calls++)
        return;
    Bytes before((uint8_t *)msg, (uint8_t *)msg + blob_raw_len(msg));
    seen->nested_ret = ubus_invoke(seen->ctx, 0x1234, "echo", nullptr, nullptr, nullptr, 3000);
    seen->intact = Bytes((uint8_t *)msg, (uint8_t *)msg + blob_raw_len(msg)) == before;
}

// Bundled only: upstream's libubus reads the nested call's messages into the
// buffer that holds the one the callback was given.
TEST(BundledBusWire, SyncCallFromDataCallbackKeepsRepliesAlreadyRead) {
    Bytes invoke_data = cat({hex("00 02 00 01 c6 89 99 c2 00 00 00 28"), kObjid, hex("07 00 00 1c"), kPayload});
    // a stray message whose body has an odd length, so the next one starts
    // unaligned in the buffer
    Bytes odd = hex("00 02 00 63 00 00 00 00 00 00 00 0d 00 00 00 09 61 62 63 64 00");
    Bytes invoke_status = cat({hex("00 01 00 01 c6 89 99 c2 00 00 00 14 01 00 00 08 00 00 00 06"), kObjid});
    Bytes nested_status = hex("00 01 00 02 00 00 12 34 00 00 00 0c 01 00 00 08 00 00 00 00");
    FakeDaemon fake(kHello, {cat({invoke_data, odd, invoke_status}), nested_status}, 2);
    ubus_context *ctx = ubus_connect(fake.path().c_str());
    ASSERT_NE(ctx, nullptr);
    NestedSeen seen;
    seen.ctx = ctx;
    EXPECT_EQ(ubus_invoke(ctx, 0xc68999c2u, "echo", nullptr, callAgainFromCallback, &seen, 3000), 6);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.nested_ret, 0);
    EXPECT_TRUE(seen.intact);
    EXPECT_EQ(fake.done().size(), 2u);
    ubus_free(ctx);
}

int echoHandler(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    static std::string user;
    user = req->acl.user ? req->acl.user : "";
    EXPECT_EQ(user, "root");
    return ubus_send_reply(ctx, req, msg);
}

int statusHandler(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) { return 0; }

enum { P_CODE, P_N, P_SKIPPED, P_MAX };
const blobmsg_policy kPolicy[P_MAX] = {
    {"code", BLOBMSG_TYPE_INT32}, {"n", BLOBMSG_TYPE_INT32}, {"skipped", BLOBMSG_TYPE_STRING}};
const ubus_method kMethods[] = {
    UBUS_METHOD_NOARG("echo", echoHandler),
    UBUS_METHOD_MASK("status", statusHandler, kPolicy, (1u << P_CODE) | (1u << P_N)),
};
ubus_object_type kType = UBUS_OBJECT_TYPE("test", kMethods);

Bytes invokeToServer(uint16_t seq, const Bytes &attrs) {
    size_t body = 4 + attrs.size();
    return cat({hex("00 05"), {(uint8_t)(seq >> 8), (uint8_t)seq}, kClientId,
                {0, 0, (uint8_t)(body >> 8), (uint8_t)body}, attrs});
}

Bytes statusFromServer(uint16_t seq, uint8_t code, const Bytes &objid) {
    return cat({hex("00 01"), {(uint8_t)(seq >> 8), (uint8_t)seq}, kClientId, hex("00 00 00 14 01 00 00 08 00 00 00"),
                {code}, objid});
}

TEST(BusWire, ServingAnObject) {
    const Bytes method_echo = hex("04 00 00 09 65 63 68 6f 00 00 00 00");
    const Bytes method_status = hex("04 00 00 0b 73 74 61 74 75 73 00 00");
    const Bytes user_group = hex("0c 00 00 09 72 6f 6f 74 00 00 00 00 0d 00 00 09 72 6f 6f 74 00 00 00 00");
    const Bytes data = cat({hex("07 00 00 1c"), kPayload});
    Bytes add_reply = hex("00 02 00 01 00 00 00 00 00 00 00 14 03 00 00 08 c6 89 99 c2 05 00 00 08 11 22 33 44"
                          "00 01 00 01 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 00");
    // Calls queued while ubus_add_object waits, run right after it.
    struct Call {
        const char *what;
        Bytes invoke;
        std::vector<Bytes> answers;
    } calls[] = {
        {"echo as captured", invokeToServer(3, cat({kObjid, method_echo, user_group, data})),
         {cat({hex("00 02 00 03 ba 52 dc 3e 00 00 00 28"), kObjid, data}), statusFromServer(3, 0, kObjid)}},
        // upstream's answer leaves the sequence number and the peer 0: it
        // reaches no caller
        {"unknown object", invokeToServer(4, cat({hex("03 00 00 08 00 00 00 99"), method_echo, data})),
         {vyn::test::kUpstream
              ? hex("00 01 00 00 00 00 00 00 00 00 00 14 01 00 00 08 00 00 00 04 03 00 00 08 00 00 00 00")
              : statusFromServer(4, 4, hex("03 00 00 08 00 00 00 00"))}},
        {"unknown method", invokeToServer(5, cat({kObjid, hex("04 00 00 09 6e 6f 70 65 00 00 00 00"), data})),
         {statusFromServer(5, 3, kObjid)}},
        {"no data", invokeToServer(6, cat({kObjid, method_echo})), {statusFromServer(6, 2, kObjid)}},
        {"no object id: ignored", invokeToServer(7, cat({method_echo, data})), {}},
        {"no reply wanted", invokeToServer(8, cat({kObjid, method_status, data, hex("0a 00 00 05 01 00 00 00")})), {}},
        {"status method", invokeToServer(9, cat({kObjid, method_status, data})),
         {statusFromServer(9, 0, kObjid)}},
    };
    Bytes burst = add_reply;
    std::vector<Bytes> want = {
        // ADD_OBJECT: OBJPATH "test", SIGNATURE {"echo": {}, "status": {"code": 5, "n": 5}}
        hex("00 06 00 01 00 00 00 00 00 00 00 4c 02 00 00 09 74 65 73 74 00 00 00 00"
            "06 00 00 3c 82 00 00 0c 00 04 65 63 68 6f 00 00"
            "82 00 00 2c 00 06 73 74 61 74 75 73 00 00 00 00"
            "85 00 00 10 00 04 63 6f 64 65 00 00 00 00 00 05"
            "85 00 00 0c 00 01 6e 00 00 00 00 05"),
    };
    for (const Call &c : calls) {
        burst = cat({burst, c.invoke});
        want.insert(want.end(), c.answers.begin(), c.answers.end());
    }

    FakeDaemon fake(kHello, {burst}, want.size());
    ubus_context *ctx = ubus_connect(fake.path().c_str());
    ASSERT_NE(ctx, nullptr);
    ubus_object obj{};
    obj.name = "test";
    obj.type = &kType;
    obj.methods = kMethods;
    obj.n_methods = (int)ARRAY_SIZE(kMethods);
    EXPECT_EQ(ubus_add_object(ctx, &obj), 0);
    EXPECT_EQ(obj.id, 0xc68999c2u);
    EXPECT_EQ(kType.id, 0x11223344u);
    readWhatCameBehind(ctx, 3000);

    const std::vector<Bytes> &got = fake.done();
    for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(toHex(got[i]), toHex(want[i]));
    }
    EXPECT_EQ(got.size(), want.size());
    ubus_free(ctx);
}

TEST(BusWire, SizeLimitIsCheckedBeforeSending) {
    // body of an "echo" invoke carrying one string of len chars: 28 + 9 + len
    auto invoke = [](ubus_context *ctx, size_t body) {
        blob_buf b{};
        blob_buf_init(&b, 0);
        std::string s(body - 37, 'x');
        blobmsg_add_string(&b, "d", s.c_str());
        int ret = ubus_invoke(ctx, 0xc68999c2, "echo", b.head, nullptr, nullptr, 3000);
        blob_buf_free(&b);
        return ret;
    };
    // The refused call takes sequence number 2 in the bundled libubus; in
    // upstream's it takes none, and the next call gets 2.
    const uint8_t third = vyn::test::kUpstream ? 2 : 3;
    Bytes status = hex("00 01 00 01 c6 89 99 c2 00 00 00 0c 01 00 00 08 00 00 00 00");
    Bytes status2 = cat({hex("00 01 00"), {third}, hex("c6 89 99 c2 00 00 00 0c 01 00 00 08 00 00 00 00")});
    FakeDaemon fake(kHello, {status, status2}, 2);
    ubus_context *ctx = ubus_connect(fake.path().c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(invoke(ctx, kUbusMaxMsgLen), 0);                                 // seq 1: sent
    EXPECT_EQ(invoke(ctx, kUbusMaxMsgLen + 4), UBUS_STATUS_INVALID_ARGUMENT);  // refused
    EXPECT_EQ(invoke(ctx, 64), 0);                                              // sent
    const std::vector<Bytes> &got = fake.done();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 8u + kUbusMaxMsgLen);
    EXPECT_EQ(toHex(Bytes(got[0].begin(), got[0].begin() + 12)), "00 05 00 01 c6 89 99 c2 00 10 00 00");
    EXPECT_EQ(toHex(Bytes(got[1].begin(), got[1].begin() + 4)), toHex(cat({hex("00 05 00"), {third}})));
    ubus_free(ctx);
}

// The bundled library's own checks of what a daemon sends, beyond what
// upstream promises (suites named Bundled* do not run in system mode).
TEST(BundledBusWire, BadHelloIsRefused) {
    struct Case {
        const char *what;
        Bytes hello;
    } cases[] = {
        {"version 1", hex("01 00 00 00 ba 52 dc 3e 00 00 00 04")},
        {"type STATUS", hex("00 01 00 00 ba 52 dc 3e 00 00 00 04")},
        {"client id 1", hex("00 00 00 00 00 00 00 01 00 00 00 04")},
        {"client id 0", hex("00 00 00 00 00 00 00 00 00 00 00 04")},
        {"body shorter than its header", hex("00 00 00 00 ba 52 dc 3e 00 00 00 02")},
        {"truncated", hex("00 00 00 00 ba 52")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDaemon fake(c.hello, {}, 0);
        ubus_context *ctx = ubus_connect(fake.path().c_str());
        EXPECT_EQ(ctx, nullptr);
        ubus_free(ctx);
    }
    // a HELLO with a body is read whole
    FakeDaemon fake(hex("00 00 00 00 ba 52 dc 3e 00 00 00 0c 01 00 00 08 00 00 00 00"), {}, 0);
    ubus_context *ctx = ubus_connect(fake.path().c_str());
    EXPECT_NE(ctx, nullptr);
    ubus_free(ctx);
}

TEST(BundledBusWire, OversizedIncomingHeaderEndsTheConnection) {
    Bytes huge = hex("00 02 00 01 c6 89 99 c2 00 ff ff ff");
    FakeDaemon fake(kHello, {huge}, 1);
    ubus_context *ctx = ubus_connect(fake.path().c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ubus_invoke(ctx, 0xc68999c2, "echo", nullptr, nullptr, nullptr, 3000),
              UBUS_STATUS_CONNECTION_FAILED);
    EXPECT_TRUE(ctx->sock.eof);
    fake.done();
    ubus_free(ctx);
}

// Captured subscription frames: W's subscriber object 67 89 75 27, target
// "test" b7 36 50 70.
const Bytes kSubObj = hex("03 00 00 08 67 89 75 27");
const Bytes kTarget = hex("08 00 00 08 b7 36 50 70");
const Bytes kStatusOk = hex("00 00 00 0c 01 00 00 08 00 00 00 00");

struct SubscriberSeen {
    std::vector<std::string> calls;
    std::vector<uint32_t> removed;
};
SubscriberSeen gSubSeen;

int onNotification(ubus_context *, ubus_object *, ubus_request_data *req, const char *method, blob_attr *) {
    gSubSeen.calls.push_back(std::string(method) + "@" + std::to_string(req->peer));
    return 0;
}

void onRemove(ubus_context *, ubus_subscriber *, uint32_t target) { gSubSeen.removed.push_back(target); }

TEST(BusWire, SubscriberAndMonitorCallsAsCaptured) {
    gSubSeen = {};
    Bytes add_reply = cat({hex("00 02 00 01 00 00 00 00 00 00 00 0c"), kSubObj,
                           hex("00 01 00 01 00 00 00 00"), kStatusOk});
    // STATUS of the SUBSCRIBE, then the daemon telling that the target went
    // away, and an INVOKE without DATA (answered 2, cb not called)
    Bytes sub_reply = cat({hex("00 01 00 02 00 00 00 00"), kStatusOk,
                           hex("00 09 00 01 00 00 00 00 00 00 00 14"), kSubObj, kTarget,
                           hex("00 05 00 07 2f 91 9f 46 00 00 00 14"), kSubObj, hex("04 00 00 08 65 76 31 00")});
    Bytes monitor_reply = cat({hex("00 01 00 03 00 00 00 03"), kStatusOk});
    FakeDaemon fake(kHello, {add_reply, sub_reply, {}, monitor_reply}, 4);
    ubus_context *ctx = ubus_connect(fake.path().c_str());
    ASSERT_NE(ctx, nullptr);

    ubus_subscriber sub{};
    sub.cb = onNotification;
    sub.remove_cb = onRemove;
    ASSERT_EQ(ubus_register_subscriber(ctx, &sub), 0);
    EXPECT_EQ(sub.obj.id, 0x67897527u);
    // the messages behind the STATUS run as soon as the call is over
    EXPECT_EQ(ubus_subscribe(ctx, &sub, 0xb7365070), 0);
    readWhatCameBehind(ctx, 200);
    EXPECT_EQ(gSubSeen.removed, std::vector<uint32_t>{0xb7365070});
    EXPECT_TRUE(gSubSeen.calls.empty());
    EXPECT_EQ(ubus_monitor_start(ctx), 0);

    expectMessages(fake.done(),
                   {
                       hex("00 06 00 01 00 00 00 00 00 00 00 04"),
                       cat({hex("00 08 00 02 00 00 00 00 00 00 00 14"), kSubObj, kTarget}),
                       cat({hex("00 01 00 07 2f 91 9f 46 00 00 00 14 01 00 00 08 00 00 00 02"), kSubObj}),
                       // bundled: empty DATA; upstream's builds the request in
                       // the buffer it then copies the DATA from, so the DATA
                       // repeats the request's own attributes
                       vyn::test::kUpstream
                           ? hex("00 05 00 03 00 00 00 03 00 00 00 28 03 00 00 08 00 00 00 03"
                                 "04 00 00 08 61 64 64 00 07 00 00 14 03 00 00 08 00 00 00 03"
                                 "04 00 00 08 61 64 64 00")
                           : hex("00 05 00 03 00 00 00 03 00 00 00 18 03 00 00 08 00 00 00 03"
                                 "04 00 00 08 61 64 64 00 07 00 00 04"),
                   });
    ubus_free(ctx);
}

struct NotifySeen {
    std::vector<std::pair<int, int>> statuses;  // idx, status
    std::vector<Bytes> data;
    int completed = -1;
    int active_calls = 0;
};
NotifySeen gNotifySeen;

// Publishes obj as "test" with one method, on a fresh type.
int publishNotifier(ubus_context *ctx, ubus_object &obj) {
    static const ubus_method methods[] = {UBUS_METHOD_NOARG("echo", statusHandler)};
    static ubus_object_type type = UBUS_OBJECT_TYPE("test", methods);
    type.id = 0;
    obj.name = "test";
    obj.type = &type;
    obj.methods = methods;
    obj.n_methods = 1;
    return ubus_add_object(ctx, &obj);
}

TEST(BusWire, NotifierAsCaptured) {
    gNotifySeen = {};
    const Bytes objid = hex("03 00 00 08 b7 36 50 70");
    const Bytes kv = hex("83 00 00 0a 00 01 6b 00 76 00 00 00");
    // ADD_OBJECT answer, and the daemon's ACTIVE 1 right behind it
    Bytes add_reply = cat({hex("00 02 00 01 00 00 00 00 00 00 00 14"), objid, hex("05 00 00 08 11 22 33 44"),
                           hex("00 01 00 01 00 00 00 00"), kStatusOk, hex("00 0a 00 01 00 00 00 00 00 00 00 14"),
                           objid, hex("09 00 00 05 01 00 00 00")});
    // the list of two subscribers; the newer answers 4 at once, the other
    // sends DATA and 0
    Bytes other = hex("a8 c5 65 83");
    Bytes notify_reply = cat({hex("00 01 00 02 b7 36 50 70 00 00 00 28"), objid,
                              hex("0b 00 00 14 00 00 00 08"), other, hex("00 00 00 08 67 89 75 27"),
                              hex("01 00 00 08 00 00 00 00"),
                              hex("00 01 00 02"), other, hex("00 00 00 14 01 00 00 08 00 00 00 04 03 00 00 08"), other,
                              hex("00 02 00 02 67 89 75 27 00 00 00 1c"), kSubObj, hex("07 00 00 10"), kv,
                              hex("00 01 00 02 67 89 75 27 00 00 00 14 01 00 00 08 00 00 00 00"), kSubObj});
    FakeDaemon fake(kHello, {add_reply, notify_reply, {}}, 3);
    ubus_context *ctx = ubus_connect(fake.path().c_str());
    ASSERT_NE(ctx, nullptr);

    ubus_object obj{};
    obj.subscribe_cb = [](ubus_context *, ubus_object *) { gNotifySeen.active_calls++; };
    ASSERT_EQ(publishNotifier(ctx, obj), 0);
    readWhatCameBehind(ctx, 200);
    EXPECT_TRUE(obj.has_subscribers);
    EXPECT_EQ(gNotifySeen.active_calls, 1);

    blob_buf b{};
    blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(&b, "k", "v");
    ubus_notify_request nreq;
    ASSERT_EQ(ubus_notify_async(ctx, &obj, "ev1", b.head, &nreq), 0);
    nreq.status_cb = [](ubus_notify_request *, int idx, int ret) { gNotifySeen.statuses.push_back({idx, ret}); };
    nreq.data_cb = [](ubus_notify_request *, int, blob_attr *msg) {
        auto *p = static_cast<const uint8_t *>(blob_data(msg));
        gNotifySeen.data.emplace_back(p, p + blob_len(msg));
    };
    nreq.complete_cb = [](ubus_notify_request *, int, int ret) { gNotifySeen.completed = ret; };
    EXPECT_EQ(ubus_complete_request(ctx, &nreq.req, 3000), 0);
    EXPECT_EQ(gNotifySeen.statuses, (std::vector<std::pair<int, int>>{{1, 4}, {2, 0}}));
    ASSERT_EQ(gNotifySeen.data.size(), 1u);
    EXPECT_EQ(toHex(gNotifySeen.data[0]), toHex(kv));
    EXPECT_EQ(gNotifySeen.completed, 0);

    EXPECT_EQ(ubus_notify(ctx, &obj, "nr", b.head, -1), 0);
    blob_buf_free(&b);

    std::vector<Bytes> got = fake.done();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(toHex(got[1]), toHex(cat({hex("00 0a 00 02 b7 36 50 70 00 00 00 24"), objid,
                                        hex("04 00 00 08 65 76 31 00 07 00 00 10"), kv})));
    EXPECT_EQ(toHex(got[2]), toHex(cat({hex("00 0a 00 03 b7 36 50 70 00 00 00 2c"), objid,
                                        hex("04 00 00 07 6e 72 00 00 07 00 00 10"), kv,
                                        hex("0a 00 00 05 01 00 00 00")})));
    ubus_free(ctx);
}

// Seventeen subscribers: the first sixteen listed are awaited and reported
// (indices 1..16); the seventeenth is notified but its answers are not.
TEST(BusWire, NotifyTracksSixteenSubscribers) {
    gNotifySeen = {};
    const Bytes objid = hex("03 00 00 08 b7 36 50 70");
    Bytes add_reply = cat({hex("00 02 00 01 00 00 00 00 00 00 00 14"), objid, hex("05 00 00 08 11 22 33 44"),
                           hex("00 01 00 01 00 00 00 00"), kStatusOk});
    auto sub = [](int i) { return Bytes{0x50, 0, 0, (uint8_t)i}; };
    Bytes list;
    for (int i = 1; i <= 17; i++)
        list = cat({list, hex("00 00 00 08"), sub(i)});
    Bytes reply = cat({hex("00 01 00 02 b7 36 50 70 00 00 00"), {(uint8_t)(4 + 8 + 4 + list.size() + 8)}, objid,
                       hex("0b 00 00"), {(uint8_t)(4 + list.size())}, list, hex("01 00 00 08 00 00 00 00")});
    // the 17th answers first (DATA and STATUS): neither is reported
    for (int i = 17; i >= 1; i--) {
        if (i == 17)
            reply = cat({reply, hex("00 02 00 02"), sub(i), hex("00 00 00 10 03 00 00 08"), sub(i), hex("07 00 00 04")});
        reply = cat({reply, hex("00 01 00 02"), sub(i), hex("00 00 00 14 01 00 00 08 00 00 00"), {(uint8_t)i},
                     hex("03 00 00 08"), sub(i)});
    }
    FakeDaemon fake(kHello, {add_reply, reply}, 2);
    ubus_context *ctx = ubus_connect(fake.path().c_str());
    ASSERT_NE(ctx, nullptr);
    ubus_object obj{};
    ASSERT_EQ(publishNotifier(ctx, obj), 0);

    ubus_notify_request nreq;
    ASSERT_EQ(ubus_notify_async(ctx, &obj, "ev", nullptr, &nreq), 0);
    nreq.status_cb = [](ubus_notify_request *, int idx, int ret) { gNotifySeen.statuses.push_back({idx, ret}); };
    nreq.data_cb = [](ubus_notify_request *, int, blob_attr *) { gNotifySeen.data.emplace_back(); };
    nreq.complete_cb = [](ubus_notify_request *, int, int ret) { gNotifySeen.completed = ret; };
    EXPECT_EQ(ubus_complete_request(ctx, &nreq.req, 3000), 0);
    std::vector<std::pair<int, int>> want;
    for (int i = 16; i >= 1; i--)
        want.push_back({i, i});
    EXPECT_EQ(gNotifySeen.statuses, want);
    EXPECT_TRUE(gNotifySeen.data.empty());
    EXPECT_EQ(gNotifySeen.completed, 0);
    fake.done();
    ubus_free(ctx);
}

// Beyond upstream: a refused notification returns the refusal, and one over
// the size limit is refused before anything is sent or waited for.
TEST(BundledBusWire, NotifyReportsRefusalsAndOversize) {
    const Bytes objid = hex("03 00 00 08 b7 36 50 70");
    Bytes add_reply = cat({hex("00 02 00 01 00 00 00 00 00 00 00 14"), objid, hex("05 00 00 08 11 22 33 44"),
                           hex("00 01 00 01 00 00 00 00"), kStatusOk});
    Bytes refused = hex("00 01 00 02 b7 36 50 70 00 00 00 0c 01 00 00 08 00 00 00 06");
    FakeDaemon fake(kHello, {add_reply, refused}, 2);
    ubus_context *ctx = ubus_connect(fake.path().c_str());
    ASSERT_NE(ctx, nullptr);
    ubus_object obj{};
    ASSERT_EQ(publishNotifier(ctx, obj), 0);

    EXPECT_EQ(ubus_notify(ctx, &obj, "x", nullptr, 3000), UBUS_STATUS_PERMISSION_DENIED);
    std::string big(1048576, 'x');
    blob_buf b{};
    blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(&b, "big", big.c_str());
    ubus_notify_request nreq;
    EXPECT_EQ(ubus_notify(ctx, &obj, "big", b.head, 0), UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ubus_notify(ctx, &obj, "big", b.head, 100), UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ubus_notify(ctx, &obj, "big", b.head, -1), UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ubus_notify_async(ctx, &obj, "big", b.head, &nreq), UBUS_STATUS_INVALID_ARGUMENT);
    blob_buf_free(&b);

    std::vector<Bytes> got = fake.done();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(toHex(got[1]), toHex(cat({hex("00 0a 00 02 b7 36 50 70 00 00 00 18"), objid,
                                        hex("04 00 00 06 78 00 00 00 07 00 00 04")})));
    ubus_free(ctx);
}

}  // namespace
