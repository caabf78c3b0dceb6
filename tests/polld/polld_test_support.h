// Helpers of the polling tests: timer lists and value-flavour messages that
// clean up after themselves, the hand-written polling message, log lines.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "libhelper.h"
#include "libvynhelper.h"
#include "reference_encoder.h"
#include "test_support.h"

namespace vyn::test {

// Tests build timer lists and messages through the C library, but hold them in TimerList and
// ValueMessage, which release them at the end of the scope. Neither can be copied, since two
// owners would release the same list twice. The reading methods walk the library's rings and
// return plain vectors, in which Timer gives entries an equality and a printed form for failed
// checks. The functions at the end supply a common message, its reference encoding and the
// captured log lines.
struct Timer {
    uint32_t rt, oc, to;
    bool operator==(const Timer &o) const { return rt == o.rt && oc == o.oc && to == o.to; }
};

inline std::ostream &operator<<(std::ostream &os, const Timer &t) {
    return os << "[" << t.rt << " " << t.oc << " " << t.to << "]";
}

class TimerList {
  public:
    TimerList() : head_(help_createTimerList()) {}
    ~TimerList() {
        // help_delTimerList logs an error for a null head, and such a line would upset tests that
        // count errors.
        if (head_ != nullptr)
            help_delTimerList(&head_);
    }
    TimerList(const TimerList &) = delete;
    TimerList &operator=(const TimerList &) = delete;

    TimeInfo *head() { return head_; }
    // count is the number of equal entries to append, and 0 appends one. The description is a
    // local copy because help_addTimerList writes the defaulted count back into it.
    TimerList &add(uint32_t rt, uint32_t oc, uint32_t to, uint32_t count = 0) {
        TimeInfo desc{};
        desc.unRequest_type = rt;
        desc.unOccurrence = oc;
        desc.unTimeOut = to;
        desc.nReferenceCount = count;
        help_addTimerList(head_, &desc);
        return *this;
    }
    std::vector<Timer> entries() const {
        std::vector<Timer> out;
        // The list is a ring through its head, which holds no timer: the walk starts after the
        // head and ends on reaching it. Subtracting the offset of xLink turns a link into its
        // record.
        for (const list_head *p = head_->xLink.next; p != &head_->xLink; p = p->next) {
            const TimeInfo *t = reinterpret_cast<const TimeInfo *>(
                reinterpret_cast<const char *>(p) - offsetof(TimeInfo, xLink));
            out.push_back({t->unRequest_type, t->unOccurrence, t->unTimeOut});
        }
        return out;
    }

  private:
    TimeInfo *head_;
};

// A value-flavour message with its own list head.
class ValueMessage {
  public:
    explicit ValueMessage(uint32_t subOper = 4, uint32_t mainOper = 1, uint32_t owner = 4,
                          int32_t reservd = 0)
        : msg(newMessage(HELP_SUBOPER_VALUE_MASK, mainOper, owner, reservd)) {
        msg.SubOper = subOper;  // the list stays of the value flavour
    }
    ~ValueMessage() {
        // Tests may have changed SubOper, to 8 for example, but the list is still of the value
        // flavour and must be released as such.
        msg.SubOper = HELP_SUBOPER_VALUE_MASK;
        help_delMsg(&msg, 1);
    }
    ValueMessage(const ValueMessage &) = delete;
    ValueMessage &operator=(const ValueMessage &) = delete;

    ObjList *head() { return static_cast<ObjList *>(msg.ObjListHead); }
    ObjList *object(const char *name, uint16_t sid = 1, uint16_t oid = 1, uint32_t oo = 0,
                    uint32_t of = 0) {
        return help_addObjList(head(), name, sid, oid, oo, of);
    }
    static void param(ObjList *obj, const char *name, int16_t id, const char *value, uint32_t flag = 0) {
        help_addParamList(obj, name, id, value, flag);
    }
    std::vector<ObjList *> objects() {
        std::vector<ObjList *> out;
        for (list_head *p = head()->ObjLink.next; p != &head()->ObjLink; p = p->next)
            out.push_back(reinterpret_cast<ObjList *>(reinterpret_cast<char *>(p) -
                                                      offsetof(ObjList, ObjLink)));
        return out;
    }
    static std::vector<ParamList *> params(ObjList *o) {
        std::vector<ParamList *> out;
        // The ring's head is embedded in the object, so an object without parameters links to
        // itself and gives an empty vector.
        for (list_head *p = o->ParamHead.ParamLink.next; p != &o->ParamHead.ParamLink; p = p->next)
            out.push_back(reinterpret_cast<ParamList *>(reinterpret_cast<char *>(p) -
                                                        offsetof(ParamList, ParamLink)));
        return out;
    }

    MsgHeader msg;
};

// Objects A (two parameters), B (none) and C (one).
inline void fillMix(ValueMessage &m) {
    ObjList *a = m.object("A.", 1, 1);
    ValueMessage::param(a, "a1", 1, "x");
    ValueMessage::param(a, "a2", 2, "y");
    // Left without parameters on purpose: B is then an item itself, which brings the message to
    // four.
    m.object("B.", 2, 2);
    ObjList *c = m.object("C.", 3, 3);
    ValueMessage::param(c, "c1", 3, "z");
}

inline void referencePolld(blob_buf *buf, ValueMessage &m, TimerList &timers,
                           std::vector<int> *buflenBeforeObject = nullptr) {
    referencePolldEncode(buf, m.msg, timers.head(), buflenBeforeObject);
}

// The texts of the syslog lines of one priority, in order.
inline std::vector<std::string> logTexts(const SyslogCapture &sys, int priority) {
    std::vector<std::string> out;
    for (const SyslogEntry &e : sys.entries())
        if (e.priority == priority)
            out.push_back(e.text);
    return out;
}

}  // namespace vyn::test
