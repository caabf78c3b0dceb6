// Polling encode and decode cost per item for 10^3 and 10^5 items (objects
// of 10 parameters) with as many timers: the item index walks the timer list
// alongside the items, so ns per item stays flat as the message grows.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "libhelper.h"
#include "libvynhelper.h"
#include "polld/polld_encoder.h"
#include "polld/timer_list.h"
#include "../bench_message.h"
#include "reference_encoder.h"
#include "test_support.h"

namespace {

constexpr int kParams = 10;

struct PolldMessage {
    MsgHeader msg;
    TimeInfo *timers;
    explicit PolldMessage(int items) : msg(vyn::test::newMessage(4)), timers(help_createTimerList()) {
        vyn::test::fillValueMessage(msg, items / kParams, kParams);
        for (int i = 0; i < items; ++i) {
            TimeInfo desc{};
            desc.unRequest_type = static_cast<uint32_t>(i % 3);
            desc.unOccurrence = static_cast<uint32_t>(i);
            desc.unTimeOut = 1000u + static_cast<uint32_t>(i);
            help_addTimerList(timers, &desc);
        }
    }
    ~PolldMessage() {
        help_delMsg(&msg, 1);
        help_delTimerList(&timers);
    }
};

// The message of that size, shared by every benchmark of the process
// (vyn::bench::shared), so that the encoders and their floor walk the same
// records.
PolldMessage &sharedPolldMessage(int items) { return vyn::bench::shared<PolldMessage>(items); }

void perItem(benchmark::State &state, int items) {
    state.counters["ns_per_item"] = benchmark::Counter(
        static_cast<double>(items) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The polling encoder into one buffer, without the overload notice printed
// for each object past the part threshold.
void BM_PolldEncode(benchmark::State &state) {
    const int items = static_cast<int>(state.range(0));
    PolldMessage &m = sharedPolldMessage(items);
    blob_buf buf{};
    for (auto _ : state) {
        auto done = vyn::polld::encodePolld(&buf, m.msg, *m.timers, [](blob_buf *) {
            return vyn::codec::PartAction::Keep;
        });
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(buf.head);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perItem(state, items);
}

// The polling encoder's floor: the walk over the records and, beside it,
// the timers, writing as many bytes as the blob in the same reused buffer.
void BM_PolldWalkWritingBlob(benchmark::State &state) {
    const int items = static_cast<int>(state.range(0));
    PolldMessage &m = sharedPolldMessage(items);
    blob_buf buf{};
    if (vyn::polld::encodePolld(&buf, m.msg, *m.timers, [](blob_buf *) {
            return vyn::codec::PartAction::Keep;
        }) != vyn::codec::Encoded::Complete)
        state.SkipWithError("encoding failed");
    const size_t len = blob_raw_len(buf.head);  // the walk writes over the blob
    const size_t each = len / static_cast<size_t>(items);
    for (auto _ : state) {
        vyn::polld::TimerCursor timers(*m.timers);
        uint32_t sum = 0;
        vyn::bench::walkWriting(m.msg, reinterpret_cast<char *>(buf.head), each, [&](const ParamList *) {
            if (const TimeInfo *t = timers.next())
                sum += t->unTimeOut;
        });
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
    blob_buf_free(&buf);
    perItem(state, items);
}

// The same polling message written with plain blobmsg calls, field by field,
// the timer of each parameter after it; the bytes are checked against the
// library's once before timing.
void referencePolld(blob_buf *buf, const MsgHeader &msg, const TimeInfo &timers) {
    vyn::test::referenceHeader(buf, msg);
    const list_head *timer = timers.xLink.next;
    ObjList *o;
    ParamList *p;
    list_for_each_entry(o, &static_cast<ObjList *>(msg.ObjListHead)->ObjLink, ObjLink) {
        void *c = blobmsg_open_table(buf, o->ObjName);
        blobmsg_add_u16(buf, "sid", o->Sid);
        blobmsg_add_u16(buf, "oid", o->Oid);
        blobmsg_add_u32(buf, "oo", o->ObjOper);
        blobmsg_add_u32(buf, "of", o->ObjFlag);
        list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
            blobmsg_add_string(buf, "pn", p->ParamName);
            blobmsg_add_u16(buf, "pi", static_cast<uint16_t>(p->ParamId));
            blobmsg_add_string(buf, "pv", p->ParamValue);
            blobmsg_add_u32(buf, "pf", p->ParamFlag);
            if (timer != &timers.xLink) {
                const TimeInfo *t = vyn::polld::timerOf(timer);
                blobmsg_add_u32(buf, "rt", t->unRequest_type);
                blobmsg_add_u32(buf, "oc", t->unOccurrence);
                blobmsg_add_u32(buf, "to", t->unTimeOut);
                timer = timer->next;
            }
        }
        blobmsg_close_table(buf, c);
    }
}

void BM_PolldEncodeDirectBlobmsg(benchmark::State &state) {
    const int items = static_cast<int>(state.range(0));
    PolldMessage &m = sharedPolldMessage(items);
    blob_buf lib{};
    auto done = vyn::polld::encodePolld(&lib, m.msg, *m.timers, [](blob_buf *) {
        return vyn::codec::PartAction::Keep;
    });
    blob_buf buf{};
    referencePolld(&buf, m.msg, *m.timers);
    if (done != vyn::codec::Encoded::Complete || vyn::test::rootBytes(buf) != vyn::test::rootBytes(lib))
        state.SkipWithError("the plain blobmsg calls wrote other bytes than the library");
    blob_buf_free(&lib);
    for (auto _ : state) {
        referencePolld(&buf, m.msg, *m.timers);
        benchmark::DoNotOptimize(buf.head);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perItem(state, items);
}

// The exported encoder, its notices sent to /dev/null.
void BM_PolldEncodeExported(benchmark::State &state) {
    const int items = static_cast<int>(state.range(0));
    PolldMessage &m = sharedPolldMessage(items);
    blob_buf buf{};
    std::fflush(stderr);
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    for (auto _ : state) {
        help_objListToBlobPolld(&buf, &m.msg, nullptr, nullptr, m.timers);
        benchmark::DoNotOptimize(buf.head);
    }
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perItem(state, items);
}

// Decoding into a fresh message and timer list; the records' release is not
// timed.
void BM_PolldDecode(benchmark::State &state) {
    const int items = static_cast<int>(state.range(0));
    PolldMessage &m = sharedPolldMessage(items);
    blob_buf buf{};
    auto done = vyn::polld::encodePolld(&buf, m.msg, *m.timers, [](blob_buf *) {
        return vyn::codec::PartAction::Keep;
    });
    benchmark::DoNotOptimize(done);
    for (auto _ : state) {
        MsgHeader out = vyn::test::newMessage(4);
        TimeInfo *timers = help_createTimerList();
        help_blobToObjListPolld(buf.head, &out, timers);
        benchmark::DoNotOptimize(out.ObjListHead);
        state.PauseTiming();
        help_delMsg(&out, 1);
        help_delTimerList(&timers);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perItem(state, items);
}

BENCHMARK(BM_PolldEncode)->Arg(1000)->Arg(100000);
BENCHMARK(BM_PolldWalkWritingBlob)->Arg(1000)->Arg(100000);
BENCHMARK(BM_PolldEncodeDirectBlobmsg)->Arg(1000)->Arg(100000);
BENCHMARK(BM_PolldEncodeExported)->Arg(1000)->Arg(100000);
BENCHMARK(BM_PolldDecode)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
