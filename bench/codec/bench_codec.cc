// Encoding and decoding cost per parameter for 1, 100 and 10^4 objects of 10
// parameters, beside the same attributes written with plain blobmsg calls,
// measured in the same run so that the two can be compared.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "../bench_message.h"
#include "codec/encoder.h"
#include "libhelper.h"
#include "libvynhelper.h"
#include "reference_encoder.h"
#include "test_support.h"

namespace {

using vyn::bench::kParams;
using vyn::bench::Message;

// Sends standard output to /dev/null while it lives: the notice printed for
// each object of a large message without a request context would dominate.
class StdoutSilenced {
  public:
    StdoutSilenced() : saved_(dup(1)) {
        std::fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~StdoutSilenced() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

  private:
    int saved_;
};

void perParam(benchmark::State &state, int objects) {
    const double params = static_cast<double>(objects) * kParams;
    state.counters["ns_per_param"] = benchmark::Counter(
        params * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The encoder into one buffer, as help_objListToBlob without a request
// context writes it, minus the notice it prints for every object past the
// part threshold: the same bytes as the plain blobmsg calls below.
void BM_Encode(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    Message m(objects);
    blob_buf buf{};
    for (auto _ : state) {
        auto done = vyn::codec::encodeMessage(&buf, m.msg, [](blob_buf *) {
            return vyn::codec::PartAction::Keep;
        });
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(buf.head);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perParam(state, objects);
}

// The exported call, notices to /dev/null included.
void BM_EncodeExported(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    Message m(objects);
    blob_buf buf{};
    {
        StdoutSilenced quiet;
        for (auto _ : state) {
            help_objListToBlob(&buf, &m.msg, nullptr, nullptr);
            benchmark::DoNotOptimize(buf.head);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perParam(state, objects);
}

// The same attributes, in the same order, with plain blobmsg calls.
void BM_EncodeDirectBlobmsg(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    Message m(objects);
    blob_buf buf{};
    for (auto _ : state) {
        vyn::test::referenceEncode(&buf, m.msg);
        benchmark::DoNotOptimize(buf.head);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perParam(state, objects);
}

void BM_Decode(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    Message m(objects);
    blob_buf buf{};
    {
        StdoutSilenced quiet;
        help_objListToBlob(&buf, &m.msg, nullptr, nullptr);
    }
    for (auto _ : state) {
        MsgHeader out = vyn::test::newMessage(4);
        help_blobToObjList(buf.head, &out);
        benchmark::DoNotOptimize(out.ObjListHead);
        state.PauseTiming();
        help_delMsg(&out, 1);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perParam(state, objects);
}

BENCHMARK(BM_Encode)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_EncodeDirectBlobmsg)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_EncodeExported)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_Decode)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
