// The polling decoder: one pass over the attributes in message order,
// descending into tables, driven by three states (object and parameter
// position, header position, timer position). Attributes are recognised by
// type and position; names are compared only for "Mgh" and the timers.
#include "polld/polld_decoder.h"

#include "codec/blob_view.h"
#include "codec/decoder.h"
#include "internal/text.h"
#include "libhelper.h"
#include "polld/polld_format.h"

namespace vyn::polld {

unsigned nPolldObjParamCount = 0;
unsigned nPolldMsgHeaderCount = 0;
unsigned nPolldTimerCount = 0;

namespace {

constexpr const char kWalker[] = "help_fillTableValuePolld";

// Object and parameter positions of nPolldObjParamCount.
enum ObjState : unsigned {
    kSid = 0, kOid = 1, kObjOper = 2, kObjFlag = 3,
    kParamName = 4, kParamId = 5, kParamValue = 6, kParamFlag = 7,
};
// Timer positions of nPolldTimerCount.
enum TimerState : unsigned {
    kObjTimerType = 4, kObjTimerOcc = 5, kObjTimerOut = 6,
    kParamTimerType = 8, kParamTimerOcc = 9, kParamTimerOut = 10,
};
constexpr unsigned kHeaderFirst = 1;
constexpr unsigned kHeaderComplete = 5;

enum class TimerAction : uint8_t { HoldType, HoldOccurrence, Append };

// The timer rows: after an object's numbers every name is checked; after a
// parameter only the first ("rt"), the next two INT32 are taken as they come.
struct TimerRow {
    unsigned state;
    const char *name;  // nullptr: any name
    TimerAction action;
    unsigned next;
};
constexpr std::array<TimerRow, 6> kTimerRows{{
    {kObjTimerType, kTimerFields[0].key, TimerAction::HoldType, kObjTimerOcc},
    {kObjTimerOcc, kTimerFields[1].key, TimerAction::HoldOccurrence, kObjTimerOut},
    {kObjTimerOut, kTimerFields[2].key, TimerAction::Append, kObjTimerType},
    {kParamTimerType, kTimerFields[0].key, TimerAction::HoldType, kParamTimerOcc},
    {kParamTimerOcc, nullptr, TimerAction::HoldOccurrence, kParamTimerOut},
    {kParamTimerOut, nullptr, TimerAction::Append, kParamTimerType},
}};

// What one table's walk keeps. Texts are cleared by their first byte: every
// copy into them terminates.
struct Level {
    char objName[HELP_NAME_LEN];
    char paramName[HELP_NAME_LEN];
    char paramValue[HELP_VALUE_LEN];
    uint16_t sid = 0;
    uint16_t oid = 0;
    uint32_t objOper = 0;
    int16_t paramId = 0;
    ObjList *current = nullptr;
    TimeInfo timer{};  // the held request type and occurrence, then the description appended

    Level() { objName[0] = paramName[0] = paramValue[0] = '\0'; }
};

class Walker {
  public:
    Walker(MsgHeader &msg, TimeInfo &timers)
        : msg_(msg), head_(static_cast<ObjList *>(msg.ObjListHead)), timers_(timers) {}

    void walk(const char *data, size_t len, int depth, const codec::AttrView *table);

  private:
    void onString(Level &lv, const codec::AttrView &v);
    void onInt16(Level &lv, uint16_t value);
    void onInt32(Level &lv, const codec::AttrView &v, const codec::AttrView *table);
    void headerStep(uint32_t value);
    void timerStep(Level &lv, const codec::AttrView &v, uint32_t value);

