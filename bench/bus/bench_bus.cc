// Invoke round trips through the bundled daemon on a private socket, each
// beside the same frames moved by a plain relay (relay_floor.h) in the same
// run: small calls, 1 MB as 20000-byte requests, and 1 MB as one request.
// Every process of the run is pinned to one CPU (--cpu=N, default the CPU
// the benchmark starts on; --cpu=-1 leaves scheduling alone), and the run
// ends with a table of medians and their ratios to the floor.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libubus.h>

#include "bus_server.h"
#include "relay_floor.h"
#include "test_util.h"
#include "ubusd_fixture.h"

namespace {

// The protocol's largest body; the daemon adds the caller's user and group
// names when it forwards a call, so the single large call leaves room.
constexpr size_t kMaxBody = vyn::test::kUbusMaxMsgLen;
constexpr size_t kOneInvokeString = kMaxBody - 4096;
constexpr size_t kTotal = 1 << 20, kPart = 20000;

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
vyn::bench::RelayFloor *g_floor;

// Median wall time of one iteration of each benchmark row, in ns.
std::map<std::string, double> g_median;

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

struct Timings {
    std::vector<int64_t> ns;
    void record(benchmark::State &state, const std::string &row) {
        if (ns.empty())
            return;
        std::sort(ns.begin(), ns.end());
        double median = (double)ns[ns.size() / 2];
        state.counters["p50_us"] = median / 1000.0;
        g_median[row] = median;
    }
};

struct Payload {
    blob_buf b{};
    explicit Payload(size_t string_len) {
        blob_buf_init(&b, 0);
        if (string_len) {
            std::string s(string_len, 'p');
            blobmsg_add_string(&b, "d", s.c_str());
        } else {
            blobmsg_add_u32(&b, "a", 1);
            blobmsg_add_string(&b, "b", "x");
        }
    }
    ~Payload() { blob_buf_free(&b); }
    blob_attr *head() const { return b.head; }
};

void countReply(ubus_request *req, int, blob_attr *) { ++*static_cast<int *>(req->priv); }

// `calls` invokes of `payload` per iteration, through the bus or the floor.
void runCalls(benchmark::State &state, const char *row, bool floor, const Payload &payload, size_t calls,
              bool echo) {
    const char *method = echo ? "echo" : "size";
    Timings t;
    int replies = 0;
    for (auto _ : state) {
        int64_t t0 = nowNs();
        for (size_t i = 0; i < calls; i++) {
            bool ok;
            if (floor) {
                ok = g_floor->call(g_bus->id, method, blob_data(payload.head()), blob_len(payload.head()), echo);
                replies += ok;
            } else {
                ok = ubus_invoke(g_bus->ctx, g_bus->id, method, payload.head(), countReply, &replies, 5000) == 0;
            }
            if (!ok) {
                state.SkipWithError("call failed");
                return;
            }
        }
        t.ns.push_back(nowNs() - t0);
    }
    if (replies != (int)(state.iterations() * calls))
        state.SkipWithError("missing replies");
    t.record(state, row);
    state.counters["calls/s"] =
        benchmark::Counter((double)(state.iterations() * calls), benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)(state.iterations() * calls * blob_len(payload.head())));
    state.SetLabel(echo ? "echo" : "size reply");
}

// {"a": 1, "b": "x"} to "echo", one reply back.
void BM_SmallRoundTrip(benchmark::State &state, bool floor) {
    Payload p(0);
    runCalls(state, floor ? "small round trip/floor" : "small round trip/bus", floor, p, 1, true);
}
BENCHMARK_CAPTURE(BM_SmallRoundTrip, bus, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallRoundTrip, floor, true)->UseRealTime();

// 1 MB per iteration as requests of 20000 payload bytes each; the server
// answers each with the size it got (arg 0) or echoes it back (arg 1).
void BM_1MBIn20000ByteParts(benchmark::State &state, bool floor) {
    const bool echo = state.range(0) != 0;
    Payload p(kPart - 16);  // string attr "d": 4 + 4 + len + 1, padded
    std::string row = std::string("1 MB in 20000-byte invokes, ") + (echo ? "echo" : "size") + (floor ? "/floor" : "/bus");
    runCalls(state, row.c_str(), floor, p, (kTotal + kPart - 1) / kPart, echo);
}
BENCHMARK_CAPTURE(BM_1MBIn20000ByteParts, bus, false)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_1MBIn20000ByteParts, floor, true)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_1MBIn20000ByteParts, bus, false)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_1MBIn20000ByteParts, floor, true)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One request of nearly 1 MB (the most the daemon forwards, less a margin),
// answered with its size (arg 0) or echoed (arg 1).
void BM_1MBOneInvoke(benchmark::State &state, bool floor) {
    const bool echo = state.range(0) != 0;
    Payload p(kOneInvokeString);
    std::string row = std::string("1 MB as one invoke, ") + (echo ? "echo" : "size") + (floor ? "/floor" : "/bus");
    runCalls(state, row.c_str(), floor, p, 1, echo);
}
BENCHMARK_CAPTURE(BM_1MBOneInvoke, bus, false)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_1MBOneInvoke, floor, true)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_1MBOneInvoke, bus, false)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_1MBOneInvoke, floor, true)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void printRatios() {
    std::printf("\n%-40s %12s %12s %8s\n", "median per iteration", "bus (us)", "floor (us)", "ratio");
    for (const auto &[row, ns] : g_median) {
        const std::string suffix = "/bus";
        if (row.size() < suffix.size() || row.compare(row.size() - suffix.size(), suffix.size(), suffix))
            continue;
        std::string base = row.substr(0, row.size() - suffix.size());
        auto f = g_median.find(base + "/floor");
        if (f == g_median.end())
            continue;
        std::printf("%-40s %12.1f %12.1f %8.2f\n", base.c_str(), ns / 1000.0, f->second / 1000.0, ns / f->second);
    }
}

// Takes --cpu=N out of argv before the benchmark library sees it.
int pickCpu(int *argc, char **argv) {
    int cpu = sched_getcpu();
    int out = 1;
    for (int i = 1; i < *argc; i++) {
        if (!strncmp(argv[i], "--cpu=", 6))
            cpu = atoi(argv[i] + 6);
        else
            argv[out++] = argv[i];
    }
    *argc = out;
    return cpu;
}

}  // namespace

int main(int argc, char **argv) {
    int cpu = pickCpu(&argc, argv);
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof(set), &set) < 0)
            std::fprintf(stderr, "bench_bus: could not pin to CPU %d\n", cpu);
        else
            std::printf("bench_bus: every process pinned to CPU %d\n", cpu);
    }
    benchmark::Initialize(&argc, argv);
    Bus bus;
    if (!bus.start()) {
        std::fprintf(stderr, "bench_bus: could not start the bus: %s\n", bus.daemon.error().c_str());
        return 1;
    }
    vyn::bench::RelayFloor floor;
    if (!floor.start()) {
        std::fprintf(stderr, "bench_bus: could not start the relay floor\n");
        return 1;
    }
    g_bus = &bus;
    g_floor = &floor;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    return 0;
}
