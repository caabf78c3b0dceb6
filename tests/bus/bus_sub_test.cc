// Client library on both ends of a subscription, through the real daemon:
// the owner's ACTIVE callbacks, notifications with and without replies,
// time-outs, unsubscribing, the watched object going away, auto-subscription,
// monitoring, reconnecting after a daemon restart, and a wait that SIGTERM
// ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libubus.h>

#include "bus_server.h"
#include "layer.h"
#include "ubox.h"
#include "ubusd_fixture.h"

namespace {

using vyn::test::BusServerThread;
using vyn::test::UbusdFixture;

struct CtxDeleter {
    void operator()(ubus_context *ctx) const { ubus_free(ctx); }
};
using Ctx = std::unique_ptr<ubus_context, CtxDeleter>;

// What the subscriber thread saw, guarded by mu.
struct Watcher {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;  // method, "!" appended for no-reply deliveries
    std::vector<uint32_t> removed;
    std::vector<std::string> acl_users;

    template <class Pred> bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), pred);
    }
    void add(std::vector<std::string> &v, std::string s) {
        std::lock_guard<std::mutex> lock(mu);
        v.push_back(std::move(s));
        cv.notify_all();
    }
};
Watcher gWatch;

ubus_subscriber gSub;
uint32_t gTarget;
ubus_request_data gParked;

// Subscriber: replies {"got": <type>}; "fail" answers 4, "park" defers for
// good, "unsub" unsubscribes from the notifier first.
int onNotify(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *method, blob_attr *msg) {
    std::string m = method;
    bool no_reply = false;
    blob_attr *cur;
    size_t rem = blob_len(msg);
    __blob_for_each_attr(cur, blob_data(msg), rem) {
        if (!strcmp(blobmsg_name(cur), "no_reply"))
            no_reply = true;
    }
    gWatch.add(gWatch.calls, m + (no_reply ? "!" : ""));
    gWatch.add(gWatch.acl_users, req->acl.user ? req->acl.user : "");
    if (m == "fail")
        return UBUS_STATUS_NOT_FOUND;
    if (m == "park") {
        ubus_defer_request(ctx, req, &gParked);
        return 0;
    }
    if (m == "unsub")
        ubus_unsubscribe(ctx, &gSub, gTarget);
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "got", method);
    ubus_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return 0;
}

void onRemoved(ubus_context *, ubus_subscriber *, uint32_t id) {
    std::lock_guard<std::mutex> lock(gWatch.mu);
    gWatch.removed.push_back(id);
    gWatch.cv.notify_all();
}

const ubus_method kOwnerMethods[] = {
    {"noop", [](ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) { return 0; },
     0, 0, nullptr, 0},
};
const ubus_object_type kOwnerType = UBUS_OBJECT_TYPE("vyn-watched", kOwnerMethods);

// A published object; its type is its own, as a type id belongs to the
// daemon that gave it.
struct Owner {
    ubus_object_type type = kOwnerType;
    ubus_object obj{};
    int active_calls = 0;
    std::vector<bool> active_seen;
};

void publish(ubus_context *ctx, Owner &o, const char *path) {
    o.obj.name = path;
    o.obj.type = &o.type;
    o.obj.methods = kOwnerMethods;
    o.obj.n_methods = 1;
    o.obj.subscribe_cb = [](ubus_context *, ubus_object *obj) {
        Owner *self = container_of(obj, Owner, obj);
        self->active_calls++;
        self->active_seen.push_back(obj->has_subscribers);
    };
    ASSERT_EQ(ubus_add_object(ctx, &o.obj), 0);
}

class BusSub : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        {
            std::lock_guard<std::mutex> lock(gWatch.mu);
            gWatch.calls.clear();
            gWatch.removed.clear();
            gWatch.acl_users.clear();
        }
        owner_ctx_ = connect();
        ASSERT_TRUE(owner_ctx_);
    }
    Ctx connect() { return Ctx(ubus_connect(bus_.socket_path().c_str())); }

    // Starts the subscriber thread watching `path`.
    void watch(const char *path) {
        std::string p = path;
        watcher_ = std::make_unique<BusServerThread>(bus_.socket_path(), [p](ubus_context *ctx) {
            gSub = {};
            gSub.cb = onNotify;
            gSub.remove_cb = onRemoved;
            return ubus_register_subscriber(ctx, &gSub) == 0 && ubus_lookup_id(ctx, p.c_str(), &gTarget) == 0 &&
                   ubus_subscribe(ctx, &gSub, gTarget) == 0;
        });
        ASSERT_TRUE(watcher_->ok());
    }

    UbusdFixture bus_;
    Ctx owner_ctx_;
    std::unique_ptr<BusServerThread> watcher_;
};

struct NotifyResult {
    std::vector<std::pair<int, int>> statuses;
    std::vector<std::string> data;
    int completed = -1;
};

