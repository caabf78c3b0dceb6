// The object-list library: adds, text cutting, list order, failure paths,
// bare parameter lists, printing, and the list-head constructors.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "libhelper.h"
#include "libvynhelper.h"
#include "test_support.h"

namespace {

using vyn::test::AllocFailure;
using vyn::test::SyslogCapture;

// Walks the circular list from the anchor's next link until it comes back to the anchor, so the
// anchor is not in the result and an empty list gives an empty vector. The anchor must already be
// linked to itself or to records: a zeroed one would send the walk through a null pointer.
template <class Rec>
std::vector<Rec *> records(list_head *anchor, size_t linkOffset) {
    std::vector<Rec *> out;
    // Each link sits inside its record, so stepping back linkOffset bytes from the link gives the
    // record's start. The vector only borrows the records; the list still owns them.
    for (list_head *p = anchor->next; p != anchor; p = p->next)
        out.push_back(reinterpret_cast<Rec *>(reinterpret_cast<char *>(p) - linkOffset));
    return out;
}

std::vector<ObjList *> objects(ObjList *head) {
    return records<ObjList>(&head->ObjLink, offsetof(ObjList, ObjLink));
}
// Only for objects made by an add function: the head from HELP_CREATE_OBJ has null links in its
// own ParamHead, which this walk can't follow.
std::vector<ParamList *> params(ObjList *obj) {
    return records<ParamList>(&obj->ParamHead.ParamLink, offsetof(ParamList, ParamLink));
}

// Releases a value-flavour list together with its heap head. help_delMsg takes a message, so the
// head is wrapped in a temporary one whose SubOper 1 selects the value flavour; the second
// argument 1 frees the head too, so head must come from HELP_CREATE_OBJ.
void freeValueList(ObjList *head) {
    MsgHeader msg{};
    msg.SubOper = 1;
    msg.ObjListHead = head;
    help_delMsg(&msg, 1);
}

TEST(ObjList, AddsLinkAtTheTailAndKeepTheValues) {
    ObjList *head = HELP_CREATE_OBJ();
    ASSERT_NE(head, nullptr);
    ObjList *a = help_addObjList(head, "A.", 1, 2, 3, 4);
    ObjList *b = help_addObjList(head, "B.", 5, 6, 7, 8);
    ASSERT_TRUE(a && b);
    // The extreme numbers check that ParamId keeps its sign and ParamFlag all 32 bits.
    help_addParamList(a, "p1", -1, "v1", 0xffffffffu);
    help_addParamList(a, "p2", 32767, "v2", 1);

    ASSERT_EQ(objects(head), (std::vector<ObjList *>{a, b}));
    // records() follows only the next links, so the backward link is checked on its own: a tail
    // insertion must leave the head's prev at the newest record.
    EXPECT_EQ(head->ObjLink.prev, &b->ObjLink);
    EXPECT_STREQ(a->ObjName, "A.");
    EXPECT_EQ(a->Sid, 1);
    EXPECT_EQ(a->Oid, 2);
    EXPECT_EQ(a->ObjOper, 3u);
    EXPECT_EQ(a->ObjFlag, 4u);
    auto ps = params(a);
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_STREQ(ps[0]->ParamName, "p1");
    EXPECT_STREQ(ps[0]->ParamValue, "v1");
    EXPECT_EQ(ps[0]->ParamId, -1);
    EXPECT_EQ(ps[0]->ParamFlag, 0xffffffffu);
    EXPECT_STREQ(ps[1]->ParamName, "p2");
    // A new object starts with an empty, self-linked parameter list.
    EXPECT_EQ(b->ParamHead.ParamLink.next, &b->ParamHead.ParamLink);
    EXPECT_EQ(b->ParamHead.ParamLink.prev, &b->ParamHead.ParamLink);
    freeValueList(head);
}

// The lengths lie on both sides of each limit: names keep at most 255 characters and values 1023.
// A text of 256, for example, loses one character as a name but stays whole as a value, while 1024
// is cut to 255 and 1023.
TEST(ObjList, TextsAreCutToTheFieldWidthLessOne) {
    struct Case {
        size_t length;
        size_t nameKept, valueKept;
    } cases[] = {{0, 0, 0}, {255, 255, 255}, {256, 255, 256}, {257, 255, 257},
                 {1023, 255, 1023}, {1024, 255, 1023}, {1500, 255, 1023}};
    ObjList *head = HELP_CREATE_OBJ();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'x');
        ObjList *obj = help_addObjList(head, text.c_str(), 0, 0, 0, 0);
        ParamList *p = help_addParamList(obj, text.c_str(), 0, text.c_str(), 0);
        ASSERT_TRUE(obj && p);
        // Comparing whole strings checks the kept characters and the terminator as well as the
        // length.
        EXPECT_EQ(std::string(obj->ObjName), std::string(c.nameKept, 'x'));
        EXPECT_EQ(std::string(p->ParamName), std::string(c.nameKept, 'x'));
        EXPECT_EQ(std::string(p->ParamValue), std::string(c.valueKept, 'x'));
    }
    freeValueList(head);
}

