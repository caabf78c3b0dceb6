// Hand-written encoder of the message format, for comparisons.
#include "reference_encoder.h"

namespace vyn::test {
namespace {

// afterItem(buf) runs after each parameter, and after the numbers of an
// object without parameters: where a polling message puts its timers.
template <class AfterItem>
void value(blob_buf *buf, ObjList *head, std::vector<int> *before, AfterItem &&afterItem) {
    ObjList *o;
    ParamList *p;
    list_for_each_entry(o, &head->ObjLink, ObjLink) {
        if (before)
            before->push_back(buf->buflen);
        void *c = blobmsg_open_table(buf, o->ObjName);
        blobmsg_add_u16(buf, "sid", o->Sid);
        blobmsg_add_u16(buf, "oid", o->Oid);
        blobmsg_add_u32(buf, "oo", o->ObjOper);
        blobmsg_add_u32(buf, "of", o->ObjFlag);
        bool any = false;
        list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
            blobmsg_add_string(buf, "pn", p->ParamName);
            // Sent as 16 unsigned bits, so an id of -1 appears as 65535.
            blobmsg_add_u16(buf, "pi", static_cast<uint16_t>(p->ParamId));
            blobmsg_add_string(buf, "pv", p->ParamValue);
            blobmsg_add_u32(buf, "pf", p->ParamFlag);
            afterItem(buf);
            any = true;
        }
        // An object without parameters still counts as one item, which keeps the timer positions
        // of the objects after it in step.
        if (!any)
            afterItem(buf);
        blobmsg_close_table(buf, c);
    }
}

// Entry k of a timer list, counted from the head each time, or null.
const TimeInfo *timerAt(const TimeInfo *head, size_t k) {
    // head is only the anchor and holds no entry of its own, so entry 0 is the one after it. With
    // two entries, k = 1 gives the second, while k = 2 arrives back at the anchor and gives null.
    const list_head *p = head->xLink.next;
    for (size_t i = 0; i < k && p != &head->xLink; ++i)
        p = p->next;
    if (p == &head->xLink)
        return nullptr;
    // Steps back from the embedded link to the TimeInfo around it, keeping it const.
    return reinterpret_cast<const TimeInfo *>(reinterpret_cast<const char *>(p) -
                                              offsetof(TimeInfo, xLink));
}

// Writes the attribute objects. The order of the calls is the order on the wire, so moving a line
// changes the bytes that tests compare.
void attr(blob_buf *buf, ObjAttrList *head, std::vector<int> *before) {
    ObjAttrList *o;
    ParamAttrList *p;
    list_for_each_entry(o, &head->ObjLink, ObjLink) {
        if (before)
            before->push_back(buf->buflen);
        void *c = blobmsg_open_table(buf, o->ObjName);
        blobmsg_add_string(buf, "wn", o->ObjWn);
        blobmsg_add_u32(buf, "fg", o->ObjAttrFlag);
        list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
            blobmsg_add_string(buf, "pn", p->ParamName);
            blobmsg_add_string(buf, "pr", p->ParamPr);
            blobmsg_add_string(buf, "pw", p->ParamPw);
            blobmsg_add_string(buf, "pvv", p->ParamPvv);
            blobmsg_add_string(buf, "pv", p->ParamValue);
            // The limits go out as their 32-bit pattern: a minimum of -1 is written as 0xffffffff.
            blobmsg_add_u32(buf, "pmiv", static_cast<uint32_t>(p->ParamMinVal));
            blobmsg_add_u32(buf, "pmav", static_cast<uint32_t>(p->ParamMaxVal));
            blobmsg_add_u32(buf, "pmil", static_cast<uint32_t>(p->ParamMinLen));
            blobmsg_add_u32(buf, "pmal", static_cast<uint32_t>(p->ParamMaxLen));
            blobmsg_add_u32(buf, "pf", p->ParamFlag);
        }
        blobmsg_close_table(buf, c);
    }
}

