// Encoding and decoding cost per parameter for 1, 100 and 10^4 objects of 10
// parameters, beside the same attributes written with plain blobmsg calls,
// measured in the same run so that the two can be compared.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "codec/encoder.h"
#include "libhelper.h"
#include "libvynhelper.h"

namespace {

constexpr int kParams = 10;

struct Message {
    MsgHeader msg{};
    explicit Message(int objects) {
        msg.MainOper = 1;
        msg.SubOper = 4;
        msg.Owner = 4;
        msg.ObjListHead = HELP_CREATE_OBJ();
        char name[64], value[64];
        for (int o = 0; o < objects; ++o) {
            std::snprintf(name, sizeof(name), "Device.Sample.Object.%d.", o);
            ObjList *obj = help_addObjList(static_cast<ObjList *>(msg.ObjListHead), name, 1, 2, 3, 0);
            for (int p = 0; p < kParams; ++p) {
                std::snprintf(name, sizeof(name), "ParameterName%011d", p);  // 24 bytes
                std::snprintf(value, sizeof(value), "value-%010d", p);       // 16 bytes
                help_addParamList(obj, name, static_cast<int16_t>(p), value, 0);
            }
        }
    }
    ~Message() { help_delMsg(&msg, 1); }
};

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
        bool done = vyn::codec::encodeMessage(&buf, m.msg, [](blob_buf *) {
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
    auto *head = static_cast<ObjList *>(m.msg.ObjListHead);
    for (auto _ : state) {
        blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
        blobmsg_add_u32(&buf, "objflag", m.msg.SubOper);
        void *c = blobmsg_open_table(&buf, "Mgh");
        blobmsg_add_u32(&buf, "mo", m.msg.MainOper);
        blobmsg_add_u32(&buf, "so", m.msg.SubOper);
        blobmsg_add_u32(&buf, "ow", m.msg.Owner);
        blobmsg_add_u32(&buf, "rf", static_cast<uint32_t>(m.msg.ReservdFlag));
        blobmsg_close_table(&buf, c);
        ObjList *o;
        ParamList *p;
        list_for_each_entry(o, &head->ObjLink, ObjLink) {
            void *t = blobmsg_open_table(&buf, o->ObjName);
            blobmsg_add_u16(&buf, "sid", o->Sid);
            blobmsg_add_u16(&buf, "oid", o->Oid);
            blobmsg_add_u32(&buf, "oo", o->ObjOper);
            blobmsg_add_u32(&buf, "of", o->ObjFlag);
            list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
                blobmsg_add_string(&buf, "pn", p->ParamName);
                blobmsg_add_u16(&buf, "pi", static_cast<uint16_t>(p->ParamId));
                blobmsg_add_string(&buf, "pv", p->ParamValue);
                blobmsg_add_u32(&buf, "pf", p->ParamFlag);
            }
            blobmsg_close_table(&buf, t);
        }
        blobmsg_add_u32(&buf, "MsgSize", static_cast<uint32_t>(buf.buflen));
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
        MsgHeader out{};
        out.SubOper = 4;
        out.ObjListHead = HELP_CREATE_OBJ();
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
