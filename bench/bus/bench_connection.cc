// One small message (1 object of 10 parameters) sent to a server object and
// answered, through the exported calls: help_sendMsgToServer, which connects
// and disconnects for every call, beside help_sendMsgToServerCtx over one
// connection kept for the whole run. The daemon is the fixture's, on a
// private socket the library reaches through help_setSocketPath.
#include <benchmark/benchmark.h>

#include "libhelper.h"
#include "libvynhelper.h"
#include "test_object_bus.h"
#include "test_support.h"

namespace {

constexpr char kObject[] = "bench.conn";

struct Bus {
    vyn::bench::TestObjectBus bus{kObject};
    bool ready = bus.ok() && help_setSocketPath(bus.daemon.socket_path().c_str()) == 0;
};

Bus &bus() {
    static Bus instance;
    return instance;
}

void countAnswer(ubus_request *req, int, blob_attr *) { ++*static_cast<int *>(req->priv); }

// ctx null: a connection per call.
void sendLoop(benchmark::State &state, ubus_context *ctx) {
    MsgHeader msg = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(msg, 1, 10);
    int answers = 0;
    for (auto _ : state) {
        const int32_t rc = ctx == nullptr
            ? help_sendMsgToServer(&msg, countAnswer, kObject, "echo", 5000, &answers)
            : help_sendMsgToServerCtx(ctx, &msg, countAnswer, kObject, "echo", 5000, &answers);
        if (rc != 0) {
            state.SkipWithError("send failed");
            break;
        }
    }
    help_delMsg(&msg, 1);
    if (answers != static_cast<int>(state.iterations()))
        state.SkipWithError("missing answers");
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SendConnectionPerCall(benchmark::State &state) {
    if (!bus().ready) {
        state.SkipWithError("bus or server not available");
        return;
    }
    sendLoop(state, nullptr);
}

void BM_SendReusedConnection(benchmark::State &state) {
    ubus_context *ctx = bus().ready ? help_ubusConnect() : nullptr;
    if (ctx == nullptr) {
        state.SkipWithError("bus or server not available");
        return;
    }
    sendLoop(state, ctx);
    help_ubusDisconnect(ctx);
}

}  // namespace

BENCHMARK(BM_SendConnectionPerCall)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendReusedConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