// Writes the ACS objects: operation and flag per object, then name, value and flag per parameter,
// without the "sid" and "oid" numbers that value() writes.
void acs(blob_buf *buf, ObjACSList *head, std::vector<int> *before) {
    ObjACSList *o;
    ParamACSList *p;
    list_for_each_entry(o, &head->ObjLink, ObjLink) {
        if (before)
            before->push_back(buf->buflen);
        void *c = blobmsg_open_table(buf, o->ObjName);
        blobmsg_add_u32(buf, "oo", o->ObjOper);
        blobmsg_add_u32(buf, "of", o->ObjFlag);
        list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
            blobmsg_add_string(buf, "pn", p->ParamName);
            blobmsg_add_string(buf, "pv", p->ParamValue);
            blobmsg_add_u32(buf, "pf", p->ParamFlag);
        }
        blobmsg_close_table(buf, c);
    }
}

}  // namespace

void referenceHeader(blob_buf *buf, const MsgHeader &m) {
    blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
    // SubOper is written twice, here at the top level and again as "so" inside "Mgh".
    blobmsg_add_u32(buf, "objflag", m.SubOper);
    void *c = blobmsg_open_table(buf, "Mgh");
    blobmsg_add_u32(buf, "mo", m.MainOper);
    blobmsg_add_u32(buf, "so", m.SubOper);
    blobmsg_add_u32(buf, "ow", m.Owner);
    blobmsg_add_u32(buf, "rf", static_cast<uint32_t>(m.ReservdFlag));
    blobmsg_close_table(buf, c);
}

void referenceEncode(blob_buf *buf, const MsgHeader &msg, std::vector<int> *buflenBeforeObject) {
    referenceHeader(buf, msg);
    // The flavour decides which list type ObjListHead is cast to, so SubOper and the head must
    // belong together. Without a flavour the head isn't touched and only the header and "MsgSize"
    // are written.
    switch (help_msgFlavour(msg.SubOper)) {
        case HELP_FLAVOUR_VALUE:
            value(buf, static_cast<ObjList *>(msg.ObjListHead), buflenBeforeObject, [](blob_buf *) {});
            break;
        case HELP_FLAVOUR_ATTR: attr(buf, static_cast<ObjAttrList *>(msg.ObjListHead), buflenBeforeObject); break;
        case HELP_FLAVOUR_ACS: acs(buf, static_cast<ObjACSList *>(msg.ObjListHead), buflenBeforeObject); break;
        case HELP_FLAVOUR_NONE: break;
    }
    // buflen is the size allocated, not the bytes used, and it is read before this field is added.
    // If adding the field makes the buffer grow, the value written is still the earlier size.
    blobmsg_add_u32(buf, "MsgSize", static_cast<uint32_t>(buf->buflen));
}

void referencePolldEncode(blob_buf *buf, const MsgHeader &msg, const TimeInfo *timers,
                          std::vector<int> *buflenBeforeObject) {
    referenceHeader(buf, msg);
    // Without a value bit the message is the header alone, and neither the objects nor the timers
    // are read.
    if ((msg.SubOper & HELP_SUBOPER_VALUE_MASK) == 0)
        return;
    size_t item = 0;
    // item counts on across objects. With objects of 2, 0 and 1 parameters, entries 0 and 1 go to
    // the first, 2 to the empty one and 3 to the last. When the list is shorter than that, the
    // remaining items get no timer fields.
    value(buf, static_cast<ObjList *>(msg.ObjListHead), buflenBeforeObject, [&](blob_buf *b) {
        if (const TimeInfo *t = timerAt(timers, item++)) {
            blobmsg_add_u32(b, "rt", t->unRequest_type);
            blobmsg_add_u32(b, "oc", t->unOccurrence);
            blobmsg_add_u32(b, "to", t->unTimeOut);
        }
    });
}

}  // namespace vyn::test