// The 2000-character text is longer than any field it is put in, so each strlen below equals that
// field's width less one.
TEST(ObjList, AttrAndAcsTextsAreCutToTheirOwnWidths) {
    const std::string longText(2000, 'y');
    const char *t = longText.c_str();
    ObjAttrList head{};
    // A zeroed head has null links; it must point to itself before the first record is linked at
    // its tail.
    INIT_LIST_HEAD(&head.ObjLink);
    ObjAttrList *obj = help_addObjAttrList(&head, t, t, 9);
    ASSERT_NE(obj, nullptr);
    // The five numbers all differ, so a bound or flag stored in the wrong field would show up
    // below.
    ParamAttrList *p = help_addParamAttrList(obj, t, t, t, t, t, -1, 2, -3, 4, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(strlen(obj->ObjName), 255u);
    EXPECT_EQ(strlen(obj->ObjWn), 127u);
    EXPECT_EQ(obj->ObjAttrFlag, 9u);
    EXPECT_EQ(strlen(p->ParamPr), 63u);
    EXPECT_EQ(strlen(p->ParamPw), 127u);
    EXPECT_EQ(strlen(p->ParamPvv), 1023u);
    EXPECT_EQ(strlen(p->ParamValue), 1023u);
    EXPECT_EQ(p->ParamMinVal, -1);
    EXPECT_EQ(p->ParamMaxVal, 2);
    EXPECT_EQ(p->ParamMinLen, -3);
    EXPECT_EQ(p->ParamMaxLen, 4);
    EXPECT_EQ(p->ParamFlag, 5u);
    MsgHeader msg{};
    msg.SubOper = 8;
    msg.ObjListHead = &head;
    // SubOper 8 makes help_delMsg release attribute records; the 0 keeps it from freeing the head,
    // which is on the stack here.
    help_delMsg(&msg, 0);

    ObjACSList acs{};
    INIT_LIST_HEAD(&acs.ObjLink);
    ObjACSList *ao = help_addAcsObjList(&acs, t, 1, 2);
    ASSERT_NE(ao, nullptr);
    ParamACSList *ap = help_addAcsParamList(ao, "n", nullptr, 3);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(strlen(ao->ObjName), 255u);
    EXPECT_STREQ(ap->ParamValue, "");  // a NULL text counts as ""
    // SubOper and ObjListHead must change together, because SubOper decides which record type the
    // list is released as.
    msg.SubOper = 0x10;
    msg.ObjListHead = &acs;
    help_delMsg(&msg, 0);
}

TEST(ObjList, NullObjectOrHeadIsLoggedAndGivesNull) {
    SyslogCapture sys;
    EXPECT_EQ(help_addObjList(nullptr, "a", 0, 0, 0, 0), nullptr);
    EXPECT_EQ(help_addParamList(nullptr, "a", 0, "v", 0), nullptr);
    EXPECT_EQ(help_addObjAttrList(nullptr, "a", "w", 0), nullptr);
    EXPECT_EQ(help_addParamAttrList(nullptr, "a", "", "", "", "", 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(help_addAcsObjList(nullptr, "a", 0, 0), nullptr);
    EXPECT_EQ(help_addAcsParamList(nullptr, "a", "v", 0), nullptr);
    EXPECT_EQ(help_paramListOnly(nullptr, "a", 0, "v", 0), nullptr);
    // Seven entries for seven calls: each refusal is logged once, as an error.
    ASSERT_EQ(sys.entries().size(), 7u);
    for (const auto &e : sys.entries())
        EXPECT_EQ(e.priority, LOG_ERR);
}

TEST(ObjList, FailedAllocationIsLoggedAndLeavesTheListAlone) {
    ObjList *head = HELP_CREATE_OBJ();
    ObjList *obj = help_addObjList(head, "A.", 0, 0, 0, 0);
    SyslogCapture sys;
    {
        // Lives only inside this block: head and obj are allocated before it, and the checks and
        // the release run after it is gone.
        AllocFailure fail = AllocFailure::all();
        EXPECT_EQ(help_addObjList(head, "B.", 0, 0, 0, 0), nullptr);
        EXPECT_EQ(help_addParamList(obj, "p", 0, "v", 0), nullptr);
    }
    EXPECT_EQ(sys.entries().size(), 2u);
    // A failed add must not leave a half-built record linked, neither in the object list nor under
    // obj.
    EXPECT_EQ(objects(head).size(), 1u);
    EXPECT_TRUE(params(obj).empty());
    freeValueList(head);
}

TEST(ObjList, BareParameterListIsFilledInOrderAndReleased) {
    ParamList *head = HELP_CREATE_PARAM();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->ParamLink.next, &head->ParamLink);
    for (const char *n : {"a", "b", "c"})
        ASSERT_NE(help_paramListOnly(head, n, 0, n, 1), nullptr);
    auto ps = records<ParamList>(&head->ParamLink, offsetof(ParamList, ParamLink));
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_STREQ(ps[0]->ParamName, "a");
    EXPECT_STREQ(ps[2]->ParamValue, "c");

    // The head links to itself again afterwards, so the same list can be filled anew, as the next
    // add shows.
    help_delParam(head, HELP_DELPARAM_RECORDS);  // keeps the head, empty
    EXPECT_EQ(head->ParamLink.next, &head->ParamLink);
    ASSERT_NE(help_paramListOnly(head, "d", 0, "d", 1), nullptr);
    help_delParam(head, HELP_DELPARAM_ALL);      // the records and the head
    // A null head is accepted and nothing happens.
    help_delParam(nullptr, HELP_DELPARAM_ALL);
}

TEST(ObjList, PrintShowsEveryFlavour) {
    ObjList *head = HELP_CREATE_OBJ();
    ObjList *obj = help_addObjList(head, "Device.A.", 3, 7, 2, 0);
    help_addParamList(obj, "Enable", 1, "true", 0);
    ::testing::internal::CaptureStdout();
    help_printObj(head, 4);
    help_printObj(head, 0x20);    // no flavour: nothing
    help_printObj(nullptr, 4);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Device.A."), std::string::npos) << out;
    EXPECT_NE(out.find("Enable"), std::string::npos) << out;
    EXPECT_NE(out.find("true"), std::string::npos) << out;
    // First and last occurrence coincide, so the name was printed exactly once: the calls with
    // 0x20 and with a null head added no second copy. The find checks above rule out that both are
    // npos.
    EXPECT_EQ(out.find("Device.A."), out.rfind("Device.A."));
    freeValueList(head);

    ObjAttrList attr{};
    INIT_LIST_HEAD(&attr.ObjLink);
    ObjAttrList *ao = help_addObjAttrList(&attr, "Attr.", "rw", 1);
    help_addParamAttrList(ao, "Speed", "r", "w", "10,100", "100", -5, 5, 0, 16, 2);
    ObjACSList acs{};
    INIT_LIST_HEAD(&acs.ObjLink);
    ObjACSList *co = help_addAcsObjList(&acs, "Acs.", 1, 2);
    help_addAcsParamList(co, "Name", "eth0", 3);
    ::testing::internal::CaptureStdout();
    help_printObj(&attr, 8);
    help_printObj(&acs, 0x10);
    out = ::testing::internal::GetCapturedStdout();
    // One capture holds both lists; the texts are picked from each, and "-5" shows that a negative
    // bound keeps its sign in print.
    for (const char *s : {"Attr.", "Speed", "10,100", "-5", "Acs.", "Name", "eth0"})
        EXPECT_NE(out.find(s), std::string::npos) << s << " in " << out;
    MsgHeader msg{};
    msg.SubOper = 8;
    msg.ObjListHead = &attr;
    help_delMsg(&msg, 0);
    msg.SubOper = 0x10;
    msg.ObjListHead = &acs;
    help_delMsg(&msg, 0);
}

TEST(ListHeads, ConstructorsMakeEmptySelfLinkedHeads) {
    ObjList *obj = HELP_CREATE_OBJ();
    ParamList *param = HELP_CREATE_PARAM();
    ASSERT_TRUE(obj && param);
    EXPECT_EQ(obj->ObjLink.next, &obj->ObjLink);
    EXPECT_EQ(obj->ObjLink.prev, &obj->ObjLink);
    EXPECT_EQ(obj->ParamHead.ParamLink.next, nullptr);  // left zero: only anchors the list
    EXPECT_EQ(param->ParamLink.next, &param->ParamLink);
    EXPECT_EQ(param->ParamLink.prev, &param->ParamLink);
    // Both lists are empty, so each head is a single heap block and plain free is enough.
    free(obj);
    free(param);
}

TEST(ListHeads, ConstructorFailureLogsCriticalWithItsOwnName) {
    SyslogCapture sys;
    {
        AllocFailure fail = AllocFailure::all();
        EXPECT_EQ(HELP_CREATE_OBJ(), nullptr);
        EXPECT_EQ(HELP_CREATE_PARAM(), nullptr);
    }
    ASSERT_EQ(sys.entries().size(), 2u);
    // A failed head is logged as critical, whereas the add functions log a null head as an
    // ordinary error.
    EXPECT_EQ(sys.entries()[0].priority, LOG_CRIT);
    // regex_match must cover the whole text, final newline included. The braces are escaped
    // because they would otherwise be read as a repeat count, and any number is accepted after the
    // function's name.
    EXPECT_TRUE(std::regex_match(sys.entries()[0].text,
                                 std::regex("libvynhelper\\{HELP_CREATE_OBJ, [0-9]+\\}: malloc failed\n")));
    EXPECT_TRUE(std::regex_match(sys.entries()[1].text,
                                 std::regex("libvynhelper\\{HELP_CREATE_PARAM, [0-9]+\\}: malloc failed\n")));
}

// When several flavour bits are set, value wins over attribute and attribute over ACS: 0x14 is
// 0x10 with 0x4 and gives value, 0x18 is 0x10 with 0x8 and gives attribute. The last case,
// 0xfffffea0, sets every bit except the seven that select a flavour (together 0x15f), so unknown
// bits alone give none.
TEST(Flavour, SubOperPrecedence) {
    struct Case {
        uint32_t subOper;
        HelpMsgFlavour flavour;
    } cases[] = {
        {0x001, HELP_FLAVOUR_VALUE}, {0x002, HELP_FLAVOUR_VALUE}, {0x004, HELP_FLAVOUR_VALUE},
        {0x040, HELP_FLAVOUR_VALUE}, {0x100, HELP_FLAVOUR_VALUE}, {0x14, HELP_FLAVOUR_VALUE},
        {0x11, HELP_FLAVOUR_VALUE},  {0x008, HELP_FLAVOUR_ATTR},  {0x18, HELP_FLAVOUR_ATTR},
        {0x010, HELP_FLAVOUR_ACS},   {0x020, HELP_FLAVOUR_NONE},  {0x0, HELP_FLAVOUR_NONE},
        {0xfffffea0u, HELP_FLAVOUR_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subOper);
        EXPECT_EQ(help_msgFlavour(c.subOper), c.flavour);
    }
}

}  // namespace
