// Bus servers for tests: the shared test object and the process and thread
// runners that serve it (or any objects a setup function adds).
#include "bus_server.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "test_util.h"

namespace vyn::test {

// Serves test objects over ubus, in a forked child or in a thread, and reads fields back out of
// replies. Both runners connect, let the setup function add its objects, report the outcome to the
// waiting constructor and then stay in uloop until stopped. The child reports through one byte on
// a pipe, the thread through an atomic state. Requests arrive from the loop and go through the
// method table to the small handlers, which answer at once, later from a timer, or not at all.
// Stopping differs too: the child gets signals, while a timer in the thread's loop polls a flag.
int64_t replyField(const std::vector<uint8_t> &payload, const char *name) {
    blob_attr *pos;
    size_t rem = payload.size();
    __blob_for_each_attr(pos, (blob_attr *)payload.data(), rem) {
        if (blobmsg_type(pos) == BLOBMSG_TYPE_INT32 && !strcmp(blobmsg_name(pos), name))
            return blobmsg_get_u32(pos);
    }
    return -1;
}
namespace {

// These values index kArgs and the parsed table and are also bit positions in the kMethods masks,
// so the order here and in kArgs must stay the same.
enum { ARG_N, ARG_MS, ARG_CODE, ARG_MAX };

const blobmsg_policy kArgs[ARG_MAX] = {
    {"n", BLOBMSG_TYPE_INT32},
    {"ms", BLOBMSG_TYPE_INT32},
    {"code", BLOBMSG_TYPE_INT32},
};

uint32_t argU32(blob_attr *msg, int which, uint32_t fallback) {
    blob_attr *tb[ARG_MAX];

    // blobmsg_parse leaves a null entry for a field that is absent or of another type, so both
    // cases end in the fallback.
    blobmsg_parse(kArgs, ARG_MAX, tb, blob_data(msg), blob_len(msg));
    return tb[which] ? blobmsg_get_u32(tb[which]) : fallback;
}

int replyU32(ubus_context *ctx, ubus_request_data *req, const char *name, uint32_t v) {
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, name, v);
    int ret = ubus_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return ret;
}

int onEcho(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    return ubus_send_reply(ctx, req, msg);
}

int onParts(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    // Without "n" there is one reply; n = 3 sends i = 0, 1, 2, and n = 0 sends nothing and still
    // returns status 0. The first failed send ends the loop and its code becomes the status.
    uint32_t n = argU32(msg, ARG_N, 1);
    for (uint32_t i = 0; i < n; i++) {
        int ret = replyU32(ctx, req, "i", i);
        if (ret)
            return ret;
    }
    return 0;
}

// Holds what a late answer needs, because the handler's own request data is gone once it returns.
// Allocated in onDefer and freed in deferredDone.
struct Deferred {
    uloop_timeout timer;
    ubus_context *ctx;
    ubus_request_data req;
};

void deferredDone(uloop_timeout *t) {
    Deferred *d = container_of(t, Deferred, timer);
    replyU32(d->ctx, &d->req, "deferred", 1);
    ubus_complete_deferred_request(d->ctx, &d->req, 0);
    delete d;
}

int onDefer(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    auto *d = new Deferred{};
    d->ctx = ctx;
    d->timer.cb = deferredDone;
    // Copies the request into d and marks the original as deferred, so that returning 0 below
    // doesn't complete the call. The timer only fires while the loop runs, which is why the
    // context and the timer share one uloop.
    ubus_defer_request(ctx, req, &d->req);
    uloop_timeout_set(&d->timer, (int)argU32(msg, ARG_MS, 0));
    return 0;
}

int onNever(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
    // The copy is dropped on purpose: with the request marked as deferred and nobody completing
    // it, the caller waits until its own timeout or the end of the connection.
    ubus_request_data dropped;
    ubus_defer_request(ctx, req, &dropped);
    return 0;
}

int onStatus(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *msg) {
    return (int)argU32(msg, ARG_CODE, 0);
}

int onSize(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    return replyU32(ctx, req, "len", (uint32_t)blob_len(msg));
}

int onExit(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
    // No reply or status goes out first, so the caller sees the connection end in the middle of
    // its call. _exit also skips exit handlers and static destructors.
    _exit(0);
}

// The mask picks which kArgs entries a method announces: 1u << ARG_MS is 2, the "ms" entry alone.
const ubus_method kMethods[] = {
    UBUS_METHOD_NOARG("echo", onEcho),
    UBUS_METHOD_MASK("parts", onParts, kArgs, 1u << ARG_N),
    UBUS_METHOD_MASK("defer", onDefer, kArgs, 1u << ARG_MS),
    UBUS_METHOD_NOARG("never", onNever),
    UBUS_METHOD_MASK("status", onStatus, kArgs, 1u << ARG_CODE),
    UBUS_METHOD_NOARG("size", onSize),
    UBUS_METHOD_NOARG("exit", onExit),
};

const ubus_object_type kType = UBUS_OBJECT_TYPE("vyn-test", kMethods);

// A process serves one context; objects live until it ends.
void serveChild(const std::string &path, const BusSetup &setup, int ready_fd) {
    // Linux ties this signal to the thread that forked, so the child is killed when that thread
    // ends, not just when the whole process does.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The epoll instance is shared with the parent after fork: make our own.
    uloop_done();
    uloop_init();

    ubus_context *ctx = ubus_connect(path.c_str());
    bool ok = ctx && setup(ctx);
    char c = ok ? 'R' : 'F';
    // The byte is sent only after setup, so a parent that reads 'R' knows the objects were added.
    // On failure the child ends here, with 'F' as its last word.
    if (write(ready_fd, &c, 1) != 1 || !ok)
        _exit(1);
    close(ready_fd);

    ubus_add_uloop(ctx);
    // Returns when uloop's own handling of SIGTERM ends the loop, which is how stop() gets an
    // orderly exit.
    uloop_run();
    ubus_free(ctx);
    uloop_done();
    // Must not return: the constructor would go on in the child as if it were the parent. _exit
    // also leaves the parent's inherited stdio buffers and static objects alone.
    _exit(0);
}

}  // namespace

