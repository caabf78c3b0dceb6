// The decoder's walk: each table in order, driving the state machine shared
// by all table levels of one call (nMsgHeaderCount, nObjParamCount). Only the
// names "Mgh" and "MsgSize" are compared; everything else is recognised by
// type and position, following the flavour's field rows. F's addObject and
// addParam receive each object and parameter once its last field is read.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "codec/blob_view.h"
#include "codec/decoder.h"
#include "codec/flavour.h"
#include "internal/text.h"

namespace vyn::codec {

// nMsgHeaderCount once "Mgh" has given its four words.
constexpr int kHeaderComplete = 5;

template <class F>
class Decoder {
  public:
    // The state starts from the shared counters and goes back to them at
    // the end; in between it lives here, where the text copies of the walk
    // cannot be taken to write over it (as they could over globals).
    explicit Decoder(MsgHeader &msg)
        : msg_(msg), head_(static_cast<typename F::Obj *>(msg.ObjListHead)),
          objParam_(nObjParamCount), msgHeader_(nMsgHeaderCount) {}
    ~Decoder() {
        nObjParamCount = objParam_;
        nMsgHeaderCount = msgHeader_;
        for (Level *level : levels_)
            std::free(level);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // Walks a table's area. name and nameLen are the table's name and its
    // bound (nullptr for the message itself and "Mgh"): given as such rather
    // than as the table's view, so that no view has its address taken and
    // each attribute's view stays in registers.
    void walk(const char *data, size_t len, int depth, const char *name, size_t nameLen);

  private:
    using Obj = typename F::Obj;
    using Param = typename F::Param;
    static constexpr size_t kObjRows = F::kObjFields.size();
    static constexpr size_t kParamRows = F::kParamFields.size();

    // What one table's walk keeps: its name and current object, and the
    // pending fields of the object and parameter being read, with where
    // each of their texts is held.
    struct Level {
        char name[HELP_NAME_LEN];
        Obj *current;
        Obj obj;
        Param param;
        PendingTexts<F::kObjFields> objText;
        PendingTexts<F::kParamFields> paramText;
    };

    Level *level(int depth, const char *name, size_t nameLen);
    void onInt32(Level &lv, const AttrView &v, int depth);
    template <unsigned Type>
    bool stateRule(Level &lv, const AttrView &v);
    template <unsigned Type, size_t... State>
    bool dispatchRow(Level &lv, const AttrView &v, size_t state, std::index_sequence<State...>);
    template <unsigned Type, size_t State>
    bool rowRule(Level &lv, const AttrView &v);
    bool rowRuleAt(Level &lv, const AttrView &v, unsigned type);
    bool applyRow(Level &lv, const AttrView &v, unsigned type, size_t state);
    // The field row of a state: the object's rows, then the parameter's.
    static constexpr const Field &row(size_t state) {
        return state < kObjRows ? F::kObjFields[state] : F::kParamFields[state - kObjRows];
    }

    MsgHeader &msg_;
    Obj *head_;
    int objParam_;   // nObjParamCount
    int msgHeader_;  // nMsgHeaderCount
    Level *levels_[kMaxTableDepth] = {};
};

// The level for a walk at depth, reset: fresh pending fields for every table.
template <class F>
typename Decoder<F>::Level *Decoder<F>::level(int depth, const char *name, size_t nameLen) {
    Level *&lv = levels_[depth];
    if (lv == nullptr) {
        lv = static_cast<Level *>(std::calloc(1, sizeof(Level)));
        if (lv == nullptr) {
            HELP_LOG(ERROR, "libvynhelper{%s, %d}:Memory alloc Failed, table skipped\n", F::kWalker,
                     __LINE__);
            return nullptr;
        }
    } else {
        lv->current = nullptr;
        clearFields<F::kObjFields>(&lv->obj);
        clearFields<F::kParamFields>(&lv->param);
    }
    lv->objText.reset(&lv->obj);
    lv->paramText.reset(&lv->param);
    if (name != nullptr)
        copyText(lv->name, name, nameLen);
    else
        lv->name[0] = '\0';
    return lv;
}

// The flavour's state rows: the attribute fills the pending field that the
// current state expects, and the last field of an object or parameter adds
// it to the list. False when no row matches. For the value flavour of bulk
// messages each state is its own instance of rowRule, whose field row
// (type, width, place) is known when it is compiled; the other flavours
// have one body, rowRuleAt, which reads the state's row at run time. Both
// run applyRow, inline: with constants for the first.
template <class F>
template <unsigned Type>
inline bool Decoder<F>::stateRule(Level &lv, const AttrView &v) {
    if constexpr (F::kUnrolledDecoder)
        return dispatchRow<Type>(lv, v, static_cast<size_t>(objParam_),
                                 std::make_index_sequence<kObjRows + kParamRows>{});
    else
        return rowRuleAt(lv, v, Type);
}

template <class F>
template <unsigned Type, size_t... State>
inline bool Decoder<F>::dispatchRow(Level &lv, const AttrView &v, size_t state,
                                    std::index_sequence<State...>) {
    bool matched = false;
    (void)((state == State && ((matched = rowRule<Type, State>(lv, v)), true)) || ...);
    return matched;
}

template <class F>
template <unsigned Type, size_t State>
inline bool Decoder<F>::rowRule(Level &lv, const AttrView &v) {
    if constexpr (row(State).blobType != Type)
        return false;
    else
        return applyRow(lv, v, Type, State);
}

template <class F>
bool Decoder<F>::rowRuleAt(Level &lv, const AttrView &v, unsigned type) {
    const size_t state = static_cast<size_t>(objParam_);
    if (state >= kObjRows + kParamRows || row(state).blobType != type)
        return false;
    return applyRow(lv, v, type, state);
}

// The attribute v of blob type `type` into the field of state's row, which
// is of that type.
template <class F>
[[gnu::always_inline]] inline bool Decoder<F>::applyRow(Level &lv, const AttrView &v, unsigned type,
                                                        size_t state) {
    const bool isObj = state < kObjRows;
    const Field &f = row(state);
    if (F::kObjectsNeedHeader && state == 0 && msgHeader_ != kHeaderComplete)
        return false;

    void *rec = isObj ? static_cast<void *>(&lv.obj) : static_cast<void *>(&lv.param);
    if (type == BLOBMSG_TYPE_STRING) {
        const char *&text = isObj ? lv.objText.at[state] : lv.paramText.at[state - kObjRows];
        // Terminated inside the attribute and within the field's width:
        // the add reads the same text from the blob as from a copy.
        if (v.len != 0 && v.len <= f.width && v.data[v.len - 1] == '\0') {
            text = v.data;
        } else {
            copyText(fieldText(rec, f), f.width, v.data, v.len);
            text = fieldText(rec, f);
        }
    } else if (type == BLOBMSG_TYPE_INT16) {
        setFieldNumber(rec, f, v.u16());
    } else {
        setFieldNumber(rec, f, v.u32());
    }

    if (state == kObjRows - 1) {
        lv.current = F::addObject(head_, lv.name, lv.obj, lv.objText);
    } else if (state == kObjRows + kParamRows - 1) {
        if (lv.current != nullptr)
            F::addParam(lv.current, lv.param, lv.paramText);
        else
            HELP_LOG(ERROR, "libvynhelper{%s, %d}:Parameter %s without object dropped\n", F::kWalker,
                     __LINE__, lv.paramText(&lv.param, lv.param.ParamName));
        objParam_ = static_cast<int>(kObjRows);
        return true;
    }
    objParam_ = static_cast<int>(state + 1);
    return true;
}

template <class F>
void Decoder<F>::onInt32(Level &lv, const AttrView &v, int depth) {
    // The announced size at the top level is never object data (an empty
    // message would otherwise lose it to a pending field).
    const bool isSize = v.named(kKeyMsgSize);
    if (!(isSize && depth == 0)) {
        if (objParam_ == 0 && msgHeader_ >= 1 && msgHeader_ < kHeaderComplete) {
            storeHeaderWord(msg_, static_cast<size_t>(msgHeader_ - 1), v.u32(), F::kId,
                            F::kWalker);
            if (++msgHeader_ == kHeaderComplete && F::kLogsHeader)
                HELP_LOG(DEBUG, "libvynhelper{%s, %d}:Msg Header[%d:%d:%d:%d]\n", F::kWalker,
                         __LINE__, msg_.MainOper, msg_.SubOper, msg_.Owner, msg_.ReservdFlag);
            return;
        }
        if (stateRule<BLOBMSG_TYPE_INT32>(lv, v))
            return;
    }
    if (isSize) {
        msg_.MsgSize += v.u32();
        objParam_ = 0;
        msgHeader_ = 0;
    }
}

template <class F>
void Decoder<F>::walk(const char *data, size_t len, int depth, const char *name, size_t nameLen) {
    Level *lv = level(depth, name, nameLen);
    if (lv == nullptr)
        return;
    forEachAttr(data, len, [&](const AttrView &v) {
        switch (v.type) {
            case BLOBMSG_TYPE_TABLE:
                if (depth + 1 >= kMaxTableDepth)
                    break;
                objParam_ = 0;
                if (v.named(kKeyHeader)) {
                    msgHeader_ = 1;
                    walk(v.data, v.len, depth + 1, nullptr, 0);
                } else {
                    walk(v.data, v.len, depth + 1, v.name, v.nameLen);
                }
                break;
            case BLOBMSG_TYPE_STRING:
                stateRule<BLOBMSG_TYPE_STRING>(*lv, v);
                break;
            case BLOBMSG_TYPE_INT32:
                if (v.len >= 4)
                    onInt32(*lv, v, depth);
                break;
            case BLOBMSG_TYPE_INT16:
                if (v.len < 2)
                    break;
                if (F::kInt16 == Int16Use::State)
                    stateRule<BLOBMSG_TYPE_INT16>(*lv, v);
                else if (F::kInt16 == Int16Use::Print)
                    std::printf("%d\n", static_cast<int>(v.u16()));
                break;
            case BLOBMSG_TYPE_INT8:
                if (v.len >= 1)
                    std::printf("%d\n", static_cast<int>(v.u8()));
                break;
            case BLOBMSG_TYPE_INT64:
                if (v.len >= 8)
                    std::printf("%llu\n", static_cast<unsigned long long>(v.u64()));
                break;
            default:
                break;
        }
    });
}

}  // namespace vyn::codec
