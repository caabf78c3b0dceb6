// One description of each record flavour: the blob key, blob type and record
// member of every object and parameter field, in wire order. The encoder, the
// decoder, teardown and the JSON form all walk these rows, so the three
// flavours cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "internal/ubox.h"

#include "help_objlist.h"
#include "internal/walk.h"
#include "libhelper.h"

namespace vyn {

enum class FieldKind : uint8_t { Text, U16, I16, U32, I32, U8 };

struct Field {
    const char *key;     // blob key
    uint8_t blobType;    // BLOBMSG_TYPE_*
    FieldKind kind;
    uint16_t offset;     // of the member in its record
    uint16_t width;      // sizeof the member
    const char *member;  // the record member's name
};

#define VYN_FIELD(Rec, member, key, btype, kind) \
    Field { key, btype, FieldKind::kind, offsetof(Rec, member), sizeof(Rec::member), #member }

// How the decoder treats a 16-bit integer that no state row takes.
enum class Int16Use : uint8_t { State, Print, Ignore };

// Field access through a row.
inline char *fieldText(void *rec, const Field &f) {
    return static_cast<char *>(rec) + f.offset;
}
inline const char *fieldText(const void *rec, const Field &f) {
    return static_cast<const char *>(rec) + f.offset;
}
// The numeric member as 32 bits (16-bit members widened by their signedness).
inline uint32_t fieldNumber(const void *rec, const Field &f) {
    const char *p = static_cast<const char *>(rec) + f.offset;
    switch (f.kind) {
        case FieldKind::U8: return static_cast<uint8_t>(*p);
        case FieldKind::U16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
        case FieldKind::I16: { int16_t v; std::memcpy(&v, p, 2); return static_cast<uint32_t>(static_cast<int32_t>(v)); }
        case FieldKind::U32:
        case FieldKind::I32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
        case FieldKind::Text: break;
    }
    return 0;
}
inline void setFieldNumber(void *rec, const Field &f, uint32_t v) {
    char *p = static_cast<char *>(rec) + f.offset;
    if (f.width == 1) {
        *p = static_cast<char>(static_cast<uint8_t>(v));
    } else if (f.width == 2) {
        uint16_t v16 = static_cast<uint16_t>(v);
        std::memcpy(p, &v16, 2);
    } else {
        std::memcpy(p, &v, 4);
    }
}

// The header words of "Mgh", in wire order; the decoder fills them in this
// order too (its header position 1..4).
inline constexpr std::array<Field, 4> kHeaderFields{{
    VYN_FIELD(MsgHeader, MainOper, "mo", BLOBMSG_TYPE_INT32, U32),
    VYN_FIELD(MsgHeader, SubOper, "so", BLOBMSG_TYPE_INT32, U32),
    VYN_FIELD(MsgHeader, Owner, "ow", BLOBMSG_TYPE_INT32, U32),
    VYN_FIELD(MsgHeader, ReservdFlag, "rf", BLOBMSG_TYPE_INT32, I32),
}};

// Stores word index (in kHeaderFields order) of "Mgh" in the caller's
// header. A SubOper that would select another flavour than the one the
// caller's list is made of is not stored: the caller's later walks
// (teardown, encoding) read the list in the flavour SubOper selects, and
// must not read it with another record layout.
inline void storeHeaderWord(MsgHeader &msg, size_t index, uint32_t value, HelpMsgFlavour list,
                            const char *walker) {
    const Field &f = kHeaderFields[index];
    if (f.offset == offsetof(MsgHeader, SubOper) && help_msgFlavour(value) != list) {
        HELP_LOG(ERROR, "libvynhelper{%s, %d}:SubOper %u of the message ignored: its flavour differs from the list's\n",
                 walker, __LINE__, value);
        return;
    }
    setFieldNumber(&msg, f, value);
}

inline constexpr const char kKeyObjFlag[] = "objflag";
inline constexpr const char kKeyHeader[] = "Mgh";
inline constexpr const char kKeyMsgSize[] = "MsgSize";

inline void clearField(void *rec, const Field &f) {
    if (f.kind == FieldKind::Text)
        fieldText(rec, f)[0] = '\0';
    else
        setFieldNumber(rec, f, 0);
}

// Calls fn(row, index) for each row of Rows, unrolled at compile time, so
// that every call sees its row's kind, width and place as constants.
template <const auto &Rows, class Fn, size_t... I>
inline void forEachRow(Fn &&fn, std::index_sequence<I...>) {
    (fn(Rows[I], I), ...);
}
template <const auto &Rows, class Fn>
inline void forEachRow(Fn &&fn) {
    forEachRow<Rows>(fn, std::make_index_sequence<Rows.size()>{});
}

// Every field of the rows back to "" or 0.
template <const auto &Rows>
inline void clearFields(void *rec) {
    forEachRow<Rows>([rec](const Field &f, size_t) { clearField(rec, f); });
}

// Where the decoder holds each text field of a pending record, by row of
// Rows: the blob's own bytes when the text ends inside its attribute and
// fits its field (the add then copies it once, straight from the blob),
// else the record's copy, cut and terminated. An add asks for a member's
// text by the member.
template <const auto &Rows>
struct PendingTexts {
    const char *at[Rows.size()];

    // Every row back to the record's own field.
    void reset(const void *rec) {
        forEachRow<Rows>([this, rec](const Field &f, size_t i) { at[i] = fieldText(rec, f); });
    }
    // The rows are compared unrolled, each with its constant offset, so
    // that where the member is known (every add names its members) the
    // compiler picks the row: no loop over the rows at run time.
    const char *operator()(const void *rec, const char *member) const {
        const size_t offset = static_cast<size_t>(member - static_cast<const char *>(rec));
        const char *found = member;
        forEachRow<Rows>([&](const Field &f, size_t i) {
            if (f.offset == offset)
                found = at[i];
        });
        return found;
    }
};

// The texts of a record that holds its own: an add given only the record.
struct OwnTexts {
    const char *operator()(const void *, const char *member) const { return member; }
};

struct ValueFlavour {
    // Bulk messages: each field written and read by code of its own
    // (writeRecordFields, the decoder's stateRule).
    static constexpr bool kUnrolledEncoder = true;
    static constexpr bool kUnrolledDecoder = true;
    using Obj = ObjList;
    using Param = ParamList;
    static constexpr HelpMsgFlavour kId = HELP_FLAVOUR_VALUE;
    static constexpr const char *kWalker = "help_fillTableValue";
    static constexpr Int16Use kInt16 = Int16Use::State;
    static constexpr bool kObjectsNeedHeader = false;
    static constexpr bool kLogsHeader = true;
    static constexpr std::array<Field, 4> kObjFields{{
        VYN_FIELD(ObjList, Sid, "sid", BLOBMSG_TYPE_INT16, U16),
        VYN_FIELD(ObjList, Oid, "oid", BLOBMSG_TYPE_INT16, U16),
        VYN_FIELD(ObjList, ObjOper, "oo", BLOBMSG_TYPE_INT32, U32),
        VYN_FIELD(ObjList, ObjFlag, "of", BLOBMSG_TYPE_INT32, U32),
    }};
    // "pi" travels before "pv", although the record keeps the value first.
    static constexpr std::array<Field, 4> kParamFields{{
        VYN_FIELD(ParamList, ParamName, "pn", BLOBMSG_TYPE_STRING, Text),
        VYN_FIELD(ParamList, ParamId, "pi", BLOBMSG_TYPE_INT16, I16),
        VYN_FIELD(ParamList, ParamValue, "pv", BLOBMSG_TYPE_STRING, Text),
        VYN_FIELD(ParamList, ParamFlag, "pf", BLOBMSG_TYPE_INT32, U32),
    }};

    template <class Texts = OwnTexts>
    static Obj *addObject(Obj *head, const char *name, const Obj &p, const Texts & = Texts{}) {
        HELP_LOG(DEBUG, "libvynhelper{%s, %d}: ObjList %s:%d:%d:%d:%d\n", kWalker, __LINE__, name,
                 p.Sid, p.Oid, p.ObjOper, p.ObjFlag);
        return help_addObjList(head, name, p.Sid, p.Oid, p.ObjOper, p.ObjFlag);
    }
    template <class Texts = OwnTexts>
    static void addParam(Obj *obj, const Param &p, const Texts &text = Texts{}) {
        const char *name = text(&p, p.ParamName);
        const char *value = text(&p, p.ParamValue);
        HELP_LOG(DEBUG, "libvynhelper{%s, %d}: ParamList  %s:%d:%s:%d\n", kWalker, __LINE__,
                 name, p.ParamId, value, p.ParamFlag);
        help_addParamList(obj, name, p.ParamId, value, p.ParamFlag);
    }
};

struct AttrFlavour {
    static constexpr bool kUnrolledEncoder = false;
    static constexpr bool kUnrolledDecoder = false;
    using Obj = ObjAttrList;
    using Param = ParamAttrList;
    static constexpr HelpMsgFlavour kId = HELP_FLAVOUR_ATTR;
    static constexpr const char *kWalker = "help_fillTableAttr";
    static constexpr Int16Use kInt16 = Int16Use::Print;
    static constexpr bool kObjectsNeedHeader = false;
    static constexpr bool kLogsHeader = false;
    static constexpr std::array<Field, 2> kObjFields{{
        VYN_FIELD(ObjAttrList, ObjWn, "wn", BLOBMSG_TYPE_STRING, Text),
        VYN_FIELD(ObjAttrList, ObjAttrFlag, "fg", BLOBMSG_TYPE_INT32, U32),
    }};
    static constexpr std::array<Field, 10> kParamFields{{
        VYN_FIELD(ParamAttrList, ParamName, "pn", BLOBMSG_TYPE_STRING, Text),
        VYN_FIELD(ParamAttrList, ParamPr, "pr", BLOBMSG_TYPE_STRING, Text),
        VYN_FIELD(ParamAttrList, ParamPw, "pw", BLOBMSG_TYPE_STRING, Text),
        VYN_FIELD(ParamAttrList, ParamPvv, "pvv", BLOBMSG_TYPE_STRING, Text),
        VYN_FIELD(ParamAttrList, ParamValue, "pv", BLOBMSG_TYPE_STRING, Text),
        VYN_FIELD(ParamAttrList, ParamMinVal, "pmiv", BLOBMSG_TYPE_INT32, I32),
        VYN_FIELD(ParamAttrList, ParamMaxVal, "pmav", BLOBMSG_TYPE_INT32, I32),
        VYN_FIELD(ParamAttrList, ParamMinLen, "pmil", BLOBMSG_TYPE_INT32, I32),
        VYN_FIELD(ParamAttrList, ParamMaxLen, "pmal", BLOBMSG_TYPE_INT32, I32),
        VYN_FIELD(ParamAttrList, ParamFlag, "pf", BLOBMSG_TYPE_INT32, U32),
    }};

    template <class Texts = OwnTexts>
    static Obj *addObject(Obj *head, const char *name, const Obj &p, const Texts &text = Texts{}) {
        const char *wn = text(&p, p.ObjWn);
        HELP_LOG(DEBUG, "libvynhelper{%s, %d}:ObjList %s:%s:%d\n", kWalker, __LINE__, name, wn,
                 p.ObjAttrFlag);
        return help_addObjAttrList(head, name, wn, p.ObjAttrFlag);
    }
    template <class Texts = OwnTexts>
    static void addParam(Obj *obj, const Param &p, const Texts &text = Texts{}) {
        const char *name = text(&p, p.ParamName);
        const char *pr = text(&p, p.ParamPr);
        const char *pw = text(&p, p.ParamPw);
        const char *pvv = text(&p, p.ParamPvv);
        const char *value = text(&p, p.ParamValue);
        HELP_LOG(DEBUG, "libvynhelper{%s, %d}: ParamList  %s:%s:%s:%s:%s:%d:%d:%d:%d:%d\n", kWalker,
                 __LINE__, name, pr, pw, pvv, value, p.ParamMinVal, p.ParamMaxVal, p.ParamMinLen,
                 p.ParamMaxLen, p.ParamFlag);
        help_addParamAttrList(obj, name, pr, pw, pvv, value, p.ParamMinVal, p.ParamMaxVal,
                              p.ParamMinLen, p.ParamMaxLen, p.ParamFlag);
    }
};

struct AcsFlavour {
    static constexpr bool kUnrolledEncoder = false;
    static constexpr bool kUnrolledDecoder = false;
    using Obj = ObjACSList;
    using Param = ParamACSList;
    static constexpr HelpMsgFlavour kId = HELP_FLAVOUR_ACS;
    static constexpr const char *kWalker = "help_fillTableACSAttr";
    static constexpr Int16Use kInt16 = Int16Use::Ignore;
    // Objects decode only after a complete "Mgh" table.
    static constexpr bool kObjectsNeedHeader = true;
    static constexpr bool kLogsHeader = true;
    static constexpr std::array<Field, 2> kObjFields{{
        VYN_FIELD(ObjACSList, ObjOper, "oo", BLOBMSG_TYPE_INT32, U32),
        VYN_FIELD(ObjACSList, ObjFlag, "of", BLOBMSG_TYPE_INT32, U32),
    }};
    static constexpr std::array<Field, 3> kParamFields{{
        VYN_FIELD(ParamACSList, ParamName, "pn", BLOBMSG_TYPE_STRING, Text),
        VYN_FIELD(ParamACSList, ParamValue, "pv", BLOBMSG_TYPE_STRING, Text),
        VYN_FIELD(ParamACSList, ParamFlag, "pf", BLOBMSG_TYPE_INT32, U32),
    }};

    template <class Texts = OwnTexts>
    static Obj *addObject(Obj *head, const char *name, const Obj &p, const Texts & = Texts{}) {
        HELP_LOG(DEBUG, "libvynhelper{%s, %d}: ObjList %s:%d:%d\n", kWalker, __LINE__, name,
                 p.ObjOper, p.ObjFlag);
        return help_addAcsObjList(head, name, p.ObjOper, p.ObjFlag);
    }
    template <class Texts = OwnTexts>
    static void addParam(Obj *obj, const Param &p, const Texts &text = Texts{}) {
        const char *name = text(&p, p.ParamName);
        const char *value = text(&p, p.ParamValue);
        HELP_LOG(DEBUG, "libvynhelper{%s, %d}: ParamList  %s:%s:%d\n", kWalker, __LINE__, name,
                 value, p.ParamFlag);
        help_addAcsParamList(obj, name, value, p.ParamFlag);
    }
};

// Calls fn with the flavour tag that SubOper selects; returns false (without
// calling) when it selects none.
template <class Fn>
bool withFlavour(uint32_t subOper, Fn &&fn) {
    switch (help_msgFlavour(subOper)) {
        case HELP_FLAVOUR_VALUE: fn(ValueFlavour{}); return true;
        case HELP_FLAVOUR_ATTR: fn(AttrFlavour{}); return true;
        case HELP_FLAVOUR_ACS: fn(AcsFlavour{}); return true;
        case HELP_FLAVOUR_NONE: break;
    }
    return false;
}

// Asks for the cache lines of a record that a walk is about to reach: its
// first line, the line of each field of rows, and the line of its link.
// Records are large (a value parameter is 1.3 KB, its name, value and link
// on three lines), so in a list far larger than the caches each of them
// would otherwise be a miss to main memory when the walk gets there.
template <const auto &Rows>
inline void prefetchRecord(const void *rec, size_t linkOffset) {
    const char *p = static_cast<const char *>(rec);
    __builtin_prefetch(p);
    for (const Field &f : Rows)
        __builtin_prefetch(p + f.offset);
    __builtin_prefetch(p + linkOffset);
}

// Walks a list from anchor->next back to anchor, giving fn each record, whose
// link sits at offset in it, until fn returns false; fn may release the
// record it is given. A zero-filled anchor is an empty list. Before each
// record, ahead(link) may ask for the lines of the record two places on
// (the next record's link was asked for a step before, so reading it to get
// there costs little). Only links read from the list are followed, and
// never past the anchor.
template <class Rec, class Fn, class Ahead>
void forEachRecord(list_head *anchor, size_t offset, Fn &&fn, Ahead &&ahead) {
    if (anchor->next == nullptr)  // a zero-filled head that was never linked
        return;
    for (list_head *pos = anchor->next; pos != anchor;) {
        list_head *next = pos->next;
        if (next != anchor && next->next != anchor)
            ahead(next->next);
        if (!visit(fn, reinterpret_cast<Rec *>(reinterpret_cast<char *>(pos) - offset)))
            return;
        pos = next;
    }
}

template <class Rec, class Fn>
void forEachRecord(list_head *anchor, size_t offset, Fn &&fn) {
    forEachRecord<Rec>(anchor, offset, fn, [](const list_head *) {});
}

// The objects of a list head of flavour F, then the parameters of one object,
// in list order, each walk asking for the records ahead of it. At each
// object, the first parameter of the next one is asked for too: its link
// was asked for with that object's lines a step before.
template <class F, class Fn>
void forEachObject(typename F::Obj *head, Fn &&fn) {
    using Obj = typename F::Obj;
    using Param = typename F::Param;
    forEachRecord<Obj>(&head->ObjLink, offsetof(Obj, ObjLink), [&](Obj *obj) {
        const list_head *next = obj->ObjLink.next;
        if (next != &head->ObjLink) {
            const auto *nextObj = reinterpret_cast<const Obj *>(reinterpret_cast<const char *>(next) -
                                                                offsetof(Obj, ObjLink));
            const list_head *first = nextObj->ParamHead.ParamLink.next;
            if (first != nullptr && first != &nextObj->ParamHead.ParamLink)
                prefetchRecord<F::kParamFields>(reinterpret_cast<const char *>(first) - offsetof(Param, ParamLink),
                                                offsetof(Param, ParamLink));
        }
        return visit(fn, obj);
    }, [](const list_head *link) {
        prefetchRecord<F::kObjFields>(reinterpret_cast<const char *>(link) - offsetof(Obj, ObjLink),
                                      offsetof(Obj, ObjLink));
        __builtin_prefetch(reinterpret_cast<const char *>(link) - offsetof(Obj, ObjLink) +
                           offsetof(Obj, ParamHead.ParamLink));
    });
}

template <class F, class Fn>
void forEachParam(typename F::Obj *obj, Fn &&fn) {
    using Param = typename F::Param;
    forEachRecord<Param>(&obj->ParamHead.ParamLink, offsetof(Param, ParamLink), fn, [](const list_head *link) {
        prefetchRecord<F::kParamFields>(reinterpret_cast<const char *>(link) - offsetof(Param, ParamLink),
                                        offsetof(Param, ParamLink));
    });
}

}  // namespace vyn
