// A send round trip through the bundled bus daemon: the message goes to
// `vynmsg serve` in request parts, which answers with the whole message again
// in reply parts; reported per parameter for 1, 100 and 10^4 objects of 10.
// Beside it, the daemon's throughput for the same parts without any codec
// work: the parts are encoded once, then invoked on an object that answers
// each with its size only.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <vector>

#include "bus/transport.h"
#include "bus_server.h"
#include "codec/encoder.h"
#include "libhelper.h"
#include "libvynhelper.h"
#include "test_support.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"

namespace {

// Both benchmarks share one lazily started bus with two objects: a tool process that echoes and a
// sink process that reports sizes. Each builds its message before the timed loop, counts reply
// parts through countAnswer and reports through perParam. BM_SendRoundTrip encodes inside the
// loop, while BM_DaemonThroughput has encodeParts do it beforehand and times only the invokes.
constexpr int kParams = 10;
constexpr char kObject[] = "bench.echo";
constexpr char kSink[] = "bench.sink";

struct Bus {
    // Declared first so it is destroyed last: both processes connect to this daemon's socket.
    vyn::test::UbusdFixture daemon;
    std::unique_ptr<vyn::test::ToolProcess> server;
    std::unique_ptr<vyn::test::BusServerProcess> sink;
    bool ready = false;

    Bus() {
        if (!daemon.ok())
            return;
        server = std::make_unique<vyn::test::ToolProcess>(
            // 10^4 objects of 10 parameters are some 130 MiB of records
            std::vector<std::string>{"serve", kObject, "-s", daemon.socket_path(), "--max-held", "512"});
        sink = std::make_unique<vyn::test::BusServerProcess>(
            daemon.socket_path(), [](ubus_context *c) { return vyn::test::addTestObject(c, kSink); });
        if (!sink->ok())
            return;
        ubus_context *ctx = ubus_connect(daemon.socket_path().c_str());
        // The tool registers its object some time after it starts, so the lookup is retried up to
        // 500 times, 10 ms apart, about 5 s in all. With a null context the loop is skipped and
        // ready stays false.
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

Bus &bus() {
    // Built on the first call and kept until exit; a failed start is not retried, so later
    // benchmarks are skipped too.
    static Bus instance;
    return instance;
}

// Runs once per reply part; priv must point to an int, the counter both callers pass.
void countAnswer(ubus_request *req, int, blob_attr *) { ++*static_cast<int *>(req->priv); }

void perParam(benchmark::State &state, int objects) {
    // Rate plus invert gives seconds per parameter: 100 objects over 50 iterations are 50,000
    // parameters, and 0.005 s for them reads 100 ns.
    state.counters["ns_per_param"] = benchmark::Counter(
        static_cast<double>(objects) * kParams * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SendRoundTrip(benchmark::State &state) {
    // The local name hides the function, hence the leading colons.
    Bus &bus = ::bus();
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
    perParam(state, objects);
}

// The parts of the message as the sender cuts them, each kept as a copy.
std::vector<blob_attr *> encodeParts(const MsgHeader &msg) {
    std::vector<blob_attr *> parts;
    blob_buf buf{};
    auto keep = [&parts](blob_buf *part) {
        parts.push_back(blob_memdup(part->head));
        return vyn::codec::PartAction::Sent;
    };
    // The callback sees only the parts cut along the way; on Complete the last one is still in the
    // buffer and is added here. The copies outlive the buffer, which is freed below.
    if (vyn::codec::encodeMessage(&buf, msg, keep) == vyn::codec::Encoded::Complete)
        keep(&buf);
    blob_buf_free(&buf);
    return parts;
}

void BM_DaemonThroughput(benchmark::State &state) {
    Bus &bus = ::bus();
    ubus_context *ctx = bus.ready ? ubus_connect(bus.daemon.socket_path().c_str()) : nullptr;
    uint32_t id = 0;
    if (ctx == nullptr || ubus_lookup_id(ctx, kSink, &id) != 0) {
        state.SkipWithError("bus or sink object not available");
        if (ctx != nullptr)
            ubus_free(ctx);
        return;
    }
    const int objects = static_cast<int>(state.range(0));
    MsgHeader msg = vyn::test::newMessage(4);
    vyn::test::fillValueMessage(msg, objects, kParams);
    std::vector<blob_attr *> parts = encodeParts(msg);
    help_delMsg(&msg, 1);
    int64_t bytes = 0;
    for (blob_attr *part : parts)
        bytes += blob_raw_len(part);
    int answers = 0;
    for (auto _ : state) {
        for (blob_attr *part : parts) {
            if (ubus_invoke(ctx, id, "size", part, countAnswer, &answers, 30000) != 0) {
                state.SkipWithError("invoke failed");
                break;
            }
        }
    }
    for (blob_attr *part : parts)
        std::free(part);
    ubus_free(ctx);
    state.counters["parts"] = static_cast<double>(parts.size());
    // Request bytes only; the size replies are not counted.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    perParam(state, objects);
}

// Much of the work happens in other processes, which this process's CPU time would miss, so rates
// use wall time.
BENCHMARK(BM_DaemonThroughput)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SendRoundTrip)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
