// Encoding and decoding cost per parameter for 1, 100 and 10^4 objects of 10
// parameters, each beside the same work done with plain blobmsg calls,
// measured in the same run so that the two can be compared; the decoding
// walks alone; and the plain walk over the records, the floor of every walk
// over them; each with its fresh page faults per call.
// `make bench` turns the figures into one table (bench/table); a benchmark
// the table shows is named there, in its row registry.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../bench_message.h"
#include "codec/blob_view.h"
#include "codec/decoder_walk.h"
#include "codec/encoder.h"
#include "codec/flavour.h"
#include "libhelper.h"
#include "libvynhelper.h"
#include "reference_encoder.h"
#include "test_support.h"

namespace {

using vyn::bench::kParams;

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
    MsgHeader &msg = vyn::bench::sharedMessage(objects);
    blob_buf buf{};
    vyn::bench::FaultsPerCall faults(state);
    for (auto _ : state) {
        auto done = vyn::codec::encodeMessage(&buf, msg, [](blob_buf *) {
            return vyn::codec::PartAction::Keep;
        });
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(buf.head);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perParam(state, objects);
}

// The encoder's floor: the walk over the records writing as many bytes as
// the blob, in the same reused buffer.
void BM_WalkWritingBlob(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    MsgHeader &msg = vyn::bench::sharedMessage(objects);
    blob_buf buf{};
    if (vyn::codec::encodeMessage(&buf, msg, [](blob_buf *) { return vyn::codec::PartAction::Keep; }) !=
        vyn::codec::Encoded::Complete)
        state.SkipWithError("encoding failed");
    const size_t len = blob_raw_len(buf.head);  // the walk writes over the blob
    const size_t each = len / (static_cast<size_t>(objects) * kParams);
    vyn::bench::FaultsPerCall faults(state);
    for (auto _ : state) {
        vyn::bench::walkWriting(msg, reinterpret_cast<char *>(buf.head), each, [](const ParamList *) {});
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
    blob_buf_free(&buf);
    perParam(state, objects);
}

// The encoder as the senders drive it: a fresh buffer for every part once
// one is full (the part itself goes nowhere here).
void BM_EncodeInParts(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    MsgHeader &msg = vyn::bench::sharedMessage(objects);
    int parts = 0;
    vyn::bench::FaultsPerCall faults(state);
    for (auto _ : state) {
        blob_buf buf{};
        auto done = vyn::codec::encodeMessage(&buf, msg, [&parts](blob_buf *part) {
            ++parts;
            benchmark::DoNotOptimize(part->head);
            return vyn::codec::PartAction::Sent;
        });
        benchmark::DoNotOptimize(done);
        blob_buf_free(&buf);
    }
    state.counters["parts"] = benchmark::Counter(parts + static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kAvgIterations);
    perParam(state, objects);
}

// The exported call, notices to /dev/null included.
void BM_EncodeExported(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    MsgHeader &msg = vyn::bench::sharedMessage(objects);
    blob_buf buf{};
    {
        StdoutSilenced quiet;
        for (auto _ : state) {
            help_objListToBlob(&buf, &msg, nullptr, nullptr);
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
    MsgHeader &msg = vyn::bench::sharedMessage(objects);
    blob_buf buf{};
    vyn::bench::FaultsPerCall faults(state);
    for (auto _ : state) {
        vyn::test::referenceEncode(&buf, msg);
        benchmark::DoNotOptimize(buf.head);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perParam(state, objects);
}

// The same decoding with plain blobmsg calls: a walk of the tables as a C
// caller writes it, fields taken by position and type, records added with the
// same libhelper calls as the library's decoder (Add: RecordAdds), so that
// the allocation is the same on both sides.
struct RecordAdds {
    static ObjList *object(ObjList *head, const char *name, uint16_t sid, uint16_t oid, uint32_t oper,
                           uint32_t flag) {
        return help_addObjList(head, name, sid, oid, oper, flag);
    }
    static void param(ObjList *obj, const char *name, int16_t id, const char *value, uint32_t flag) {
        help_addParamList(obj, name, id, value, flag);
    }
};

template <class Add = RecordAdds>
void referenceDecode(blob_attr *head, MsgHeader &out) {
    auto *objects = static_cast<ObjList *>(out.ObjListHead);
    blob_attr *attr;
    size_t rem;
    blob_for_each_attr(attr, head, rem) {
        if (blobmsg_type(attr) != BLOBMSG_TYPE_TABLE)
            continue;
        if (std::strcmp(blobmsg_name(attr), "Mgh") == 0) {
            blob_attr *h;
            size_t hrem;
            uint32_t words[4] = {};
            int n = 0;
            blobmsg_for_each_attr(h, attr, hrem) {
                if (n < 4 && blobmsg_type(h) == BLOBMSG_TYPE_INT32)
                    words[n++] = blobmsg_get_u32(h);
            }
            out.MainOper = words[0];
            out.Owner = words[2];
            out.ReservdFlag = static_cast<int32_t>(words[3]);
            continue;
        }
        uint32_t objWords[4] = {};
        int n = 0;
        ObjList *obj = nullptr;
        const char *pn = nullptr, *pv = nullptr;
        uint16_t pi = 0;
        blob_attr *f;
        size_t frem;
        blobmsg_for_each_attr(f, attr, frem) {
            if (obj == nullptr) {
                objWords[n++] = blobmsg_type(f) == BLOBMSG_TYPE_INT16 ? blobmsg_get_u16(f)
                                                                       : blobmsg_get_u32(f);
                if (n == 4)
                    obj = Add::object(objects, blobmsg_name(attr), static_cast<uint16_t>(objWords[0]),
                                      static_cast<uint16_t>(objWords[1]), objWords[2], objWords[3]);
                continue;
            }
            switch (blobmsg_type(f)) {
                case BLOBMSG_TYPE_STRING:
                    (pn == nullptr ? pn : pv) = blobmsg_get_string(f);
                    break;
                case BLOBMSG_TYPE_INT16: pi = blobmsg_get_u16(f); break;
                case BLOBMSG_TYPE_INT32:
                    Add::param(obj, pn, static_cast<int16_t>(pi), pv, blobmsg_get_u32(f));
                    pn = pv = nullptr;
                    break;
                default: break;
            }
        }
    }
}

// Runs decode(blob, out) into a fresh message per iteration; the teardown is
// not timed.
template <class Decode>
void decodeLoop(benchmark::State &state, Decode &&decode) {
    const int objects = static_cast<int>(state.range(0));
    MsgHeader &msg = vyn::bench::sharedMessage(objects);
    blob_buf buf{};
    vyn::test::referenceEncode(&buf, msg);
    vyn::bench::FaultsPerCall faults(state);
    for (auto _ : state) {
        MsgHeader out = vyn::test::newMessage(4);
        decode(buf.head, out);
        benchmark::DoNotOptimize(out.ObjListHead);
        state.PauseTiming();
        if (vyn::test::countObjects(out) != static_cast<size_t>(objects))
            state.SkipWithError("decoded the wrong number of objects");
        help_delMsg(&out, 1);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perParam(state, objects);
}

void BM_Decode(benchmark::State &state) {
    decodeLoop(state, [](blob_attr *blob, MsgHeader &out) { help_blobToObjList(blob, &out); });
}

void BM_DecodeDirectBlobmsg(benchmark::State &state) {
    decodeLoop(state, [](blob_attr *blob, MsgHeader &out) { referenceDecode(blob, out); });
}

// The two decoding walks over the same bytes with every record handed to
// an add that keeps nothing: what the walks cost, measured rather than
// told from the allocation by a difference of two larger figures.
struct KeptNothing {
    static ObjList *object(ObjList *head, const char *name, uint16_t, uint16_t, uint32_t, uint32_t flag) {
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(flag);
        return head;
    }
    static void param(ObjList *, const char *name, int16_t, const char *value, uint32_t flag) {
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(flag);
    }
};

struct WalkOnlyFlavour : vyn::ValueFlavour {
    template <class Texts>
    static Obj *addObject(Obj *head, const char *name, const Obj &o, const Texts &) {
        return KeptNothing::object(head, name, o.Sid, o.Oid, o.ObjOper, o.ObjFlag);
    }
    template <class Texts>
    static void addParam(Obj *obj, const Param &p, const Texts &text) {
        KeptNothing::param(obj, text(&p, p.ParamName), p.ParamId, text(&p, p.ParamValue), p.ParamFlag);
    }
};

template <class Walk>
void walkOnlyLoop(benchmark::State &state, Walk &&walk) {
    const int objects = static_cast<int>(state.range(0));
    blob_buf buf{};
    vyn::test::referenceEncode(&buf, vyn::bench::sharedMessage(objects));
    MsgHeader out = vyn::test::newMessage(4);
    vyn::bench::FaultsPerCall faults(state);
    for (auto _ : state)
        walk(buf.head, out);
    help_delMsg(&out, 1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blob_raw_len(buf.head));
    blob_buf_free(&buf);
    perParam(state, objects);
}

void BM_DecodeWalk(benchmark::State &state) {
    walkOnlyLoop(state, [](blob_attr *blob, MsgHeader &out) {
        const char *data = nullptr;
        size_t len = 0;
        if (vyn::codec::valueArea(blob, data, len)) {
            vyn::codec::Decoder<WalkOnlyFlavour> decoder(out);
            decoder.walk(data, len, 0, nullptr, 0);
        }
        nObjParamCount = 0;
        nMsgHeaderCount = 0;
    });
}

void BM_DecodeWalkDirectBlobmsg(benchmark::State &state) {
    walkOnlyLoop(state, [](blob_attr *blob, MsgHeader &out) { referenceDecode<KeptNothing>(blob, out); });
}

// The record allocation alone: the same lists built with the same calls
// from texts of the same lengths, without any blob. The texts come from a
// small pool, so that reading them costs nothing at any size; the decoding
// walk costs decode minus this.
void BM_DecodeAllocationOnly(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    char objName[kParams][64], paramName[kParams][64], value[kParams][64];
    for (int i = 0; i < kParams; ++i) {
        std::snprintf(objName[i], sizeof objName[i], "Device.Sample.Object.%d.", objects - 1 - i);
        std::snprintf(paramName[i], sizeof paramName[i], "ParameterName%011d", i);
        std::snprintf(value[i], sizeof value[i], "value-%010d", i);
    }
    vyn::bench::FaultsPerCall faults(state);
    for (auto _ : state) {
        MsgHeader out = vyn::test::newMessage(4);
        auto *head = static_cast<ObjList *>(out.ObjListHead);
        for (int o = 0; o < objects; ++o) {
            ObjList *obj = help_addObjList(head, objName[o % kParams], static_cast<uint16_t>(o), 7, 2, 0);
            for (int p = 0; p < kParams; ++p)
                help_addParamList(obj, paramName[p], static_cast<int16_t>(p), value[p], 0);
        }
        benchmark::DoNotOptimize(out.ObjListHead);
        state.PauseTiming();
        help_delMsg(&out, 1);
        state.ResumeTiming();
    }
    perParam(state, objects);
}

// The floor of every walk over the records: each parameter of the message
// reached through the links, its name and value read and nothing else done.
// Plain, as a C caller's list_for_each_entry loops; and with the library's
// own walk, which asks for the records ahead of it.
uint64_t plainWalk(const MsgHeader &msg) {
    uint64_t sum = 0;
    ObjList *o;
    ParamList *p;
    list_for_each_entry(o, &static_cast<ObjList *>(msg.ObjListHead)->ObjLink, ObjLink) {
        list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
            sum += static_cast<unsigned char>(p->ParamName[0]) + static_cast<unsigned char>(p->ParamValue[0]);
        }
    }
    return sum;
}

uint64_t prefetchingWalk(const MsgHeader &msg) {
    using F = vyn::ValueFlavour;
    uint64_t sum = 0;
    vyn::forEachObject<F>(static_cast<ObjList *>(msg.ObjListHead), [&sum](ObjList *o) {
        vyn::forEachParam<F>(o, [&sum](ParamList *p) {
            sum += static_cast<unsigned char>(p->ParamName[0]) + static_cast<unsigned char>(p->ParamValue[0]);
        });
    });
    return sum;
}

template <uint64_t (*Walk)(const MsgHeader &)>
void walkLoop(benchmark::State &state) {
    const int objects = static_cast<int>(state.range(0));
    MsgHeader &msg = vyn::bench::sharedMessage(objects);
    vyn::bench::FaultsPerCall faults(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(Walk(msg));
    perParam(state, objects);
}

void BM_PlainWalk(benchmark::State &state) { walkLoop<plainWalk>(state); }
void BM_PlainWalkPrefetching(benchmark::State &state) { walkLoop<prefetchingWalk>(state); }

BENCHMARK(BM_PlainWalk)->Arg(100)->Arg(10000);
BENCHMARK(BM_PlainWalkPrefetching)->Arg(100)->Arg(10000);
BENCHMARK(BM_Encode)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_EncodeDirectBlobmsg)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_WalkWritingBlob)->Arg(100)->Arg(10000);
BENCHMARK(BM_EncodeInParts)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_EncodeExported)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_Decode)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_DecodeDirectBlobmsg)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_DecodeAllocationOnly)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_DecodeWalk)->Arg(100)->Arg(10000);
BENCHMARK(BM_DecodeWalkDirectBlobmsg)->Arg(100)->Arg(10000);

}  // namespace

int main(int argc, char **argv) { return vyn::bench::runBenchmarks(argc, argv); }
