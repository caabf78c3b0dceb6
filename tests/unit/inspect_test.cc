// Message inspection (first integer, counters table), time differences and
// teardown.
#include <gtest/gtest.h>

#include <cstdlib>

#include "libhelper.h"
#include "libvynhelper.h"
#include "test_support.h"

namespace {

using vyn::test::fromHex;

TEST(GetMsgType, FirstInt32OfTheArea) {
    // Lengths in the broken cases count the 4-byte header. A length of 2 can't cover that header;
    // 0x20 claims 32 bytes where 12 exist; 0x0a leaves 10 - 4 - 4 = 2 bytes of value after header
    // and name. In these cases the result is 0, the same as when no integer is found.
    struct Case {
        const char *what;
        const char *hex;  // the area: attributes one after another
        uint32_t expect;
    } cases[] = {
        {"empty", "", 0},
        {"strings and tables only", "83 00 00 0a 00 01 62 00 78 00 00 00  82 00 00 08 00 01 74 00", 0},
        {"first int32 wins, whatever its name",
         "83 00 00 0a 00 01 62 00 78 00 00 00  85 00 00 0c 00 01 61 00 00 00 00 07"
         "  85 00 00 0c 00 01 63 00 00 00 00 09", 7},
        {"int16 is not it", "86 00 00 0a 00 01 61 00 12 34 00 00", 0},
        {"malformed first attribute ends the walk",
         "85 00 00 02 00 01 61 00  85 00 00 0c 00 01 61 00 00 00 00 07", 0},
        {"attribute past the end", "85 00 00 20 00 01 61 00 00 00 00 07", 0},
        {"int32 too short", "85 00 00 0a 00 01 61 00 00 07 00 00", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> area = fromHex(c.hex);
        area.push_back(0);  // a valid pointer even for the empty area
        // The length passed leaves out the extra byte pushed above, so the walk sees exactly the
        // listed attributes, and length 0 for the empty case.
        EXPECT_EQ(help_getMsgType(reinterpret_cast<blob_attr *>(area.data()),
                                  static_cast<uint32_t>(area.size() - 1)), c.expect);
    }
    EXPECT_EQ(help_getMsgType(nullptr, 12), 0u);
}

TEST(GetMsgType, GivesTheSenderSubOper) {
    MsgHeader m = vyn::test::newMessage(0x18);
    blob_buf buf{};
    help_objListToBlob(&buf, &m, nullptr, nullptr);
    // The function takes the attributes themselves, not the table around them, hence blob_data and
    // blob_len of the root. The encoder writes "objflag" first, so the first 32-bit integer is the
    // sender's SubOper, returned whole with both flavour bits of 0x18.
    EXPECT_EQ(help_getMsgType(static_cast<blob_attr *>(blob_data(buf.head)),
                              static_cast<uint32_t>(blob_len(buf.head))), 0x18u);
    blob_buf_free(&buf);
    help_delMsg(&m, 1);
}

TEST(DataModStat, ReadsTheTwoCounters) {
    struct Case {
        const char *what;
        const char *children;
        uint32_t obj, param;  // starting values are 11 and 22
    } cases[] = {
        {"both",
         "85 00 00 14 00 06 4f 62 6a 43 6e 74 00 00 00 00 00 00 00 05"
         " 85 00 00 14 00 07 50 72 61 6d 43 6e 74 00 00 00 00 00 00 09", 5, 9},
        {"16-bit ObjCnt is ignored", "86 00 00 12 00 06 4f 62 6a 43 6e 74 00 00 00 00 00 05 00 00", 11, 22},
        {"neither name", "85 00 00 0c 00 01 61 00 00 00 00 07", 11, 22},
        {"later one overwrites",
         "85 00 00 14 00 06 4f 62 6a 43 6e 74 00 00 00 00 00 00 00 05"
         " 85 00 00 14 00 06 4f 62 6a 43 6e 74 00 00 00 00 00 00 00 06", 6, 22},
        {"names compared whole", "85 00 00 10 00 05 4f 62 6a 43 6e 00 00 00 00 05", 11, 22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> children = fromHex(c.children);
        // An unnamed root table built by hand. Its length goes into the last byte alone, which
        // limits the children to 251 bytes; two counters take 40 and give 44.
        std::vector<uint8_t> table = {0x02, 0, 0, static_cast<uint8_t>(4 + children.size())};
        table.insert(table.end(), children.begin(), children.end());
        // Distinct non-zero starting values show that a counter missing from the table, or sent
        // with the wrong type, keeps what the caller had put there and is not reset to 0.
        DataModStat st{11, 22};
        EXPECT_EQ(help_blobToDataModStat(reinterpret_cast<blob_attr *>(table.data()), &st), 0);
        EXPECT_EQ(st.ObjCnt, c.obj);
        EXPECT_EQ(st.PramCnt, c.param);
    }
}

TEST(DataModStat, WorksOnANamedTable) {
    blob_buf buf{};
    blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
    void *t = blobmsg_open_table(&buf, "stat");
    blobmsg_add_u32(&buf, "PramCnt", 40);
    blobmsg_close_table(&buf, t);
    DataModStat st{};
    // Passes the inner table "stat" and not the root. Its name lies between the header and the
    // children, so the reader has to step over it to find the counter.
    help_blobToDataModStat(static_cast<blob_attr *>(blob_data(buf.head)), &st);
    EXPECT_EQ(st.PramCnt, 40u);
    EXPECT_EQ(st.ObjCnt, 0u);
    blob_buf_free(&buf);
}

// Microseconds are cut to whole milliseconds before they are combined with the seconds: from
// 1.999999 to 2.000000 gives 1000 - 999 = 1, although one microsecond passed. A large gap wraps:
// 2147484 seconds are 2147484000 ms, less 4294967296 gives -2147483296. An earlier second time
// gives a negative result.
TEST(DiffTime, MillisecondsIn32BitArithmetic) {
    struct Case {
        long s1, us1, s2, us2;
        int32_t expect;
    } cases[] = {
        {1, 999999, 2, 0, 1},      {5, 0, 5, 1999, 1},   {2, 0, 1, 0, -1000},
        {10, 500000, 10, 0, -500}, {0, 0, 0, 999, 0},    {0, 0, 2147484, 0, -2147483296},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.s1 << "." << c.us1 << " -> " << c.s2 << "." << c.us2);
        timeval a{c.s1, c.us1}, b{c.s2, c.us2};
        EXPECT_EQ(help_getDiffTime(&a, &b), c.expect);
    }
}

TEST(DelMsg, ReleasesEveryRecordFrontToBack) {
    MsgHeader m = vyn::test::newMessage(0x4);
    vyn::test::fillValueMessage(m, 2, 3);
    auto *head = static_cast<ObjList *>(m.ObjListHead);
    // With 0 the records go but the head stays, linked to itself as an empty list, so the same
    // message can take new objects.
    help_delMsg(&m, 0);
    EXPECT_EQ(head->ObjLink.next, &head->ObjLink);
    EXPECT_EQ(head->ObjLink.prev, &head->ObjLink);
    EXPECT_EQ(m.ObjListHead, head);
    // The head can be filled again, then released with it.
    vyn::test::fillValueMessage(m, 1, 1);
    // With 1 the head is released too and the pointer in the message is cleared, which keeps a
    // stale address out of the header.
    help_delMsg(&m, 1);
    EXPECT_EQ(m.ObjListHead, nullptr);
}

// SubOper has to match the record type in the list, since teardown reads the records by it. 0x18
// has the attribute and ACS bits both set, and the attribute flavour wins.
TEST(DelMsg, FlavourPrecedenceAndNullHeads) {
    // 0x18 reads the list as the attribute flavour only.
    MsgHeader a = vyn::test::newMessage(0x18);
    auto *ah = static_cast<ObjAttrList *>(a.ObjListHead);
    ObjAttrList *o = help_addObjAttrList(ah, "A.", "w", 1);
    help_addParamAttrList(o, "p", "", "", "", "", 0, 0, 0, 0, 0);
    help_delMsg(&a, 1);
    EXPECT_EQ(a.ObjListHead, nullptr);

    MsgHeader none{};
    none.SubOper = 0x20;
    help_delMsg(&none, 1);  // nothing to do
    EXPECT_EQ(none.ObjListHead, nullptr);

    // A head from HELP_CREATE_OBJ that never received objects.
    MsgHeader fresh{};
    fresh.SubOper = 0x11;
    fresh.ObjListHead = HELP_CREATE_OBJ();
    // The head has to be released even though there are no records on it to walk.
    help_delMsg(&fresh, 1);
    EXPECT_EQ(fresh.ObjListHead, nullptr);

    vyn::test::SyslogCapture sys;
    help_delMsg(nullptr, 1);
    EXPECT_EQ(sys.entries().size(), 1u);
}

}  // namespace
