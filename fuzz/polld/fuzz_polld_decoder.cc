// Fuzzes the polling decoder on arbitrary bytes and checks what it
// guarantees on bad input: no overrun (the input sits in a heap block of
// exactly its size), every decoded text terminated within its field, a
// SubOper that still selects the list's flavour, and a result that the
// polling encoder writes back stably: decoding that encoding (right after
// the arbitrary input, whatever it left behind) gives the same header and
// objects again and the timers it could carry, and encoding that gives the
// same bytes. Everything is freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libhelper.h"
#include "libvynhelper.h"
#include "polld/polld_encoder.h"
#include "test_support.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

struct Timer {
    uint32_t rt, oc, to;
    bool operator==(const Timer &o) const { return rt == o.rt && oc == o.oc && to == o.to; }
};

struct Decoded {
    MsgHeader msg{};
    TimeInfo *timers = help_createTimerList();

    explicit Decoded(uint32_t subOper) {
        msg.SubOper = subOper;
        auto *head = static_cast<ObjList *>(std::calloc(1, sizeof(ObjList)));
        INIT_LIST_HEAD(&head->ObjLink);
        msg.ObjListHead = head;
    }
    ~Decoded() {
        msg.SubOper = HELP_SUBOPER_VALUE_MASK;
        help_delMsg(&msg, 1);
        help_delTimerList(&timers);
    }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;

    std::vector<Timer> timerList() const {
        std::vector<Timer> out;
        vyn::polld::TimerCursor cursor(*timers);
        while (const TimeInfo *t = cursor.next())
            out.push_back({t->unRequest_type, t->unOccurrence, t->unTimeOut});
        return out;
    }
    // Every object and parameter field, texts checked for their terminator,
    // as one byte string; items counts the message's items.
    std::vector<uint8_t> objects(size_t &items) const {
        std::vector<uint8_t> out;
        auto text = [&](const char *field, size_t width) {
            const void *end = std::memchr(field, '\0', width);
            check(end != nullptr);
            out.insert(out.end(), field, static_cast<const char *>(end) + 1);
        };
        auto number = [&](const void *p, size_t n) {
            const auto *b = static_cast<const uint8_t *>(p);
            out.insert(out.end(), b, b + n);
        };
        items = 0;
        ObjList *o;
        ParamList *p;
        list_for_each_entry(o, &static_cast<ObjList *>(msg.ObjListHead)->ObjLink, ObjLink) {
            text(o->ObjName, sizeof o->ObjName);
            number(&o->Sid, 2);
            number(&o->Oid, 2);
            number(&o->ObjOper, 4);
            number(&o->ObjFlag, 4);
            size_t params = 0;
            list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
                text(p->ParamName, sizeof p->ParamName);
                text(p->ParamValue, sizeof p->ParamValue);
                number(&p->ParamId, 2);
                number(&p->ParamFlag, 4);
                ++params;
            }
            out.push_back(0xff);  // end of an object
            items += params == 0 ? 1 : params;
        }
        return out;
    }
};

// The polling encoder keeping everything in one buffer, without the notices
// it prints past the part threshold.
std::vector<uint8_t> encode(const Decoded &d) {
    blob_buf buf{};
    const vyn::codec::Encoded done = vyn::polld::encodePolld(&buf, d.msg, *d.timers, [](blob_buf *) {
        return vyn::codec::PartAction::Keep;
    });
    check(done == vyn::codec::Encoded::Complete);
    const auto *p = reinterpret_cast<const uint8_t *>(buf.head);
    std::vector<uint8_t> out(p, p + blob_raw_len(buf.head));
    blob_buf_free(&buf);
    return out;
}

bool sameHeader(const MsgHeader &a, const MsgHeader &b) {
    return a.MainOper == b.MainOper && a.SubOper == b.SubOper && a.Owner == b.Owner &&
           a.ReservdFlag == b.ReservdFlag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > VYN_FUZZ_MAX_LEN)
        return 0;
    // The record's value-flavour SubOper, chosen by the first byte.
    static const uint32_t kSubOpers[] = {0x4, 0x1, 0x100, 0x147};
    const uint32_t subOper = kSubOpers[data[0] & 3];
    data++;
    size--;

    // The root attribute as a handler gets it: 4-byte header, then the input.
    uint8_t *root = vyn::test::newRootAttribute(data, size);

    Decoded first(subOper);
    check(first.timers != nullptr);
    check(help_blobToObjListPolld(reinterpret_cast<blob_attr *>(root), &first.msg, first.timers) == 0);
    std::free(root);
    check(help_msgFlavour(first.msg.SubOper) == HELP_FLAVOUR_VALUE);
    size_t items = 0;
    const std::vector<uint8_t> objects = first.objects(items);
    std::vector<Timer> carried = first.timerList();
    if (carried.size() > items)
        carried.resize(items);

    const std::vector<uint8_t> once = encode(first);
    Decoded second(subOper);
    check(help_blobToObjListPolld(reinterpret_cast<blob_attr *>(const_cast<uint8_t *>(once.data())),
                                  &second.msg, second.timers) == 0);
    size_t items2 = 0;
    check(sameHeader(first.msg, second.msg));
    check(second.objects(items2) == objects && items2 == items);
    check(second.timerList() == carried);
    check(encode(second) == once);
    return 0;
}
