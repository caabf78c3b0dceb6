// A C++ program that includes libvynhelper.h first and nothing else of the
// bus layer, the way a C++ caller does, and calls libubox and libubus
// functions through it. It links only when the public header gives those
// declarations C linkage, which upstream's libubox headers do not do
// themselves: building this target is the check, in either VYN_UBUS mode.
#include "libvynhelper.h"
#include "libhelper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A status reply built with libubox alone matches the library's, byte for byte.
TEST(CxxProgram, StatusReplyBuiltWithLibuboxMatchesTheLibrarys) {
    blob_buf ours{};
    ASSERT_EQ(help_RetStBlobMsg(&ours, 1), 0);

    blob_buf theirs{};
    ASSERT_EQ(blob_buf_init(&theirs, BLOBMSG_TYPE_TABLE), 0);
    ASSERT_EQ(blobmsg_add_string(&theirs, "ReturnStatus", "Success"), 0);

    ASSERT_EQ(blob_raw_len(ours.head), blob_raw_len(theirs.head));
    EXPECT_EQ(memcmp(ours.head, theirs.head, blob_raw_len(ours.head)), 0);

    enum { kStatus, kCount };
    const blobmsg_policy policy[kCount] = {{"ReturnStatus", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[kCount] = {};
    ASSERT_EQ(blobmsg_parse(policy, kCount, tb, blob_data(ours.head), blob_len(ours.head)), 0);
    ASSERT_NE(tb[kStatus], nullptr);
    EXPECT_STREQ(blobmsg_get_string(tb[kStatus]), "Success");

    blob_buf_free(&ours);
    blob_buf_free(&theirs);
}

// An encoded message read back with blobmsg calls, a nested table built with
// them, and the records checked with the list calls of libubox.
TEST(CxxProgram, EncodedMessageReadsBackThroughLibubox) {
    MsgHeader msg{};
    msg.SubOper = 4;
    msg.ObjListHead = HELP_CREATE_OBJ();
    ASSERT_NE(msg.ObjListHead, nullptr);
    ObjList *head = static_cast<ObjList *>(msg.ObjListHead);
    ASSERT_NE(help_addObjList(head, "A.B.", 3, 7, 2, 0), nullptr);
    EXPECT_FALSE(list_empty(&head->ObjLink));
    EXPECT_TRUE(list_is_last(head->ObjLink.next, &head->ObjLink));

    blob_buf buf{};
    ASSERT_EQ(help_objListToBlob(&buf, &msg, nullptr, nullptr), 0);
    int seen = 0;
    unsigned objflag = 0;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, buf.head, rem) {
        seen++;
        if (std::string(blobmsg_name(cur)) == "objflag")
            objflag = blobmsg_get_u32(cur);
    }
    EXPECT_GT(seen, 1);
    EXPECT_EQ(objflag, 4u);
    help_delMsg(&msg, 1);

    ASSERT_EQ(blob_buf_init(&buf, 0), 0);
    void *table = blobmsg_open_table(&buf, "t");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(blobmsg_add_u32(&buf, "n", 5), 0);
    blobmsg_close_table(&buf, table);
    blob_attr *t = static_cast<blob_attr *>(blob_data(buf.head));
    EXPECT_EQ(blobmsg_type(t), BLOBMSG_TYPE_TABLE);
    EXPECT_EQ(blobmsg_get_u32(static_cast<blob_attr *>(blobmsg_data(t))), 5u);
    blob_buf_free(&buf);
}

// libubus through the same header: texts, and a connect that must fail.
TEST(CxxProgram, LibubusCallsLink) {
    EXPECT_STRNE(ubus_strerror(UBUS_STATUS_TIMEOUT), "");
    EXPECT_EQ(ubus_connect("/nonexistent/vyn-no-bus.sock"), nullptr);
}

}  // namespace
