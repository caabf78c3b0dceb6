// The JSON text of a message for 1, 100 and 10^4 objects of 10 parameters:
// help_getJsonFormat beside libubox's blobmsg_format_json_indent on the
// blob of the same message, in the same run, with the cost per parameter
// and the rate of text written.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "../bench_message.h"
#include "codec/encoder.h"
#include "libhelper.h"
#include "libvynhelper.h"

namespace {

using vyn::bench::kParams;

void report(benchmark::State &state, int objects, size_t textLen) {
    const double params = static_cast<double>(objects) * kParams;
    state.counters["ns_per_param"] = benchmark::Counter(
        params * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(textLen));
    state.counters["text_bytes"] = static_cast<double>(textLen);
}

void BM_GetJsonFormat(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    MsgHeader &msg = vyn::bench::sharedMessage(objects);
    size_t len = 0;
    for (auto _ : state) {
        char *text = nullptr;
        if (help_getJsonFormat(&msg, &text) != 0) {
            state.SkipWithError("help_getJsonFormat failed");
            break;
        }
        benchmark::DoNotOptimize(text);
        len = std::strlen(text);
        std::free(text);
    }
    report(state, objects, len);
}

// libubox's indented JSON of the message's blob (encoded once, outside the
// loop): the same objects and parameters, in its own layout.
void BM_BlobmsgFormatJsonIndent(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    MsgHeader &msg = vyn::bench::sharedMessage(objects);
    blob_buf buf{};
    // One buffer, as help_objListToBlob writes it without a bus, minus the
    // notice it prints for every object past the part threshold.
    const bool encoded = vyn::codec::encodeMessage(&buf, msg, [](blob_buf *) {
        return vyn::codec::PartAction::Keep;
    }) == vyn::codec::Encoded::Complete;
    if (!encoded || buf.head == nullptr)
        state.SkipWithError("encoding failed");
    size_t len = 0;
    for (auto _ : state) {
        char *text = blobmsg_format_json_indent(buf.head, true, 0);
        if (text == nullptr) {
            state.SkipWithError("blobmsg_format_json_indent failed");
            break;
        }
        benchmark::DoNotOptimize(text);
        len = std::strlen(text);
        std::free(text);
    }
    report(state, objects, len);
    blob_buf_free(&buf);
}

BENCHMARK(BM_GetJsonFormat)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_BlobmsgFormatJsonIndent)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

int main(int argc, char **argv) { return vyn::bench::runBenchmarks(argc, argv); }
