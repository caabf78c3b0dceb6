// A send round trip through the bundled bus daemon: the message goes to
// `vynmsg serve` in request parts, which answers with the whole message again
// in reply parts; reported per parameter for 1, 100 and 10^4 objects of 10.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>

#include "bus/transport.h"
#include "libhelper.h"
#include "libvynhelper.h"
#include "test_support.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"

namespace {

constexpr int kParams = 10;
constexpr char kObject[] = "bench.echo";

struct Bus {
    vyn::test::UbusdFixture daemon;
    std::unique_ptr<vyn::test::ToolProcess> server;
    bool ready = false;

    Bus() {
        if (!daemon.ok())
            return;
        server = std::make_unique<vyn::test::ToolProcess>(
            std::vector<std::string>{"serve", kObject, "-s", daemon.socket_path()});
        ubus_context *ctx = ubus_connect(daemon.socket_path().c_str());
        for (int i = 0; ctx != nullptr && i < 500 && !ready; ++i) {
            uint32_t id;
            ready = ubus_lookup_id(ctx, kObject, &id) == 0;
            if (!ready)
                usleep(10000);
        }
        if (ctx != nullptr)
            ubus_free(ctx);
    }
};

void countAnswer(ubus_request *req, int, blob_attr *) { ++*static_cast<int *>(req->priv); }

void BM_SendRoundTrip(benchmark::State &state) {
    static Bus bus;
    if (!bus.ready) {
        state.SkipWithError("bus or echo server not available");
        return;
    }
    const int objects = static_cast<int>(state.range(0));
    MsgHeader msg = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(msg, objects, kParams);
    int answers = 0;
    for (auto _ : state) {
        int32_t rc = vyn::bus::sendMsgToServer(bus.daemon.socket_path().c_str(), msg, countAnswer,
                                               kObject, "echo", 30000, &answers);
        if (rc != 0) {
            state.SkipWithError("send failed");
            break;
        }
    }
    help_delMsg(&msg, 1);
    state.counters["answer_parts"] =
        benchmark::Counter(answers, benchmark::Counter::kAvgIterations);
    state.counters["ns_per_param"] = benchmark::Counter(
        static_cast<double>(objects) * kParams * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SendRoundTrip)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
