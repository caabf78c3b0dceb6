// Messages per second over one connection: the synchronous send beside
// asynchronous sends with 1 and with 16 of them in flight at once on the
// same context and loop. One message is 1 object of 10 parameters, echoed
// back by a server object in another process; the daemon is the
// fixture's, on a private socket.
#include <benchmark/benchmark.h>

#include "libhelper.h"
#include "libvynhelper.h"
#include "test_object_bus.h"
#include "test_support.h"

namespace {

constexpr char kObject[] = "bench.async";
constexpr int kBatch = 256;  // messages per benchmark iteration

struct Bus {
    vyn::bench::TestObjectBus bus{kObject};
    ubus_context *ctx = nullptr;

    Bus() {
        if (!bus.ok())
            return;
        uloop_init();
        ctx = ubus_connect(bus.daemon.socket_path().c_str());
        if (ctx != nullptr)
            ubus_add_uloop(ctx);
    }
};

Bus &bus() {
    static Bus instance;
    return instance;
}

struct Run {
    MsgHeader msg = vyn::test::newMessage(4);
    int started = 0;
    int completed = 0;
    int answers = 0;
    int failed = 0;
    Run() { vyn::test::fillValueMessage(msg, 1, 10); }
    ~Run() { help_delMsg(&msg, 1); }
};

void countAnswer(ubus_request *req, int, blob_attr *) { ++static_cast<Run *>(req->priv)->answers; }

void startOne(Run &r);

void onDone(VynAsyncSend *, int32_t status, void *priv) {
    Run &r = *static_cast<Run *>(priv);
    ++r.completed;
    r.failed += status != 0;
    if (r.started < kBatch)
        startOne(r);
    else if (r.completed == kBatch)
        uloop_end();
}

void startOne(Run &r) {
    ++r.started;
    if (help_sendMsgToServerAsync(bus().ctx, &r.msg, countAnswer, kObject, "echo", 5000, onDone, &r,
                                  nullptr) != 0) {
        ++r.completed;
        ++r.failed;
    }
}

void finish(benchmark::State &state, const Run &r, long answers) {
    if (r.failed != 0 || answers != static_cast<long>(state.iterations()) * kBatch)
        state.SkipWithError("a send failed or an answer is missing");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                                                  benchmark::Counter::kIsRate);
}

void BM_SendSynchronous(benchmark::State &state) {
    if (bus().ctx == nullptr) {
        state.SkipWithError("bus or server not available");
        return;
    }
    Run r;
    long answers = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            r.failed += help_sendMsgToServerCtx(bus().ctx, &r.msg, countAnswer, kObject, "echo", 5000, &r) != 0;
    }
    answers = r.answers;
    finish(state, r, answers);
}

// state.range(0) sends in flight at once.
void BM_SendAsynchronous(benchmark::State &state) {
    if (bus().ctx == nullptr) {
        state.SkipWithError("bus or server not available");
        return;
    }
    long answers = 0;
    int failed = 0;
    for (auto _ : state) {
        Run r;
        for (int i = 0; i < state.range(0); ++i)
            startOne(r);
        uloop_run();
        answers += r.answers;
        failed += r.failed + (r.completed != kBatch);
    }
    Run total;
    total.failed = failed;
    finish(state, total, answers);
}

}  // namespace

BENCHMARK(BM_SendSynchronous)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendAsynchronous)->Arg(1)->Arg(16)->ArgName("in_flight")->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