int notifyAndWait(ubus_context *ctx, ubus_object *obj, const char *type, NotifyResult &r, int timeout) {
    ubus_notify_request nreq;
    int ret = ubus_notify_async(ctx, obj, type, nullptr, &nreq);
    if (ret)
        return ret;
    nreq.req.priv = &r;
    nreq.status_cb = [](ubus_notify_request *n, int idx, int status) {
        static_cast<NotifyResult *>(n->req.priv)->statuses.push_back({idx, status});
    };
    nreq.data_cb = [](ubus_notify_request *n, int, blob_attr *msg) {
        blob_attr *cur;
        size_t rem = blob_len(msg);
        __blob_for_each_attr(cur, blob_data(msg), rem) {
            static_cast<NotifyResult *>(n->req.priv)->data.push_back(blobmsg_get_string(cur));
        }
    };
    nreq.complete_cb = [](ubus_notify_request *n, int, int status) {
        static_cast<NotifyResult *>(n->req.priv)->completed = status;
    };
    return ubus_complete_request(ctx, &nreq.req, timeout);
}

TEST_F(BusSub, NotifyRepliesStatusesAndOwnerCallbacks) {
    Owner o;
    publish(owner_ctx_.get(), o, "watched");
    EXPECT_FALSE(o.obj.has_subscribers);
    watch("watched");
    // the ACTIVE notice is read during the next call and run after it
    uint32_t id = 0;
    ASSERT_EQ(ubus_lookup_id(owner_ctx_.get(), "watched", &id), 0);
    EXPECT_TRUE(o.obj.has_subscribers);
    EXPECT_EQ(o.active_seen, std::vector<bool>{true});

    NotifyResult r;
    EXPECT_EQ(notifyAndWait(owner_ctx_.get(), &o.obj, "hello", r, 0), 0);
    EXPECT_EQ(r.statuses, (std::vector<std::pair<int, int>>{{1, 0}}));
    EXPECT_EQ(r.data, std::vector<std::string>{"hello"});
    EXPECT_EQ(r.completed, 0);

    // a subscriber's status is reported to status_cb, not as the result
    NotifyResult failed;
    EXPECT_EQ(notifyAndWait(owner_ctx_.get(), &o.obj, "fail", failed, 5000), 0);
    EXPECT_EQ(failed.statuses, (std::vector<std::pair<int, int>>{{1, UBUS_STATUS_NOT_FOUND}}));

    // without replies, then with: the subscriber saw both, in order
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_u8(&b, "no_reply", 1);
    EXPECT_EQ(ubus_notify(owner_ctx_.get(), &o.obj, "quiet", b.head, -1), 0);
    blob_buf_free(&b);
    EXPECT_EQ(ubus_notify(owner_ctx_.get(), &o.obj, "loud", nullptr, 0), 0);
    {
        std::lock_guard<std::mutex> lock(gWatch.mu);
        EXPECT_EQ(gWatch.calls, (std::vector<std::string>{"hello", "fail", "quiet!", "loud"}));
        EXPECT_EQ(gWatch.acl_users.back(), "root");
    }

    // a subscriber that never answers: the wait ends at the time-out
    EXPECT_EQ(ubus_notify(owner_ctx_.get(), &o.obj, "park", nullptr, 100), UBUS_STATUS_TIMEOUT);

    // the subscriber unsubscribes while answering: ACTIVE 0 after the call
    EXPECT_EQ(o.active_calls, 1);
    EXPECT_EQ(ubus_notify(owner_ctx_.get(), &o.obj, "unsub", nullptr, 0), 0);
    EXPECT_FALSE(o.obj.has_subscribers);
    EXPECT_EQ(o.active_seen, (std::vector<bool>{true, false}));
    NotifyResult none;
    EXPECT_EQ(notifyAndWait(owner_ctx_.get(), &o.obj, "nobody", none, 0), 0);
    EXPECT_TRUE(none.statuses.empty());
    EXPECT_EQ(none.completed, 0);
}

TEST_F(BusSub, WatchedObjectRemoved) {
    Owner o;
    publish(owner_ctx_.get(), o, "watched");
    watch("watched");
    uint32_t id = o.obj.id;
    ASSERT_EQ(ubus_remove_object(owner_ctx_.get(), &o.obj), 0);
    ASSERT_TRUE(gWatch.waitFor([&] { return !gWatch.removed.empty(); }));
    EXPECT_EQ(gWatch.removed, std::vector<uint32_t>{id});
}

// The bundled library's own behaviour beyond upstream's (suites named
// Bundled* do not run in system mode): refusals are results, and a wait
// without time-out ends on SIGTERM.
class BundledBusSub : public BusSub {};

