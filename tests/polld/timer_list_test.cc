// The timer list: appending by count, printing, releasing, the log lines of
// each step, allocation failures and NULL arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "polld_test_support.h"

namespace vyn::test {
namespace {

// The timer list functions are called on real lists, and their effect is read from the ring links,
// from captured stderr for printing and from captured syslog for the rest. Where a test needs the
// raw head, it creates and deletes the list itself; elsewhere a TimerList does so. Deletion is
// logged at level 6 and appending at level 7, so those tests raise the global level first and
// TearDown restores it. Allocation failures are injected by AllocFailure, whose number selects the
// failing allocation.
class TimerListTest : public ::testing::Test {
  protected:
    void TearDown() override { unlibvynhelperLogLevel = 5; }

    // Formats a pointer as text, so that a logged address can be compared with a record noted
    // earlier.
    static std::string address(const void *p) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", p);
        return text;
    }
};

TEST_F(TimerListTest, NewListIsEmptyPrintsNothingAndDeletesItsHead) {
    TimeInfo *head = help_createTimerList();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->xLink.next, &head->xLink);
    EXPECT_EQ(head->xLink.prev, &head->xLink);
    // The four fields are combined with OR, so the result is 0 only if all of them are.
    EXPECT_EQ(head->unRequest_type | head->unOccurrence | head->unTimeOut | head->nReferenceCount, 0u);

    ::testing::internal::CaptureStderr();
    help_printTimerList(head);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    unlibvynhelperLogLevel = 6;
    SyslogCapture sys;
    // Noted before the call, because help_delTimerList sets head to null.
    const std::string addr = address(head);
    help_delTimerList(&head);
    EXPECT_EQ(head, nullptr);
    const auto info = logTexts(sys, LOG_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_TRUE(std::regex_match(info[0], std::regex("libvynhelper\\{help_delTimerList, [0-9]+\\}:Deleting : " +
                                                     addr + " Timer Node\n")))
        << info[0];
}

// A count of 0 is treated as 1 and written back to the description, while 1 and 3 stay as they
// were. With 3, the list reads {9, 9, 9} and then {1, 5, 30} three times; the entry added first
// shows that new ones go to the end.
TEST_F(TimerListTest, CountsAppendConsecutiveEqualEntries) {
    struct Case {
        uint32_t count;
        size_t appended;
        uint32_t countAfter;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {3, 3, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        TimerList list;
        list.add(9, 9, 9);
        TimeInfo desc{};
        desc.unRequest_type = 1;
        desc.unOccurrence = 5;
        desc.unTimeOut = 30;
        desc.nReferenceCount = c.count;
        EXPECT_EQ(help_addTimerList(list.head(), &desc), 0);
        EXPECT_EQ(desc.nReferenceCount, c.countAfter);
        std::vector<Timer> want{{9, 9, 9}};
        want.insert(want.end(), c.appended, Timer{1, 5, 30});
        EXPECT_EQ(list.entries(), want);
        // Entries are copies: the description changes nothing after the call.
        desc.unTimeOut = 99;
        EXPECT_EQ(list.entries(), want);
    }
}

TEST_F(TimerListTest, SameDescriptionTwiceAppendsTwiceAndEntriesCarryNoCount) {
    TimerList list;
    TimeInfo desc{};
    desc.unRequest_type = 4;
    EXPECT_EQ(help_addTimerList(list.head(), &desc), 0);
    // The first call left the count at 1, so the second appends one more entry. That count stays
    // in the description; the entries themselves hold 0.
    EXPECT_EQ(help_addTimerList(list.head(), &desc), 0);
    EXPECT_EQ(list.entries(), (std::vector<Timer>{{4, 0, 0}, {4, 0, 0}}));
    for (const list_head *p = list.head()->xLink.next; p != &list.head()->xLink; p = p->next)
        EXPECT_EQ(reinterpret_cast<const TimeInfo *>(reinterpret_cast<const char *>(p) -
                                                     offsetof(TimeInfo, xLink))->nReferenceCount, 0u);
    // The ring is whole both ways.
    EXPECT_EQ(list.head()->xLink.prev->prev->prev, &list.head()->xLink);
}

TEST_F(TimerListTest, AddLogsTheDescriptionWithItsDefaultedCount) {
    TimerList list;
    unlibvynhelperLogLevel = 7;
    SyslogCapture sys;
    // Passes 0, yet the line must show 1: the default is applied before the description is logged.
    list.add(1, 2, 3, 0);
    const auto debug = logTexts(sys, LOG_DEBUG);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_TRUE(std::regex_match(debug[0], std::regex(
        "libvynhelper\\{help_addTimerList, [0-9]+\\}:pxTimeInfo \\[unRequest_type: 1 unOccurrence: 2 "
        "unTimeOut: 3 nReferenceCount: 1\n")))
        << debug[0];
}

TEST_F(TimerListTest, PrintWritesOneLinePerEntryInOrder) {
    TimerList list;
    // A count of 2 prints two equal lines, and the largest 32-bit value must come out unsigned.
    list.add(1, 5, 30).add(4294967295u, 0, 7, 2);
    ::testing::internal::CaptureStderr();
    help_printTimerList(list.head());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Request_type: 1 Occurance: 5 Timeout: 30]\n"
              "[Request_type: 4294967295 Occurance: 0 Timeout: 7]\n"
              "[Request_type: 4294967295 Occurance: 0 Timeout: 7]\n");
}

