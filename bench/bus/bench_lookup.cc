// Lookups in the daemon's object tree with 100 to 10000 published objects:
// one exact path, and a prefix that matches ten of them. Both should cost
// about the same whatever the number of objects.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <libubus.h>

#include "ubusd_fixture.h"

namespace {

struct Tree {
    vyn::test::UbusdFixture daemon;
    ubus_context *owner = nullptr;
    ubus_context *ctx = nullptr;
    ubus_object_type type{"bench-lookup", 0, nullptr, 0};
    std::vector<std::unique_ptr<ubus_object>> objs;
    std::vector<std::string> names;

    bool start() {
        return daemon.ok() && (owner = ubus_connect(daemon.socket_path().c_str())) &&
               (ctx = ubus_connect(daemon.socket_path().c_str()));
    }
    // Publishes objects "obj.00000" ... up to n in all.
    bool grow(size_t n) {
        names.reserve(n);
        while (objs.size() < n) {
            char name[32];
            std::snprintf(name, sizeof name, "obj.%05zu", objs.size());
            names.emplace_back(name);
            auto o = std::make_unique<ubus_object>();
            o->name = names.back().c_str();
            o->type = &type;
            if (ubus_add_object(owner, o.get()) != 0)
                return false;
            objs.push_back(std::move(o));
        }
        return true;
    }
    ~Tree() {
        ubus_free(ctx);
        ubus_free(owner);
    }
};

Tree *g_tree;

int count;
void countObject(ubus_context *, ubus_object_data *, void *) { count++; }

void BM_Lookup(benchmark::State &state) {
    const size_t n = (size_t)state.range(0);
    const bool prefix = state.range(1) != 0;
    if (!g_tree->grow(n)) {
        state.SkipWithError("could not publish the objects");
        return;
    }
    // the middle of the tree: "obj.0xxx" with ten matches for the prefix
    char path[32];
    std::snprintf(path, sizeof path, prefix ? "obj.%04zu*" : "obj.%05zu", prefix ? n / 20 : n / 2);
    count = 0;
    for (auto _ : state) {
        if (ubus_lookup(g_tree->ctx, path, countObject, nullptr) != 0) {
            state.SkipWithError("lookup failed");
            break;
        }
    }
    if (count != (int)state.iterations() * (prefix ? 10 : 1))
        state.SkipWithError("unexpected number of objects listed");
    state.SetLabel(prefix ? "prefix, 10 listed" : "exact path");
}
// Objects are only added: run the sizes in increasing order.
BENCHMARK(BM_Lookup)->ArgsProduct({{100, 1000, 10000}, {0, 1}})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Tree tree;
    if (!tree.start()) {
        fprintf(stderr, "bench_lookup: could not start the bus: %s\n", tree.daemon.error().c_str());
        return 1;
    }
    g_tree = &tree;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
