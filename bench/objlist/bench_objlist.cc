// Appending parameters to an object: the cost per append must stay flat from
// 10^2 to 10^6 parameters (tail insertion is O(1)).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "libhelper.h"
#include "libvynhelper.h"

namespace {

void BM_AppendParams(benchmark::State &state) {
    const int64_t n = state.range(0);
    // Each iteration fills a new object from empty to n parameters, so an append that walked the
    // list would show as a cost growing with n.
    for (auto _ : state) {
        state.PauseTiming();
        ObjList *head = HELP_CREATE_OBJ();
        ObjList *obj = help_addObjList(head, "Device.Bench.", 1, 1, 0, 0);
        state.ResumeTiming();
        // The id is cut to 16 bits, so it wraps after 32767 and repeats in the longer runs.
        for (int64_t i = 0; i < n; ++i)
            help_addParamList(obj, "ParameterName", static_cast<int16_t>(i), "value", 0);
        state.PauseTiming();
        // This header exists only to hand the list to help_delMsg, which releases it untimed.
        MsgHeader msg{};
        msg.SubOper = 4;
        msg.ObjListHead = head;
        help_delMsg(&msg, 1);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_append"] = benchmark::Counter(
        static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs 100, 1000, 10^4, 10^5 and 10^6 appends.
BENCHMARK(BM_AppendParams)->RangeMultiplier(10)->Range(100, 1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
