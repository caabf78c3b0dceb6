// Web socket daemon messages: the attributes after the message, and a
// decoder that presets the header, decodes in the value flavour and takes
// the four values by name and type.
#include <gtest/gtest.h>

#include <cstring>

#include <regex>

#include "test_support.h"
#include "web_test_util.h"

namespace vyn::test {
namespace {

// "name:type" of each top-level attribute.
std::vector<std::string> layoutOf(const blob_buf &buf) {
    // The walk covers direct children only, so the header words nested in "Mgh" do not appear in
    // the result and the table counts as one entry. Order follows the buffer, which makes a
    // comparison with a vector check the order as well.
    std::vector<std::string> out;
    blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, buf.head, rem) {
        out.push_back(std::string(blobmsg_name(a)) + ":" + std::to_string(blobmsg_type(a)));
    }
    return out;
}

// The first attribute of the name wins. An INT8 is read as one byte and anything else as 32 bits,
// so ask only for attributes of those two widths. A missing name gives 0xdeadbeef instead of 0, so
// an absent attribute cannot pass for a zero value.
uint32_t topInt(const blob_buf &buf, const char *name) {
    blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, buf.head, rem) {
        if (std::strcmp(blobmsg_name(a), name) == 0)
            return blobmsg_type(a) == BLOBMSG_TYPE_INT8 ? blobmsg_get_u8(a) : blobmsg_get_u32(a);
    }
    return 0xdeadbeef;
}

// Mind the argument order: newMessage takes the SubOper first, this helper the MainOper. Action is
// 511 (0x1FF), which does not fit a byte, so a test can tell a narrowed value (255) from a full
// one. The message belongs to the caller, who releases it with help_delMsg.
WsdData sample(uint32_t mainOper, uint32_t subOper, uint32_t owner, int32_t reservd) {
    WsdData d{};
    d.WsProtoId = 3;
    d.Action = 511;
    d.Timer = 60;
    d.Instance = 2;
    d.Msg = newMessage(subOper, mainOper, owner, reservd);
    return d;
}

// In blobmsg's numbering 2 is a table, 5 a 32-bit and 7 an 8-bit integer, so the expected layout
// has "action" as the only byte-wide value.
TEST(WsdEncode, MessageThenTheFourValuesActionAsItsLowByte) {
    WsdData d = sample(9, 4, 7, -3);
    blob_buf buf{};
    // The buffer is only zeroed, with no blob_buf_init before the call; the encoder prepares it,
    // and the test frees it afterwards.
    EXPECT_EQ(help_WsdDataToBlob(&buf, &d), 0);
    EXPECT_EQ(layoutOf(buf), (std::vector<std::string>{"objflag:5", "Mgh:2", "MsgSize:5", "wsprotoid:5",
                                                       "action:7", "timer:5", "instance:5"}));
    // 511 & 0xFF is 255: the upper bit is lost on the way out and no decoder can bring it back.
    EXPECT_EQ(topInt(buf, "action"), 255u);
    EXPECT_EQ(topInt(buf, "MsgSize"), 256u);  // a fresh buffer's allocation
    blob_buf_free(&buf);
    help_delMsg(&d.Msg, 1);
}

// Passing the part threshold only prints a notice here: the call still returns 0 and the one
// buffer decodes back to all 30 objects.
TEST(WsdEncode, ALargeMessageStaysInOneBuffer) {
    WsdData d = sample(1, 4, 4, 1);
    fillValueMessage(d.Msg, 30, 10);
    blob_buf buf{};
    FdCapture out(1);
    EXPECT_EQ(help_WsdDataToBlob(&buf, &d), 0);
    // text() ends the capture, so the output of the expectations below reaches the real standard
    // output again.
    const std::string printed = out.text();
    EXPECT_NE(printed.find(" Your Msg May Not Be Sent Due To Overload \n"), std::string::npos);
    EXPECT_GT(blob_raw_len(buf.head), static_cast<size_t>(VYN_PART_THRESHOLD));

    WsdData back{};
    {
        // The decoder prints the action byte on standard output; the block ends the capture before
        // the remaining checks.
        FdCapture quiet(1);
        ASSERT_EQ(help_blobToWsdData(buf.head, &back), 0);
    }
    EXPECT_EQ(countObjects(back.Msg), 30u);
    // The decoded size comes from the "MsgSize" attribute, so it is compared with what the buffer
    // carries, not with the length of the blob.
    EXPECT_EQ(back.Msg.MsgSize, topInt(buf, "MsgSize"));
    EXPECT_EQ(back.Instance, 2u);
    blob_buf_free(&buf);
    help_delMsg(&d.Msg, 1);
    help_delMsg(&back.Msg, 1);
}

