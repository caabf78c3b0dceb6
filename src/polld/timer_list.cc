// Creating, appending to, printing and releasing timer lists. Records come
// from help_calloc and go back through help_free, with this library's unit
// named as their origin.
#include "polld/timer_list.h"

#include <cerrno>
#include <cstdio>

#include "libhelper.h"

namespace vyn::polld {
namespace {

// Builds, prints and frees circular lists in which the head and the entries are the same record
// type, joined through xLink. A new head links to itself, addTimers copies one description into as
// many tail entries as its count asks for, and the walks run from the head's link until they meet
// it again. Records come from newRecord and leave through releaseRecord, so both sides name the
// same origin.
constexpr const char kOrigin[] = "vyn_common";

TimeInfo *newRecord(int line) {
    return static_cast<TimeInfo *>(help_calloc(1, sizeof(TimeInfo), kOrigin, line));
}

void releaseRecord(TimeInfo *rec) {
    HELP_LOG(INFO, "libvynhelper{%s, %d}:Deleting : %p Timer Node\n", "help_delTimerList", __LINE__,
             static_cast<void *>(rec));
    // Unlinking writes through the record's own link to both neighbours, so it has to come before
    // the free.
    list_del(&rec->xLink);
    help_free(rec, kOrigin, __LINE__);
}

}  // namespace

TimeInfo *createTimerList() {
    TimeInfo *head = newRecord(__LINE__);
    if (head == nullptr) {
        HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:Malloc failed in creating polld head timer node %d \n",
                 "help_createTimerList", __LINE__, ENOMEM);
        return nullptr;
    }
    INIT_LIST_HEAD(&head->xLink);
    return head;
}

int addTimers(TimeInfo &head, TimeInfo &desc) {
    // The 0 is raised to 1 in the caller's own record and stays there after the call. A count of 3
    // appends three equal entries.
    if (desc.nReferenceCount == 0)
        desc.nReferenceCount = 1;
    HELP_LOG(DEBUG,
             "libvynhelper{%s, %d}:pxTimeInfo [unRequest_type: %u unOccurrence: %u unTimeOut: %u "
             "nReferenceCount: %u\n",
             "help_addTimerList", __LINE__, desc.unRequest_type, desc.unOccurrence, desc.unTimeOut,
             desc.nReferenceCount);
    // The count is read again before every pass, as the description is the
    // caller's record.
    for (uint32_t pass = 0; pass < desc.nReferenceCount; ++pass) {
        TimeInfo *entry = newRecord(__LINE__);
        if (entry == nullptr) {
            HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:Malloc failed for new timer node of polld %d \n",
                     "help_addTimerList", __LINE__, ENOMEM);
            return -1;
        }
        // The count is not copied: it is already spent as the number of entries.
        entry->unRequest_type = desc.unRequest_type;
        entry->unOccurrence = desc.unOccurrence;
        entry->unTimeOut = desc.unTimeOut;
        list_add_tail(&entry->xLink, &head.xLink);
    }
    return 0;
}

void deleteTimerList(TimeInfo *head) {
    for (list_head *pos = head->xLink.next; pos != &head->xLink;) {
        // Read before the release, which frees the record holding pos.
        list_head *next = pos->next;
        releaseRecord(timerOf(pos));
        pos = next;
    }
    // The head goes last because the loop compares against its link. By now it is linked to itself
    // again, so list_del on it is harmless.
    releaseRecord(head);
}

void printTimerList(const TimeInfo &head) {
    TimerCursor cursor(head);
    while (const TimeInfo *t = cursor.next())
        std::fprintf(stderr, "[Request_type: %u Occurance: %u Timeout: %u]\n", t->unRequest_type,
                     t->unOccurrence, t->unTimeOut);
}

}  // namespace vyn::polld
