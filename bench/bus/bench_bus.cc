// Invoke round trips through the bundled daemon on a private socket: small
// calls, and a 1 MB payload sent as 20000-byte requests.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <libubus.h>

#include "bus_server.h"
#include "ubusd_fixture.h"

namespace {

struct Bus {
    vyn::test::UbusdFixture daemon;
    std::unique_ptr<vyn::test::BusServerProcess> server;
    ubus_context *ctx = nullptr;
    uint32_t id = 0;

    bool start() {
        if (!daemon.ok())
            return false;
        server = std::make_unique<vyn::test::BusServerProcess>(
            daemon.socket_path(), [](ubus_context *c) { return vyn::test::addTestObject(c, "bench"); });
        ctx = ubus_connect(daemon.socket_path().c_str());
        return server->ok() && ctx && ubus_lookup_id(ctx, "bench", &id) == 0;
    }
    ~Bus() { ubus_free(ctx); }
};

Bus *g_bus;

void countReply(ubus_request *req, int, blob_attr *) { ++*static_cast<int *>(req->priv); }

// {"a": 1, "b": "x"} to "echo", one reply back.
void BM_InvokeSmall(benchmark::State &state) {
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "a", 1);
    blobmsg_add_string(&b, "b", "x");
    int replies = 0;
    for (auto _ : state) {
        if (ubus_invoke(g_bus->ctx, g_bus->id, "echo", b.head, countReply, &replies, 5000) != 0) {
            state.SkipWithError("invoke failed");
            break;
        }
    }
    if (replies != (int)state.iterations())
        state.SkipWithError("missing replies");
    state.counters["calls/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)blob_len(b.head));
    blob_buf_free(&b);
}
BENCHMARK(BM_InvokeSmall)->UseRealTime();

// 1 MB per iteration as requests of 20000 payload bytes each; the server
// answers each with the size it got (arg 0) or echoes it back (arg 1).
void BM_Invoke1MBIn20000ByteParts(benchmark::State &state) {
    const size_t kTotal = 1 << 20, kPart = 20000;
    const bool echo = state.range(0) != 0;
    const size_t parts = (kTotal + kPart - 1) / kPart;
    std::string chunk(kPart - 16, 'p');  // string attr "d": 4 + 4 + len + 1, padded
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "d", chunk.c_str());
    int replies = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < parts; i++) {
            if (ubus_invoke(g_bus->ctx, g_bus->id, echo ? "echo" : "size", b.head, countReply, &replies,
                            5000) != 0) {
                state.SkipWithError("invoke failed");
                break;
            }
        }
    }
    state.counters["calls/s"] =
        benchmark::Counter((double)(state.iterations() * parts), benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)(state.iterations() * parts * blob_len(b.head)));
    state.SetLabel(echo ? "echo" : "size reply");
    blob_buf_free(&b);
}
BENCHMARK(BM_Invoke1MBIn20000ByteParts)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Bus bus;
    if (!bus.start()) {
        fprintf(stderr, "bench_bus: could not start the bus: %s\n", bus.daemon.error().c_str());
        return 1;
    }
    g_bus = &bus;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