TEST(WsdDecode, FillsTheValuesTheSendersHeaderAndSizeAndPrintsTheActionByte) {
    WsdData d = sample(9, 2, 7, -3);
    blob_buf buf{};
    help_WsdDataToBlob(&buf, &d);
    WsdData back{};
    back.Msg.MsgSize = 1000;  // cleared by the decoder
    FdCapture out(1);
    EXPECT_EQ(help_blobToWsdData(buf.head, &back), 0);
    // The printed number is the byte from the wire in decimal, 255, and not the 511 that the
    // sender's record held.
    EXPECT_EQ(out.text(), "255\n");
    EXPECT_EQ(back.WsProtoId, 3u);
    EXPECT_EQ(back.Action, 255u);
    EXPECT_EQ(back.Timer, 60u);
    EXPECT_EQ(back.Instance, 2u);
    EXPECT_EQ(back.Msg.MainOper, 9u);
    EXPECT_EQ(back.Msg.SubOper, 2u);
    EXPECT_EQ(back.Msg.Owner, 7u);
    EXPECT_EQ(back.Msg.ReservdFlag, -3);
    EXPECT_EQ(back.Msg.MsgSize, 256u);
    // A message without objects still gets a list head from the decoder, so the record needs
    // help_delMsg even when it counts 0 objects.
    ASSERT_NE(back.Msg.ObjListHead, nullptr);
    EXPECT_EQ(countObjects(back.Msg), 0u);
    blob_buf_free(&buf);
    help_delMsg(&d.Msg, 1);
    help_delMsg(&back.Msg, 1);
}

TEST(WsdDecode, ValuesByNameAndTypeOnly) {
    struct Case {
        const char *what;
        std::function<void(blob_buf *)> fill;
        uint32_t timer;
        uint32_t action;
    };
    // 77 and 88 are the values the record holds before the call, so a case expecting them says the
    // decoder left that field alone. In the case with two of each, timer goes 5 then 6 and action
    // 1 then 2, leaving 6 and 2.
    const Case cases[] = {
        {"no timer keeps the caller's", [](blob_buf *) {}, 77, 88},
        {"a 16-bit timer is not the timer", [](blob_buf *b) { blobmsg_add_u16(b, "timer", 5); }, 77, 88},
        {"\"Timer\" is not \"timer\"", [](blob_buf *b) { blobmsg_add_u32(b, "Timer", 5); }, 77, 88},
        {"a 32-bit action is not the action", [](blob_buf *b) { blobmsg_add_u32(b, "action", 5); }, 77, 88},
        {"the later of two wins",
         [](blob_buf *b) {
             blobmsg_add_u32(b, "timer", 5);
             blobmsg_add_u8(b, "action", 1);
             blobmsg_add_u32(b, "timer", 6);
             blobmsg_add_u8(b, "action", 2);
         },
         6, 2},
        {"inside a table they are not the values",
         [](blob_buf *b) {
             void *t = blobmsg_open_table(b, "T.");
             blobmsg_add_u32(b, "timer", 5);
             blobmsg_close_table(b, t);
         },
         77, 88},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Blob blob(c.fill);
        // Each case starts from a new record, so neither a value nor a list head of the case
        // before can leak into it.
        WsdData back{};
        back.Timer = 77;
        back.Action = 88;
        FdCapture quiet(1);
        ASSERT_EQ(help_blobToWsdData(blob.attr(), &back), 0);
        EXPECT_EQ(back.Timer, c.timer);
        EXPECT_EQ(back.Action, c.action);
        help_delMsg(&back.Msg, 1);
    }
}

