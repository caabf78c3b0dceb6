// Fire-and-forget calls (ubus_invoke_async, then ubus_abort_request) from one
// bundled libubus client, as fast as it can send them, through the bundled
// daemon to a libubus server in its own process that answers each: the
// calls per second a pipelining caller gets, and how much the daemon grows
// meanwhile (its queues are bounded, whatever the caller does).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <libubus.h>

#include "bus_server.h"
#include "test_util.h"
#include "ubusd_fixture.h"

namespace {

void BM_FireAndForgetCalls(benchmark::State &state) {
    vyn::test::UbusdFixture daemon;
    if (!daemon.ok()) {
        state.SkipWithError("no daemon");
        return;
    }
    vyn::test::BusServerProcess server(daemon.socket_path(),
                                       [](ubus_context *c) { return vyn::test::addTestObject(c, "pipe"); });
    ubus_context *ctx = ubus_connect(daemon.socket_path().c_str());
    uint32_t id = 0;
    if (!server.ok() || !ctx || ubus_lookup_id(ctx, "pipe", &id) != 0) {
        ubus_free(ctx);
        state.SkipWithError("no server");
        return;
    }
    const long before = vyn::test::residentKiB(daemon.pid());
    long peak = before;
    constexpr int kBatch = 10000;
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            ubus_request req;
            if (ubus_invoke_async(ctx, id, "echo", nullptr, &req) != 0) {
                state.SkipWithError("send failed");
                break;
            }
            ubus_abort_request(ctx, &req);
        }
        sent += kBatch;
        peak = std::max(peak, vyn::test::residentKiB(daemon.pid()));
    }
    state.counters["calls/s"] = benchmark::Counter((double)sent, benchmark::Counter::kIsRate);
    state.counters["calls"] = (double)sent;
    state.counters["daemon_growth_KiB"] = (double)(peak - before);
    ubus_free(ctx);
}
// 10 s of sending, as a pipelining client would
BENCHMARK(BM_FireAndForgetCalls)->UseRealTime()->MinTime(10.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