TEST_F(BundledBusSub, RefusedNotificationsReturnTheRefusal) {
    Owner o;
    publish(owner_ctx_.get(), o, "watched");
    ASSERT_EQ(ubus_remove_object(owner_ctx_.get(), &o.obj), 0);
    // no longer published: the daemon's refusal is the result, and without
    // replies the library knows it at once
    EXPECT_EQ(ubus_notify(owner_ctx_.get(), &o.obj, "late", nullptr, 1000), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(ubus_notify(owner_ctx_.get(), &o.obj, "late", nullptr, 0), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(ubus_notify(owner_ctx_.get(), &o.obj, "late", nullptr, -1), UBUS_STATUS_NOT_FOUND);
    // another client's object: not the owner
    Ctx other = connect();
    ubus_object theirs = o.obj;
    ASSERT_EQ(ubus_add_object(owner_ctx_.get(), &o.obj), 0);
    theirs.id = o.obj.id;
    EXPECT_EQ(ubus_notify(other.get(), &theirs, "x", nullptr, 1000), UBUS_STATUS_PERMISSION_DENIED);
}

TEST_F(BusSub, SubscribeErrorsFromTheLibrary) {
    Ctx w = connect();
    ASSERT_TRUE(w);
    Owner o;
    publish(owner_ctx_.get(), o, "watched");
    ubus_subscriber s{};
    ASSERT_EQ(ubus_register_subscriber(w.get(), &s), 0);
    EXPECT_EQ(ubus_subscribe(w.get(), &s, 0x4321), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(ubus_subscribe(w.get(), &s, s.obj.id), UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ubus_unsubscribe(w.get(), &s, o.obj.id), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(ubus_subscribe(w.get(), &s, o.obj.id), 0);
    EXPECT_EQ(ubus_unsubscribe(w.get(), &s, o.obj.id), 0);
    EXPECT_EQ(ubus_unregister_subscriber(w.get(), &s), 0);
    EXPECT_EQ(ubus_subscribe(w.get(), &s, o.obj.id), UBUS_STATUS_NOT_FOUND);
    uint32_t id;
    ASSERT_EQ(ubus_lookup_id(owner_ctx_.get(), "watched", &id), 0);
    EXPECT_EQ(o.active_seen, (std::vector<bool>{true, false}));
}

TEST_F(BusSub, AutoSubscriptionToPresentAndNewObjects) {
    Owner before, after, other;
    publish(owner_ctx_.get(), before, "auto.before");
    publish(owner_ctx_.get(), other, "other");
    watcher_ = std::make_unique<BusServerThread>(bus_.socket_path(), [](ubus_context *ctx) {
        gSub = {};
        gSub.cb = onNotify;
        gSub.new_obj_cb = [](ubus_context *, ubus_subscriber *, const char *path) {
            return strncmp(path, "auto.", 5) == 0;
        };
        return ubus_register_subscriber(ctx, &gSub) == 0;
    });
    ASSERT_TRUE(watcher_->ok());
    publish(owner_ctx_.get(), after, "auto.after");
    // The new object is subscribed to once the thread sees its event. The
    // owner only reads meanwhile: the watcher thread sends its lookups and
    // subscriptions now, through the one send buffer upstream's libubus
    // shares between all contexts.
    for (int i = 0; i < 1000 && !after.obj.has_subscribers; i++) {
        pollfd pfd{owner_ctx_->sock.fd, POLLIN, 0};
        if (poll(&pfd, 1, 5) == 1)
            ubus_handle_event(owner_ctx_.get());
    }
    EXPECT_TRUE(before.obj.has_subscribers);
    EXPECT_TRUE(after.obj.has_subscribers);
    EXPECT_FALSE(other.obj.has_subscribers);
}

struct Seen {
    uint32_t client, type;
    bool send;
};

TEST_F(BusSub, MonitorReportsTraffic) {
    Ctx m = connect();
    ASSERT_TRUE(m);
    static std::vector<Seen> seen;
    seen.clear();
    m->monitor_cb = [](ubus_context *, uint32_t, blob_attr *data) {
        blob_attr *tb[UBUS_MONITOR_MAX] = {};
        blob_attr *cur;
        size_t rem = blob_len(data);
        __blob_for_each_attr(cur, blob_data(data), rem) {
            if (blob_id(cur) < UBUS_MONITOR_MAX)
                tb[blob_id(cur)] = cur;
        }
        ASSERT_TRUE(tb[UBUS_MONITOR_CLIENT] && tb[UBUS_MONITOR_TYPE] && tb[UBUS_MONITOR_SEND] && tb[UBUS_MONITOR_DATA]);
        seen.push_back({blob_get_u32(tb[UBUS_MONITOR_CLIENT]), blob_get_u32(tb[UBUS_MONITOR_TYPE]),
                        blob_get_u8(tb[UBUS_MONITOR_SEND]) != 0});
    };
    ASSERT_EQ(ubus_monitor_start(m.get()), 0);
    uint32_t id;
    EXPECT_EQ(ubus_lookup_id(owner_ctx_.get(), "absent", &id), UBUS_STATUS_NOT_FOUND);
    // local_id keeps the hello's peer field as it came off the wire (big-endian)
    uint32_t owner_id = be32_to_cpu(owner_ctx_->local_id);
    auto has = [&](uint32_t type, bool send) {
        for (const Seen &s : seen)
            if (s.client == owner_id && s.type == type && s.send == send)
                return true;
        return false;
    };
    for (int i = 0; i < 1000 && !(has(UBUS_MSG_LOOKUP, false) && has(UBUS_MSG_STATUS, true)); i++) {
        pollfd pfd{m->sock.fd, POLLIN, 0};
        if (poll(&pfd, 1, 10) == 1)
            ubus_handle_event(m.get());
    }
    EXPECT_TRUE(has(UBUS_MSG_LOOKUP, false));
    EXPECT_TRUE(has(UBUS_MSG_STATUS, true));
    EXPECT_EQ(ubus_monitor_stop(m.get()), 0);
}

TEST(BusAutoConnect, ComesBackAfterADaemonRestart) {
    UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    static ubus_auto_conn conn;
    static int connects;
    connects = 0;
    conn = {};
    std::string path = bus.socket_path();
    conn.path = path.c_str();
    conn.cb = [](ubus_context *) {
        if (++connects == 2)
            uloop_end();
    };
    ubus_auto_connect(&conn);
    ASSERT_EQ(connects, 1);
    EXPECT_TRUE(conn.ctx.sock.registered);
    Owner o;
    publish(&conn.ctx, o, "auto.obj");

    ASSERT_TRUE(bus.restart());
    // Upstream's libubus calls cb for the first connection only: there the
    // loop runs until the object is back on the new daemon.
    static std::string probePath;
    probePath = path;
    uloop_timeout probe{};
    probe.cb = [](uloop_timeout *t) {
        ubus_context *c = ubus_connect(probePath.c_str());
        uint32_t id = 0;
        bool back = c && ubus_lookup_id(c, "auto.obj", &id) == 0;
        if (c)
            ubus_free(c);
        if (back)
            uloop_end();
        else
            uloop_timeout_set(t, 100);
    };
    if (vyn::test::kUpstream)
        uloop_timeout_set(&probe, 100);
    uloopRunFor(10000);  // bound only; ends as soon as it is back
    uloop_timeout_cancel(&probe);
    EXPECT_EQ(connects, vyn::test::kUpstream ? 1 : 2);

    // the object is published again on the new daemon
    Ctx c(ubus_connect(path.c_str()));
    ASSERT_TRUE(c);
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(c.get(), "auto.obj", &id), 0);
    EXPECT_EQ(id, o.obj.id);
    uloop_timeout_cancel(&conn.timer);
    ubus_shutdown(&conn.ctx);
}

TEST_F(BundledBusSub, SigtermEndsAWaitWithoutTimeOut) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // a notifier whose only subscriber parks the call for good
        uloop_done();
        close(ready[0]);
        ubus_context *ctx = ubus_connect(bus_.socket_path().c_str());
        static Owner mine;
        if (!ctx)
            _exit(100);
        mine.obj.name = "sig";
        mine.obj.type = &mine.type;
        mine.obj.methods = kOwnerMethods;
        mine.obj.n_methods = 1;
        if (ubus_add_object(ctx, &mine.obj))
            _exit(101);
        char c = 'R';
        if (write(ready[1], &c, 1) != 1)
            _exit(102);
        while (!mine.obj.has_subscribers) {
            pollfd pfd{ctx->sock.fd, POLLIN, 0};
            if (poll(&pfd, 1, 10000) != 1)
                _exit(103);
            ubus_handle_event(ctx);
            if (ctx->sock.eof)
                _exit(104);
        }
        _exit(ubus_notify(ctx, &mine.obj, "park", nullptr, 0));
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    Ctx w = connect();
    uint32_t id = 0;
    ASSERT_EQ(ubus_lookup_id(w.get(), "sig", &id), 0);
    gSub = {};
    gSub.cb = onNotify;
    ASSERT_EQ(ubus_register_subscriber(w.get(), &gSub), 0);
    ASSERT_EQ(ubus_subscribe(w.get(), &gSub, id), 0);
    // once the notification is parked here, the child waits without end
    for (int i = 0; i < 2000 && gWatch.calls.empty(); i++) {
        pollfd pfd{w->sock.fd, POLLIN, 0};
        if (poll(&pfd, 1, 5) == 1)
            ubus_handle_event(w.get());
    }
    ASSERT_EQ(gWatch.calls, std::vector<std::string>{"park"});
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), UBUS_STATUS_TIMEOUT);
}

}  // namespace