TEST_F(TimerListTest, DeleteReleasesEveryEntryThenTheHead) {
    TimeInfo *head = help_createTimerList();
    TimeInfo desc{};
    desc.nReferenceCount = 3;
    ASSERT_EQ(help_addTimerList(head, &desc), 0);
    std::vector<std::string> order;  // entries in list order, then the head
    // Addresses are collected while the records still exist; after the deletion the ring can no
    // longer be walked.
    for (const list_head *p = head->xLink.next; p != &head->xLink; p = p->next)
        order.push_back(address(reinterpret_cast<const char *>(p) - offsetof(TimeInfo, xLink)));
    order.push_back(address(head));
    unlibvynhelperLogLevel = 6;
    SyslogCapture sys;
    help_delTimerList(&head);
    EXPECT_EQ(head, nullptr);
    const auto info = logTexts(sys, LOG_INFO);
    ASSERT_EQ(info.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_NE(info[i].find(":Deleting : " + order[i] + " Timer Node\n"), std::string::npos) << info[i];
}

TEST_F(TimerListTest, RecordsComeFromTheObjectListAllocator) {
    const long before = allocCalls();
    TimerList list;
    list.add(1, 1, 1, 3);
    // One allocation for the head and three for the entries; before was read ahead of the
    // constructor so that the head is included.
    EXPECT_EQ(allocCalls() - before, 4);
}

TEST_F(TimerListTest, FailedEntryAllocationKeepsEarlierEntriesAndAWholeRing) {
    TimerList list;
    TimeInfo desc{};
    desc.unRequest_type = 2;
    desc.nReferenceCount = 3;
    SyslogCapture sys;
    {
        AllocFailure fail(2);  // the second pass
        // Of the three entries asked for, the first is already linked when the second allocation
        // fails. The call reports -1 but does not take that entry back.
        EXPECT_EQ(help_addTimerList(list.head(), &desc), -1);
    }
    EXPECT_EQ(list.entries(), (std::vector<Timer>{{2, 0, 0}}));
    // The last entry leads back to the head, so no half-linked record was left behind and the list
    // can still be released.
    EXPECT_EQ(list.head()->xLink.prev->next, &list.head()->xLink);
    const auto crit = logTexts(sys, LOG_CRIT);
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_TRUE(std::regex_match(crit[0], std::regex(
        "libvynhelper\\{help_addTimerList, [0-9]+\\}:Malloc failed for new timer node of polld 12 \n")));
}

TEST_F(TimerListTest, FailedHeadAllocationGivesNull) {
    SyslogCapture sys;
    AllocFailure fail(1);
    EXPECT_EQ(help_createTimerList(), nullptr);
    const auto crit = logTexts(sys, LOG_CRIT);
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_TRUE(std::regex_match(crit[0], std::regex(
        "libvynhelper\\{help_createTimerList, [0-9]+\\}:Malloc failed in creating polld head timer node 12 \n")));
}

TEST_F(TimerListTest, NullArgumentsAreLoggedErrorsNotCrashes) {
    TimerList list;
    TimeInfo desc{};
    TimeInfo *none = nullptr;
    SyslogCapture sys;
    EXPECT_EQ(help_addTimerList(nullptr, &desc), -1);
    EXPECT_EQ(help_addTimerList(list.head(), nullptr), -1);
    // Two different nulls: here the pointer to the head variable is missing, in the next call the
    // variable exists but holds no list. Together with the two refused appends and the print, that
    // makes five error lines.
    help_delTimerList(nullptr);
    help_delTimerList(&none);
    help_printTimerList(nullptr);
    EXPECT_EQ(logTexts(sys, LOG_ERR).size(), 5u);
    EXPECT_TRUE(list.entries().empty());
    EXPECT_EQ(desc.nReferenceCount, 0u);  // refused before anything was done
}

}  // namespace
}  // namespace vyn::test
