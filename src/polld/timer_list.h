// The polling timer list: a circular list of TimeInfo entries behind a head
// of the same type, read by position (entry k belongs to item k of a polling
// message).
#pragma once

#include <cstddef>

#include "libvynhelper.h"

namespace vyn::polld {

inline TimeInfo *timerOf(list_head *link) {
    return reinterpret_cast<TimeInfo *>(reinterpret_cast<char *>(link) - offsetof(TimeInfo, xLink));
}
inline const TimeInfo *timerOf(const list_head *link) {
    return reinterpret_cast<const TimeInfo *>(reinterpret_cast<const char *>(link) -
                                              offsetof(TimeInfo, xLink));
}

// help_createTimerList: a new, empty head, or nullptr (logged).
TimeInfo *createTimerList();

// help_addTimerList on a valid head and description: 0, or -1 when an entry
// cannot be allocated (the entries appended before stay).
int addTimers(TimeInfo &head, TimeInfo &desc);

// help_delTimerList on a valid head; the caller clears its pointer.
void deleteTimerList(TimeInfo *head);

// help_printTimerList on a valid head.
void printTimerList(const TimeInfo &head);

// Reads the list by position, one item after the other, in O(1) per item:
// the same entries as looking entry k up from the head for k = 0, 1, ...
class TimerCursor {
  public:
    explicit TimerCursor(const TimeInfo &head) : anchor_(&head.xLink), pos_(head.xLink.next) {}
    // The entry of the next item, or nullptr when the list has no more.
    const TimeInfo *next() {
        if (pos_ == anchor_)
            return nullptr;
        const TimeInfo *entry = timerOf(pos_);
        pos_ = pos_->next;
        // The entry after the next one, as the item walks ask for their
        // records ahead: its link was asked for a step before.
        if (pos_ != anchor_ && pos_->next != anchor_)
            __builtin_prefetch(pos_->next);
        return entry;
    }

  private:
    const list_head *anchor_;
    const list_head *pos_;
};

}  // namespace vyn::polld