    MsgHeader &msg_;
    ObjList *head_;
    TimeInfo &timers_;
};

void Walker::onString(Level &lv, const codec::AttrView &v) {
    if (nPolldObjParamCount == kParamName) {
        copyText(lv.paramName, v.data, v.len);
        nPolldObjParamCount = kParamId;
    } else if (nPolldObjParamCount == kParamValue) {
        copyText(lv.paramValue, v.data, v.len);
        nPolldObjParamCount = kParamFlag;
    }
}

void Walker::onInt16(Level &lv, uint16_t value) {
    switch (nPolldObjParamCount) {
        case kSid: lv.sid = value; nPolldObjParamCount = kOid; break;
        case kOid: lv.oid = value; nPolldObjParamCount = kObjOper; break;
        case kParamId: lv.paramId = static_cast<int16_t>(value); nPolldObjParamCount = kParamValue; break;
        default: break;
    }
}

void Walker::headerStep(uint32_t value) {
    if (nPolldMsgHeaderCount < kHeaderFirst || nPolldMsgHeaderCount >= kHeaderComplete)
        return;
    storeHeaderWord(msg_, nPolldMsgHeaderCount - kHeaderFirst, value, HELP_FLAVOUR_VALUE, kWalker);
    ++nPolldMsgHeaderCount;
}

void Walker::timerStep(Level &lv, const codec::AttrView &v, uint32_t value) {
    for (const TimerRow &row : kTimerRows) {
        if (row.state != nPolldTimerCount)
            continue;
        if (row.name != nullptr && !v.named(row.name, std::strlen(row.name)))
            return;
        switch (row.action) {
            case TimerAction::HoldType: lv.timer.unRequest_type = value; break;
            case TimerAction::HoldOccurrence: lv.timer.unOccurrence = value; break;
            case TimerAction::Append:
                lv.timer.unTimeOut = value;
                // Through the exported call, as a caller's own appends go; a
                // failed allocation is logged there and otherwise ignored.
                (void)help_addTimerList(&timers_, &lv.timer);
                break;
        }
        nPolldTimerCount = row.next;
        return;
    }
}

void Walker::onInt32(Level &lv, const codec::AttrView &v, const codec::AttrView *table) {
    const uint32_t value = v.u32();
    switch (nPolldObjParamCount) {
        case kSid:
            headerStep(value);
            timerStep(lv, v, value);
            break;
        case kObjOper:
            lv.objOper = value;
            nPolldObjParamCount = kObjFlag;
            break;
        case kObjFlag:
            // Objects at the top level, outside any table, get an empty name.
            if (table != nullptr)
                copyText(lv.objName, table->name, table->nameLen);
            lv.current = help_addObjList(head_, lv.objName, lv.sid, lv.oid, lv.objOper, value);
            nPolldTimerCount = kObjTimerType;
            nPolldObjParamCount = kParamName;
            break;
        case kParamFlag:
            if (lv.current != nullptr)
                help_addParamList(lv.current, lv.paramName, lv.paramId, lv.paramValue, value);
            else
                HELP_LOG(ERROR, "libvynhelper{%s, %d}:Parameter %s without object dropped\n", kWalker,
                         __LINE__, lv.paramName);
            nPolldObjParamCount = kParamName;
            nPolldTimerCount = kParamTimerType;
            break;
        default:
            timerStep(lv, v, value);
            break;
    }
}

void Walker::walk(const char *data, size_t len, int depth, const codec::AttrView *table) {
    Level lv;
    codec::forEachAttr(data, len, [&](const codec::AttrView &v) {
        switch (v.type) {
            case BLOBMSG_TYPE_TABLE:
                // Deeper tables are skipped whole, as the message decoder does.
                if (depth + 1 >= codec::kMaxTableDepth)
                    break;
                nPolldObjParamCount = kSid;
                if (v.named(kKeyHeader)) {
                    nPolldMsgHeaderCount = kHeaderFirst;
                    walk(v.data, v.len, depth + 1, nullptr);
                } else {
                    walk(v.data, v.len, depth + 1, &v);
                }
                break;
            case BLOBMSG_TYPE_STRING:
                onString(lv, v);
                break;
            case BLOBMSG_TYPE_INT16:
                if (v.len >= 2)
                    onInt16(lv, v.u16());
                break;
            case BLOBMSG_TYPE_INT32:
                if (v.len >= 4)
                    onInt32(lv, v, table);
                break;
            case BLOBMSG_TYPE_INT8:
                if (v.len >= 1)
                    HELP_LOG(INFO, "libvynhelper{%s, %d}:%d\n", kWalker, __LINE__,
                             static_cast<int>(v.u8()));
                break;
            case BLOBMSG_TYPE_INT64:
                if (v.len >= 8)
                    HELP_LOG(INFO, "libvynhelper{%s, %d}:%llu\n", kWalker, __LINE__,
                             static_cast<unsigned long long>(v.u64()));
                break;
            default:
                break;
        }
    });
}

}  // namespace

void blobToObjListPolld(const char *data, size_t len, MsgHeader &msg, TimeInfo &timers) {
    // Every message starts from the states of a fresh process: what a
    // truncated message left behind must not turn into objects or timers of
    // the next one.
    nPolldObjParamCount = 0;
    nPolldMsgHeaderCount = 0;
    nPolldTimerCount = 0;
    if (!carriesObjects(msg.SubOper)) {
        HELP_LOG(INFO,
                 "libvynhelper{%s, %d}:Message header created with wrong sub operation, ideally "
                 "should not reach here...\n",
                 "help_blobToObjListPolld", __LINE__);
        return;
    }
    Walker(msg, timers).walk(data, len, 0, nullptr);
}

}  // namespace vyn::polld
