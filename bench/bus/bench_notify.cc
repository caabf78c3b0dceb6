// Notification fan-out through the bundled daemon: one notification to 1, 10
// and 100 subscribers, each on its own connection, served by a thread of
// this process. Reported: time per delivery.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libubus.h>

#include "ubusd_fixture.h"

namespace {

// Measures how long one notification takes to reach n subscribers. The main thread notifies over
// the Notifier's connection, while a Subscribers object serves the receiving connections from a
// uloop thread. That thread adds each delivery to g_delivered, and an iteration ends only once the
// count has caught up with what was sent. g_stop carries the opposite signal, telling the thread
// to finish. Both globals and the uloop belong to the whole process, so one Subscribers must be
// gone before the next is built.
std::atomic<long> g_delivered{0};
std::atomic<bool> g_stop{false};

int onNotify(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
    g_delivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// n subscriber connections watching one object, served by one uloop thread.
class Subscribers {
  public:
    // Spins until run() has set state_, so ok() is meaningful at once and no notification goes out
    // before the last subscription is in place.
    Subscribers(const std::string &socket, uint32_t target, int n) {
        uloop_init();
        thread_ = std::thread([=] { run(socket, target, n); });
        while (state_ == 0)
            sched_yield();
    }
    // The thread sees g_stop at its next 10 ms tick. The flag is cleared only after the join, so
    // the next Subscribers starts with it down.
    ~Subscribers() {
        g_stop = true;
        thread_.join();
        g_stop = false;
    }
    bool ok() const { return state_ == 1; }

  private:
    // Setup stops at the first failure, but the loop still runs until g_stop, so the destructor
    // joins the same way in both cases.
    void run(const std::string &socket, uint32_t target, int n) {
        std::vector<ubus_context *> ctxs;
        std::vector<std::unique_ptr<ubus_subscriber>> subs;
        bool ok = true;
        for (int i = 0; i < n && ok; i++) {
            ubus_context *ctx = ubus_connect(socket.c_str());
            auto s = std::make_unique<ubus_subscriber>();
            s->cb = onNotify;
            ok = ctx && ubus_register_subscriber(ctx, s.get()) == 0 && ubus_subscribe(ctx, s.get(), target) == 0;
            if (ctx) {
                ubus_add_uloop(ctx);
                ctxs.push_back(ctx);
            }
            subs.push_back(std::move(s));
        }
        uloop_timeout poll{};
        // uloop_run sleeps while nothing arrives; this repeating timer is what makes it look at
        // g_stop.
        poll.cb = [](uloop_timeout *t) {
            if (g_stop)
                uloop_end();
            else
                uloop_timeout_set(t, 10);
        };
        uloop_timeout_set(&poll, 10);
        state_ = ok ? 1 : -1;
        while (!g_stop)
            uloop_run();
        // The timer lives in this stack frame and must leave the loop before run() returns. The
        // contexts are freed while subs still owns the subscribers registered with them.
        uloop_timeout_cancel(&poll);
        for (ubus_context *ctx : ctxs)
            ubus_free(ctx);
    }

    std::thread thread_;
    std::atomic<int> state_{0};
};

struct Notifier {
    vyn::test::UbusdFixture daemon;
    ubus_context *ctx = nullptr;
    ubus_object_type type{"bench-notify", 0, nullptr, 0};
    ubus_object obj{};

    bool start() {
        if (!daemon.ok() || !(ctx = ubus_connect(daemon.socket_path().c_str())))
            return false;
        obj.name = "bench.notify";
        obj.type = &type;
        // Publishing fills in obj.id, which the subscribers use as their target.
        return ubus_add_object(ctx, &obj) == 0;
    }
    ~Notifier() { ubus_free(ctx); }
};

Notifier *g_notifier;

// {"a": 1, "b": "x"} to every subscriber. Without replies the notifier
// waits until the subscribers' thread has seen every delivery; with replies
// ubus_notify itself waits for every answer (the library tracks up to 16).
void BM_NotifyFanOut(benchmark::State &state) {
    const int n = (int)state.range(0);
    const bool replies = state.range(1) != 0;
    Subscribers subs(g_notifier->daemon.socket_path(), g_notifier->obj.id, n);
    if (!subs.ok()) {
        state.SkipWithError("subscribers could not be set up");
        return;
    }
    // the ACTIVE notices are read by the first call and dropped here
    uint32_t id;
    ubus_lookup_id(g_notifier->ctx, "bench.notify", &id);
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "a", 1);
    blobmsg_add_string(&b, "b", "x");
    g_delivered = 0;
    long expect = 0;
    for (auto _ : state) {
        // The target is cumulative: with n = 10, the third iteration waits for 30 deliveries since
        // the reset.
        expect += n;
        int ret = ubus_notify(g_notifier->ctx, &g_notifier->obj, "bench", b.head, replies ? 5000 : -1);
        if (ret != 0) {
            state.SkipWithError("notify failed");
            break;
        }
        while (g_delivered.load(std::memory_order_relaxed) < expect)
            sched_yield();
    }
    // Inverted rate, so seconds per delivery: 1000 iterations to 10 subscribers in 0.5 s give 50
    // us.
    state.counters["per_delivery"] = benchmark::Counter(
        (double)state.iterations() * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed((int64_t)state.iterations() * n);
    state.SetLabel(replies ? "with replies" : "no replies");
    blob_buf_free(&b);
}
BENCHMARK(BM_NotifyFanOut)
    ->ArgsProduct({{1, 10, 100}, {0}})
    ->ArgsProduct({{1, 10, 16}, {1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Notifier notifier;
    if (!notifier.start()) {
        fprintf(stderr, "bench_notify: could not start the bus: %s\n", notifier.daemon.error().c_str());
        return 1;
    }
    g_notifier = &notifier;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