TEST(WsdDecode, WithoutMghTheHeaderIsThePreset) {
    Blob blob([](blob_buf *b) {
        blobmsg_add_u32(b, "objflag", 8);
        blobmsg_add_u32(b, "instance", 4);
    });
    WsdData back{};
    // 50 must give way to the preset MainOper 1. The whole preset is MainOper 1, SubOper 4, Owner
    // 4 and ReservdFlag 1, while "instance" is still taken from the blob.
    back.Msg.MainOper = 50;
    ASSERT_EQ(help_blobToWsdData(blob.attr(), &back), 0);
    EXPECT_EQ(back.Msg.MainOper, 1u);
    EXPECT_EQ(back.Msg.SubOper, 4u);
    EXPECT_EQ(back.Msg.Owner, 4u);
    EXPECT_EQ(back.Msg.ReservdFlag, 1);
    EXPECT_EQ(back.Instance, 4u);
    help_delMsg(&back.Msg, 1);
}

TEST(WsdDecode, AnAttributeFlavourObjflagStillDecodesValueRecords) {
    MsgHeader msg = newMessage(4);
    ObjList *obj = help_addObjList(static_cast<ObjList *>(msg.ObjListHead), "Device.Web.", 5, 6, 1, 0);
    help_addParamList(obj, "Status", 9, "up", 0);
    blob_buf buf{};
    help_objListToBlob(&buf, &msg, nullptr, nullptr);
    // Rewrite "objflag" (the first attribute's value) to the attribute flavour.
    auto *objflag = static_cast<blob_attr *>(blob_data(buf.head));
    *static_cast<uint32_t *>(blobmsg_data(objflag)) = cpu_to_be32(8);

    // The rewrite kept the four-byte big-endian width, so every length in the blob still holds and
    // only the flavour number disagrees with the records.
    WsdData back{};
    ASSERT_EQ(help_blobToWsdData(buf.head, &back), 0);
    // This has to stop the test on a wrong count: list_first_entry on an empty list does not give
    // null but a pointer computed from the head itself.
    ASSERT_EQ(countObjects(back.Msg), 1u);
    auto *got = list_first_entry(&static_cast<ObjList *>(back.Msg.ObjListHead)->ObjLink, ObjList, ObjLink);
    EXPECT_STREQ(got->ObjName, "Device.Web.");
    EXPECT_EQ(got->Oid, 6);
    auto *param = list_first_entry(&got->ParamHead.ParamLink, ParamList, ParamLink);
    EXPECT_STREQ(param->ParamValue, "up");
    EXPECT_EQ(param->ParamId, 9);
    blob_buf_free(&buf);
    help_delMsg(&msg, 1);
    help_delMsg(&back.Msg, 1);
}