namespace {

// Polls the daemon until object is listed (listed) or not, for up to 5 s and
// while alive() holds; true when it came to that.
bool pollObject(const std::string &socket_path, const char *object, bool listed,
                const std::function<bool()> &alive) {
    ubus_context *ctx = ubus_connect(socket_path.c_str());
    if (ctx == nullptr)
        return false;
    bool reached = false;
    // 500 rounds with a 10 ms sleep make up the 5 s, plus the time of the lookups.
    for (int i = 0; i < 500 && !reached && alive(); ++i) {
        uint32_t id = 0;
        // A lookup that fails counts as not listed, so it satisfies a wait for removal and
        // prolongs a wait for registration.
        reached = (ubus_lookup_id(ctx, object, &id) == 0) == listed;
        if (!reached)
            usleep(10000);
    }
    ubus_free(ctx);
    return reached;
}

}  // namespace

bool waitForObject(const std::string &socket_path, const char *object,
                   const std::function<bool()> &alive) {
    return pollObject(socket_path, object, true, alive);
}

bool waitForObjectGone(const std::string &socket_path, const char *object) {
    return pollObject(socket_path, object, false, [] { return true; });
}

bool addTestObject(ubus_context *ctx, const char *path) {
    // Kept for the rest of the process. Each has a type of its own: a type id
    // is only valid on the daemon that gave it, and a forked child may meet
    // another daemon than its parent did.
    struct TestObject {
        std::string name;
        ubus_object_type type = kType;
        ubus_object obj{};
    };
    // Held by pointer so that growth of the vector doesn't move an object: libubus keeps &t.obj,
    // and t.obj points into t itself.
    static std::vector<std::unique_ptr<TestObject>> objects;

    objects.push_back(std::make_unique<TestObject>());
    TestObject &t = *objects.back();
    t.name = path;
    t.obj.name = t.name.c_str();
    t.obj.type = &t.type;
    t.obj.methods = kMethods;
    t.obj.n_methods = (int)ARRAY_SIZE(kMethods);
    return ubus_add_object(ctx, &t.obj) == 0;
}

BusServerProcess::BusServerProcess(std::string socket_path, BusSetup setup) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        close(p[0]);
        serveChild(socket_path, setup, p[1]);
    }
    // With the parent's copy of the write end closed, a child that dies early gives end of file at
    // once instead of a 5 s wait.
    close(p[1]);
    if (pid_ < 0) {
        close(p[0]);
        return;
    }
    char c = 0;
    // A timeout or end of file leaves ok_ false. pid_ stays set even then, so stop() still ends
    // and reaps the child.
    if (readableWithin(p[0], 5000) && read(p[0], &c, 1) == 1)
        ok_ = c == 'R';
    close(p[0]);
}

BusServerProcess::~BusServerProcess() { stop(); }

bool BusServerProcess::waitExit(int timeout_ms) {
    if (pid_ <= 0)
        return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The check comes before the clock, so a timeout of 0 still looks once.
    do {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the pid may be reused by the system; -1 keeps stop() from signalling a
            // stranger.
            pid_ = -1;
            return true;
        }
        usleep(5000);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

void BusServerProcess::stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (!waitExit(2000)) {
        kill(pid_, SIGKILL);
        waitChild(pid_);
        pid_ = -1;
    }
}

BusServerThread::BusServerThread(std::string socket_path, BusSetup setup) {
    uloop_init();  // here, not racing with the test thread's ubus_connect
    thread_ = std::thread(&BusServerThread::run, this, std::move(socket_path), std::move(setup));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // After 5 s without a result ok_ is false, but the thread is still joinable and stop() has to
    // join it.
    while (state_ == 0 && std::chrono::steady_clock::now() < end)
        usleep(1000);
    ok_ = state_ == 1;
}

BusServerThread::~BusServerThread() { stop(); }

namespace {
// Lets the loop's own thread call uloop_end(): stop() only sets the flag, and this timer notices
// it within about 10 ms.
struct StopPoll {
    uloop_timeout timer;
    std::atomic<bool> *stop;
};

void stopPoll(uloop_timeout *t) {
    StopPoll *s = container_of(t, StopPoll, timer);
    if (*s->stop)
        uloop_end();
    else
        uloop_timeout_set(t, 10);
}
}  // namespace

void BusServerThread::run(std::string socket_path, BusSetup setup) {
    ubus_context *ctx = ubus_connect(socket_path.c_str());
    if (!ctx || !setup(ctx)) {
        ubus_free(ctx);
        state_ = -1;
        return;
    }
    ubus_add_uloop(ctx);
    StopPoll poll_stop{};
    poll_stop.timer.cb = stopPoll;
    poll_stop.stop = &stop_;
    uloop_timeout_set(&poll_stop.timer, 10);
    state_ = 1;
    // Goes back into the loop if uloop_run returns before stop_ is set, and skips it when stop_
    // was already set.
    while (!stop_)
        uloop_run();
    // poll_stop lives on this stack frame, so uloop must not keep a link to its timer after the
    // return.
    uloop_timeout_cancel(&poll_stop.timer);
    ubus_free(ctx);
}

void BusServerThread::stop() {
    if (!thread_.joinable())
        return;
    stop_ = true;
    thread_.join();
}

}  // namespace vyn::test
