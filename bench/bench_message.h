// The message every benchmark measures: value flavour, `objects` objects of
// kParams parameters, names ~24 bytes and values ~16, released with its list;
// and the main() of the benchmarks that measure it.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "codec/flavour.h"
#include "libvynhelper.h"
#include "test_support.h"

namespace vyn::bench {

constexpr int kParams = 10;

struct Message {
    MsgHeader msg;
    explicit Message(int objects) : msg(vyn::test::newMessage(4)) {
        vyn::test::fillValueMessage(msg, objects, kParams);
    }
    ~Message() { help_delMsg(&msg, 1); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
};

// The M(size) that every benchmark of the process which only reads it
// shares, built at its first use. They all walk the same records, laid out
// by the same allocations, so that one figure can be set against another:
// above all against the floor walk over them. (Records laid out by an
// allocator that has served and taken back other lists sit elsewhere, and a
// walk over them costs something else.)
template <class M>
M &shared(int size) {
    static std::map<int, std::unique_ptr<M>> built;
    std::unique_ptr<M> &m = built[size];
    if (m == nullptr)
        m = std::make_unique<M>(size);
    return *m;
}

inline MsgHeader &sharedMessage(int objects) { return shared<Message>(objects).msg; }

// The floor of a walk that writes what it makes: the library's prefetching
// walk over the records, each parameter's name and value read, and `each`
// bytes (at least 2) stored at out for each parameter in turn, each
// parameter's share of the work's output. At 10^4 objects the records and
// the output are both far larger than the caches: this is the memory such a
// walk must reach, and next to nothing else. visit(param) is called for
// each parameter too, for what else the work reads beside its records.
template <class Visit>
void walkWriting(const MsgHeader &msg, char *out, size_t each, Visit &&visit) {
    using F = vyn::ValueFlavour;
    vyn::forEachObject<F>(static_cast<ObjList *>(msg.ObjListHead), [&](ObjList *o) {
        vyn::forEachParam<F>(o, [&](ParamList *p) {
            out[0] = p->ParamName[0];
            out[1] = p->ParamValue[0];
            std::memset(out + 2, 0x5a, each - 2);
            out += each;
            visit(p);
        });
    });
}

// The fresh page faults of the process so far: pages the kernel mapped in
// on their first touch (minor faults), such as memory the allocator got
// from the system or had given back to it.
inline long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Counts the fresh page faults from its construction, just before the
// timed loop, to the end of the benchmark, and reports them per call as
// "faults_per_call": 0 when a call, in steady state, reuses memory the
// process already has.
class FaultsPerCall {
  public:
    explicit FaultsPerCall(benchmark::State &state) : state_(state), start_(minorFaults()) {}
    ~FaultsPerCall() {
        state_.counters["faults_per_call"] = benchmark::Counter(
            static_cast<double>(minorFaults() - start_), benchmark::Counter::kAvgIterations);
    }
    FaultsPerCall(const FaultsPerCall &) = delete;
    FaultsPerCall &operator=(const FaultsPerCall &) = delete;

  private:
    benchmark::State &state_;
    long start_;
};

// The environment variable that asks for the allocator tuned as a
// long-running process might tune it: freed memory kept instead of given
// back to the system (glibc's trim threshold raised) and large blocks taken
// from the heap (its mmap threshold raised). Without it, the headline.
constexpr const char *kTunedAllocatorEnv = "VYN_BENCH_TUNED_ALLOCATOR";

// main() of a benchmark program. The allocator keeps its defaults, as in a
// user's process: what a call costs includes the page faults of the memory
// it takes (counted by FaultsPerCall). With kTunedAllocatorEnv set to 1 the
// allocator is tuned instead, for figures without the page faults of the
// records a call allocates and its caller frees (the context of the results
// says "allocator: tuned"); `make bench` shows both.
inline int runBenchmarks(int argc, char **argv) {
    const char *tuned = std::getenv(kTunedAllocatorEnv);
    if (tuned != nullptr && std::strcmp(tuned, "1") == 0) {
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        benchmark::AddCustomContext("allocator", "tuned");
    } else {
        benchmark::AddCustomContext("allocator", "defaults");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace vyn::bench