TEST(WsdDecode, AnMghSubOperOfAnotherFlavourIsNotStored) {
    // The records are value records whatever the message says: a SubOper
    // that selects another flavour would have teardown read them in that
    // record layout. The other header words are stored.
    MsgHeader msg = newMessage(4, 9, 7, -3);
    ObjList *obj = help_addObjList(static_cast<ObjList *>(msg.ObjListHead), "Device.Web.", 5, 6, 1, 0);
    help_addParamList(obj, "Status", 9, "up", 0);
    blob_buf buf{};
    help_objListToBlob(&buf, &msg, nullptr, nullptr);
    // Rewrite "so" in "Mgh" to the attribute flavour.
    blob_attr *a;
    size_t rem;
    blob_attr *so = nullptr;
    // "so" sits one level down, so the outer walk finds "Mgh" and the inner one its words. The
    // pointer leads into buf's own memory, which is why writing through it changes the blob to be
    // decoded.
    blobmsg_for_each_attr(a, buf.head, rem) {
        if (std::strcmp(blobmsg_name(a), "Mgh") != 0)
            continue;
        blob_attr *word;
        size_t left;
        blobmsg_for_each_attr(word, a, left) {
            if (std::strcmp(blobmsg_name(word), "so") == 0)
                so = word;
        }
    }
    ASSERT_NE(so, nullptr);
    *static_cast<uint32_t *>(blobmsg_data(so)) = cpu_to_be32(8);

    WsdData back{};
    SyslogCapture log;
    ASSERT_EQ(help_blobToWsdData(buf.head, &back), 0);
    // 4 is the decoder's preset, kept because the 8 in the message was refused; 9, 7 and -3 come
    // from the message.
    EXPECT_EQ(back.Msg.SubOper, 4u);
    EXPECT_EQ(back.Msg.MainOper, 9u);
    EXPECT_EQ(back.Msg.Owner, 7u);
    EXPECT_EQ(back.Msg.ReservdFlag, -3);
    std::vector<std::string> errors;
    for (const auto &e : log.entries())
        if (e.priority == LOG_ERR)
            errors.push_back(e.text);
    // Exactly one error line is expected, and the assertion also guards errors[0] below against an
    // empty vector.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("SubOper 8 of the message ignored"), std::string::npos) << errors[0];
    ASSERT_EQ(countObjects(back.Msg), 1u);
    auto *got = list_first_entry(&static_cast<ObjList *>(back.Msg.ObjListHead)->ObjLink, ObjList, ObjLink);
    auto *param = list_first_entry(&got->ParamHead.ParamLink, ParamList, ParamLink);
    EXPECT_STREQ(param->ParamValue, "up");
    blob_buf_free(&buf);
    help_delMsg(&msg, 1);
    help_delMsg(&back.Msg, 1);
}

TEST(WsdDecode, NoHeadIsMinusOneAfterTheCriticalLineWithTheRecordUntouched) {
    Blob blob([](blob_buf *b) { blobmsg_add_u32(b, "timer", 5); });
    WsdData back{};
    back.Timer = 1;
    back.Msg.MainOper = 42;
    back.Msg.ObjListHead = &back;  // never followed
    // The snapshot is taken after the three fields are set, so the comparison below covers them
    // together with the rest of the record.
    const WsdData before = back;
    SyslogCapture log;
    {
        // The block confines the failing allocation to the decode call; the log checks and the
        // regular expression afterwards need working memory.
        AllocFailure fail(1);
        EXPECT_EQ(help_blobToWsdData(blob.attr(), &back), -1);
    }
    // The record is not released in this test: its list head still points at the record itself,
    // which is no list.
    EXPECT_EQ(std::memcmp(&back, &before, sizeof back), 0);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].priority, LOG_CRIT);
    // regex_match must cover the whole entry, trailing newline included; only the number inside
    // the braces may vary.
    EXPECT_TRUE(std::regex_match(log.entries()[0].text,
                                 std::regex("libvynhelper\\{HELP_CREATE_OBJ, [0-9]+\\}: malloc failed\n")));
}

// The two directions differ: the encoder returns 0 for a null argument and leaves the buffer
// without a head, so 0 does not prove that anything was encoded, while the decoder returns -1.
// Nothing is allocated in buf or d, hence no clean-up for them.
TEST(WsdCalls, NullArguments) {
    WsdData d{};
    blob_buf buf{};
    Blob blob([](blob_buf *) {});
    EXPECT_EQ(help_WsdDataToBlob(nullptr, &d), 0);
    EXPECT_EQ(help_WsdDataToBlob(&buf, nullptr), 0);
    EXPECT_EQ(buf.head, nullptr);
    EXPECT_EQ(help_blobToWsdData(nullptr, &d), -1);
    EXPECT_EQ(help_blobToWsdData(blob.attr(), nullptr), -1);
    EXPECT_EQ(d.Msg.ObjListHead, nullptr);
}

}  // namespace
}  // namespace vyn::test
