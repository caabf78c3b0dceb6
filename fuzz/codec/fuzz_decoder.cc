// Fuzzes the decoder and the inspection walks on arbitrary bytes, and checks
// what they guarantee on bad input: no overrun (the input sits in a heap block
// of exactly its size), every decoded text terminated within its field, the
// counters back at 0, a stored SubOper never selecting another flavour than
// the list's, decoding the same input twice adding every object twice, the
// decoded message stable under encode/decode, and everything freeable.
// Seeds: the golden vectors (vec-*, written by fuzz/seeds_from_vectors.py)
// and regressions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libhelper.h"
#include "libvynhelper.h"
#include "test_support.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

void checkText(const char *field, size_t width) {
    check(std::memchr(field, '\0', width) != nullptr);
}

// Walks the decoded lists of every flavour and checks their texts.
void checkDecoded(const MsgHeader &msg) {
    switch (help_msgFlavour(msg.SubOper)) {
        case HELP_FLAVOUR_VALUE: {
            ObjList *o;
            ParamList *p;
            list_for_each_entry(o, &static_cast<ObjList *>(msg.ObjListHead)->ObjLink, ObjLink) {
                checkText(o->ObjName, sizeof(o->ObjName));
                list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
                    checkText(p->ParamName, sizeof(p->ParamName));
                    checkText(p->ParamValue, sizeof(p->ParamValue));
                }
            }
            break;
        }
        case HELP_FLAVOUR_ATTR: {
            ObjAttrList *o;
            ParamAttrList *p;
            list_for_each_entry(o, &static_cast<ObjAttrList *>(msg.ObjListHead)->ObjLink, ObjLink) {
                checkText(o->ObjName, sizeof(o->ObjName));
                checkText(o->ObjWn, sizeof(o->ObjWn));
                list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
                    checkText(p->ParamName, sizeof(p->ParamName));
                    checkText(p->ParamPr, sizeof(p->ParamPr));
                    checkText(p->ParamPw, sizeof(p->ParamPw));
                    checkText(p->ParamPvv, sizeof(p->ParamPvv));
                    checkText(p->ParamValue, sizeof(p->ParamValue));
                }
            }
            break;
        }
        case HELP_FLAVOUR_ACS: {
            ObjACSList *o;
            ParamACSList *p;
            list_for_each_entry(o, &static_cast<ObjACSList *>(msg.ObjListHead)->ObjLink, ObjLink) {
                checkText(o->ObjName, sizeof(o->ObjName));
                list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
                    checkText(p->ParamName, sizeof(p->ParamName));
                    checkText(p->ParamValue, sizeof(p->ParamValue));
                }
            }
            break;
        }
        case HELP_FLAVOUR_NONE:
            break;
    }
}

std::vector<uint8_t> encode(MsgHeader &msg) {
    blob_buf buf{};
    help_objListToBlob(&buf, &msg, nullptr, nullptr);
    auto *p = reinterpret_cast<const uint8_t *>(buf.head);
    std::vector<uint8_t> out(p, p + blob_raw_len(buf.head));
    blob_buf_free(&buf);
    return out;
}

// Decodes a whole root attribute into a fresh message of the given flavour.
void decodeInto(const uint8_t *root, MsgHeader &msg, uint32_t subOper) {
    help_blobToObjList(reinterpret_cast<blob_attr *>(const_cast<uint8_t *>(root)), &msg);
    check(nMsgHeaderCount == 0 && nObjParamCount == 0);
    // "so" may have overwritten SubOper, but never with one of another flavour.
    check(help_msgFlavour(msg.SubOper) == help_msgFlavour(subOper));
    msg.SubOper = subOper;
}

MsgHeader decode(const uint8_t *root, uint32_t subOper) {
    MsgHeader msg = vyn::test::newMessage(subOper);
    decodeInto(root, msg, subOper);
    return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > VYN_FUZZ_MAX_LEN)
        return 0;
    static const uint32_t kFlavours[] = {0x4, 0x8, 0x10, 0x20};
    const uint32_t subOper = kFlavours[data[0] & 3];
    data++;
    size--;

    // The root attribute as a handler gets it: 4-byte header, then the input.
    uint8_t *root = vyn::test::newRootAttribute(data, size);

    // The inspection walks on the bare area.
    auto *area = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    std::memcpy(area, data, size);
    (void)help_getMsgType(reinterpret_cast<blob_attr *>(area), static_cast<uint32_t>(size));
    DataModStat stat{};
    (void)help_blobToDataModStat(reinterpret_cast<blob_attr *>(root), &stat);
    std::free(area);

    MsgHeader first = decode(root, subOper);
    checkDecoded(first);
    // The same input again into the same header: every object twice, the
    // announced size twice.
    {
        MsgHeader again = decode(root, subOper);
        const size_t once = vyn::test::countObjects(again);
        const uint32_t size = again.MsgSize;
        decodeInto(root, again, subOper);
        check(vyn::test::countObjects(again) == 2 * once);
        check(again.MsgSize == 2 * size);
        help_delMsg(&again, 1);
    }
    // Decoding what the decoder produced, re-encoded, gives the same bytes.
    std::vector<uint8_t> once = encode(first);
    MsgHeader second = decode(once.data(), subOper);
    std::vector<uint8_t> twice = encode(second);
    check(once == twice);

    help_delMsg(&first, 1);
    help_delMsg(&second, 1);
    std::free(root);
    return 0;
}
