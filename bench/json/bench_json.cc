// The JSON text of a message for 1, 100 and 10^4 objects of 10 parameters:
// help_getJsonFormat beside libubox's blobmsg_format_json_indent on the
// blob of the same message, in the same run, with the cost per parameter
// and the rate of text written, and the fresh page faults per call.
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

// The length of a text rendered once before timing, which it releases; a
// missing text fails the benchmark. The timed renderings are not read back:
// at 10^4 objects a strlen over the text would cost a tenth of the work.
size_t textLength(benchmark::State &state, char *text) {
    if (text == nullptr) {
        state.SkipWithError("the text could not be rendered");
        return 0;
    }
    const size_t len = std::strlen(text);
    std::free(text);
    return len;
}

// help_getJsonFormat's text, or nullptr when it failed.
char *render(MsgHeader &msg) {
    char *text = nullptr;
    return help_getJsonFormat(&msg, &text) == 0 ? text : nullptr;
}

void BM_GetJsonFormat(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    MsgHeader &msg = vyn::bench::sharedMessage(objects);
    const size_t len = textLength(state, render(msg));
    vyn::bench::FaultsPerCall faults(state);
    for (auto _ : state) {
        char *text = render(msg);
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    report(state, objects, len);
}

// The renderer's floor: a block of the text's size from help_calloc, and
// the walk over the records writing as many bytes into it.
void BM_WalkWritingText(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    MsgHeader &msg = vyn::bench::sharedMessage(objects);
    const size_t len = textLength(state, render(msg));
    const size_t each = len / (static_cast<size_t>(objects) * kParams);
    vyn::bench::FaultsPerCall faults(state);
    for (auto _ : state) {
        auto *text = static_cast<char *>(help_calloc(1, len + 1, __FILE__, __LINE__));
        if (text == nullptr) {
            state.SkipWithError("help_calloc failed");
            break;
        }
        vyn::bench::walkWriting(msg, text, each, [](const ParamList *) {});
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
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
    const size_t len = encoded ? textLength(state, blobmsg_format_json_indent(buf.head, true, 0)) : 0;
    vyn::bench::FaultsPerCall faults(state);
    for (auto _ : state) {
        char *text = blobmsg_format_json_indent(buf.head, true, 0);
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    report(state, objects, len);
    blob_buf_free(&buf);
}

BENCHMARK(BM_GetJsonFormat)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_WalkWritingText)->Arg(100)->Arg(10000);
BENCHMARK(BM_BlobmsgFormatJsonIndent)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

int main(int argc, char **argv) { return vyn::bench::runBenchmarks(argc, argv); }
