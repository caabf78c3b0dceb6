// The encoder and the status reply, checked against an independent encoder
// written with plain blobmsg calls, and on the cases that matter at the edges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libhelper.h"
#include "libvynhelper.h"
#include "reference_encoder.h"
#include "test_support.h"

namespace {

using vyn::test::newMessage;
using vyn::test::rootBytes;

// The library's encoding next to the hand-written one.
struct Reference {
    blob_buf buf{};
    // Allocation size of the buffer noted before an object is written, in list order. The overload
    // test compares these sizes with VYN_PART_THRESHOLD to work out how many notices the library
    // has to print.
    std::vector<int> buflenBeforeObject;
    explicit Reference(const MsgHeader &m) { vyn::test::referenceEncode(&buf, m, &buflenBeforeObject); }
    ~Reference() { blob_buf_free(&buf); }
};

// Names and types of the top-level attributes of a buffer, in order.
std::vector<std::string> topLevel(const blob_buf &buf) {
    // Gives "name:type" strings, where the number is the blobmsg type: 2 is a table, 3 a string
    // and 5 a 32-bit integer. "Mgh:2" is therefore a table named "Mgh". Contents of nested tables
    // are not looked at.
    std::vector<std::string> out;
    blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, buf.head, rem)
        out.push_back(std::string(blobmsg_name(a)) + ":" + std::to_string(blobmsg_type(a)));
    return out;
}

uint32_t msgSizeOf(const blob_buf &buf) {
    blob_attr *a;
    size_t rem;
    // Stays 0 when the buffer holds no "MsgSize", so a missing attribute fails a comparison with a
    // real size. With several of that name the last one counts.
    uint32_t v = 0;
    blobmsg_for_each_attr(a, buf.head, rem)
        if (std::string(blobmsg_name(a)) == "MsgSize")
            v = blobmsg_get_u32(a);
    return v;
}

TEST(Encoder, MatchesPlainBlobmsgCallsForEveryFlavour) {
    const std::string longText(1100, 'z');
    {
        MsgHeader m = newMessage(0x4, 9, 8, -7);
        vyn::test::fillValueMessage(m, 30, 5);
        // Values at the ends of their ranges: an empty name, the largest 16-bit and 32-bit
        // numbers, and below them the smallest 16-bit ParamId with a text of 1100 characters,
        // longer than the records keep.
        ObjList *o = help_addObjList(static_cast<ObjList *>(m.ObjListHead), "", 65535, 0, 0xffffffffu, 1);
        help_addParamList(o, longText.c_str(), -32768, "", 0xffffffffu);
        Reference ref(m);
        blob_buf buf{};
        EXPECT_EQ(help_objListToBlob(&buf, &m, nullptr, nullptr), 0);
        EXPECT_EQ(rootBytes(buf), rootBytes(ref.buf));
        // The allocation has to match as well as the bytes, because "MsgSize" carries the
        // allocation size and not the length of the content.
        EXPECT_EQ(buf.buflen, ref.buf.buflen);
        blob_buf_free(&buf);
        help_delMsg(&m, 1);
    }
    {
        MsgHeader m = newMessage(0x8);
        auto *head = static_cast<ObjAttrList *>(m.ObjListHead);
        ObjAttrList *o = help_addObjAttrList(head, "Device.A.", "rw", 17);
        // The smallest int is spelled -2147483647 - 1 because 2147483648 does not fit an int, so
        // the direct spelling would negate a wider type. Negative and extreme limits show that the
        // numbers keep their bit patterns.
        help_addParamAttrList(o, "Speed", "r", "w", "10,100", "100", -5, 2147483647, 0, -2147483647 - 1, 2);
        help_addParamAttrList(o, longText.c_str(), longText.c_str(), longText.c_str(), longText.c_str(),
                              longText.c_str(), 0, 0, 0, 16, 0);
        help_addObjAttrList(head, "Device.B.", "", 0);
        Reference ref(m);
        blob_buf buf{};
        help_objListToBlob(&buf, &m, nullptr, nullptr);
        EXPECT_EQ(rootBytes(buf), rootBytes(ref.buf));
        blob_buf_free(&buf);
        help_delMsg(&m, 1);
    }
    {
        MsgHeader m = newMessage(0x10);
        auto *head = static_cast<ObjACSList *>(m.ObjListHead);
        ObjACSList *o = help_addAcsObjList(head, "Acs.", 3, 4);
        help_addAcsParamList(o, "Name", "eth0", 1);
        // An object without parameters has to give a table with just its own fields, next to one
        // that has a parameter.
        help_addAcsObjList(head, "Acs.Empty.", 0, 0);
        Reference ref(m);
        blob_buf buf{};
        help_objListToBlob(&buf, &m, nullptr, nullptr);
        EXPECT_EQ(rootBytes(buf), rootBytes(ref.buf));
        blob_buf_free(&buf);
        help_delMsg(&m, 1);
    }
}

// Every growth request a buffer makes, growing by just enough (rounded to
// the 4-byte attribute alignment) so that requests come often and land on
// every offset.
std::vector<int> g_growRequests;
// Installed as the grow callback of a blob_buf, a plain function pointer that can't carry state,
// hence the global list. A request for 13 bytes is recorded as 13 but extends the buffer by 16, so
// little slack is left and the next attribute soon asks again.
bool recordGrowth(blob_buf *buf, int minlen) {
    g_growRequests.push_back(minlen);
    return vyn::test::extendBuffer(buf, (minlen + 3) & ~3);
}

struct Growth {
    std::vector<uint8_t> bytes;
    std::vector<int> requests;
    int buflen;
};

// Runs one encoder on a fresh buffer and returns what it wrote together with its growth requests.
// The shared list is cleared first and copied out before returning, so two runs can be compared
// without mixing their requests.
template <class Encode>
Growth encodeRecordingGrowth(const MsgHeader &m, Encode &&encode) {
    blob_buf buf{};
    // Has to be set before encoding: blob_buf_init installs the default growth only where no
    // callback is present, and the first request already comes from there.
    buf.grow = recordGrowth;
    g_growRequests.clear();
    encode(&buf, m);
    Growth g{rootBytes(buf), g_growRequests, buf.buflen};
    blob_buf_free(&buf);
    return g;
}

TEST(Encoder, GrowsTheBufferWhereAndAsMuchAsPlainBlobmsgCalls) {
    // Texts of every length up to past a growth step, so that attribute ends
    // fall on every byte of the allocation, in each flavour, with the default
    // growth and with a caller's own.
    for (int len = 0; len <= 300; ++len) {
        SCOPED_TRACE(len);
        // The letter changes with the length, 'a' for 0, 'b' for 1 and 'a' again at 26, so
        // neighbouring rounds differ in content as well as in size.
        const std::string text(static_cast<size_t>(len), 'a' + len % 26);
        MsgHeader values = newMessage(0x4);
        ObjList *o = help_addObjList(static_cast<ObjList *>(values.ObjListHead), text.c_str(), 1, 2, 3, 4);
        for (int i = 0; i < 3; ++i)
            help_addParamList(o, text.c_str() + i, static_cast<int16_t>(i), text.c_str(), 5);
        MsgHeader attrs = newMessage(0x8);
        ObjAttrList *a = help_addObjAttrList(static_cast<ObjAttrList *>(attrs.ObjListHead), "A.", text.c_str(), 1);
        help_addParamAttrList(a, text.c_str(), "r", text.c_str(), text.c_str(), "v", 1, 2, 3, 4, 5);
        for (MsgHeader *m : {&values, &attrs}) {
            Reference ref(*m);
            blob_buf buf{};
            help_objListToBlob(&buf, m, nullptr, nullptr);
            EXPECT_EQ(rootBytes(buf), rootBytes(ref.buf));
            EXPECT_EQ(buf.buflen, ref.buf.buflen);
            blob_buf_free(&buf);

            // Second comparison, now with the recording callback. Equal bytes alone would not show
            // an encoder that reserves space in bigger or fewer steps; the request lists do, since
            // they must agree in number, order and size.
            Growth lib = encodeRecordingGrowth(*m, [](blob_buf *b, const MsgHeader &msg) {
                // The encoder takes a non-const header while the helper passes a const one, so
                // both encoders can share the same signature. The header itself is a non-const
                // local of the test.
                help_objListToBlob(b, const_cast<MsgHeader *>(&msg), nullptr, nullptr);
            });
            Growth plain = encodeRecordingGrowth(*m, [](blob_buf *b, const MsgHeader &msg) {
                vyn::test::referenceEncode(b, msg);
            });
            EXPECT_EQ(lib.bytes, plain.bytes);
            EXPECT_EQ(lib.requests, plain.requests);
            EXPECT_EQ(lib.buflen, plain.buflen);
        }
        help_delMsg(&values, 1);
        help_delMsg(&attrs, 1);
    }
}

TEST(Encoder, HeaderOnlyMessages) {
    // An empty list, and a SubOper without flavour bits whatever the list
    // holds, give "objflag", "Mgh" and "MsgSize" only.
    struct Case {
        uint32_t subOper;
        bool fillList;
    } cases[] = {{0x4, false}, {0x8, false}, {0x10, false}, {0x20, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subOper);
        MsgHeader m = newMessage(c.subOper);
        // A list head on the stack for the case without a flavour, whose list is filled by hand
        // with a value record to show that the encoder leaves it out.
        ObjList head{};
        INIT_LIST_HEAD(&head.ObjLink);
        if (c.fillList) {
            m.ObjListHead = &head;
            help_addObjList(&head, "Ignored.", 1, 1, 1, 1);
        }
        blob_buf buf{};
        help_objListToBlob(&buf, &m, nullptr, nullptr);
        EXPECT_EQ(topLevel(buf), (std::vector<std::string>{"objflag:5", "Mgh:2", "MsgSize:5"}));
        // The content is 120 bytes: 4 for the root, 20 for "objflag", 76 for "Mgh" and 20 for
        // "MsgSize". It fits the first allocation of 256, and that allocation is the number
        // reported.
        EXPECT_EQ(msgSizeOf(buf), 256u);
        blob_buf_free(&buf);
        if (c.fillList) {
            // Teardown picks the record type by SubOper, and 0x20 selects none. A copy with
            // SubOper 1 releases the record, and the second argument 0 keeps the head, which is on
            // the stack and must not be freed.
            MsgHeader v = m;
            v.SubOper = 1;
            help_delMsg(&v, 0);
        } else {
            help_delMsg(&m, 1);
        }
    }
}

TEST(Encoder, SmallFieldsTravelAsTheirLowBits) {
    MsgHeader m = newMessage(0x4, 1, 4, 1);
    ObjList *o = help_addObjList(static_cast<ObjList *>(m.ObjListHead), "O", 0xabcd, 1, 2, 3);
    help_addParamList(o, "p", -1, "v", 0);
    blob_buf buf{};
    help_objListToBlob(&buf, &m, nullptr, nullptr);
    // table "O": sid 0xabcd, oid 1, oo 2, of 3, pn "p", pi 0xffff, pv "v", pf 0
    const std::string expect =
        "82 00 00 88 00 01 4f 00"
        " 86 00 00 0e 00 03 73 69 64 00 00 00 ab cd 00 00"
        " 86 00 00 0e 00 03 6f 69 64 00 00 00 00 01 00 00"
        " 85 00 00 10 00 02 6f 6f 00 00 00 00 00 00 00 02"
        " 85 00 00 10 00 02 6f 66 00 00 00 00 00 00 00 03"
        " 83 00 00 0e 00 02 70 6e 00 00 00 00 70 00 00 00"
        " 86 00 00 0e 00 02 70 69 00 00 00 00 ff ff 00 00"
        " 83 00 00 0e 00 02 70 76 00 00 00 00 76 00 00 00"
        " 85 00 00 10 00 02 70 66 00 00 00 00 00 00 00 00";
    auto bytes = rootBytes(buf);
    // skip root (4), "objflag" (20) and "Mgh" (76)
    ASSERT_GE(bytes.size(), 100u + 0x88);
    // 0x88 is 136 bytes: 8 for the table's header and name, then eight fields of 16 bytes. A
    // 16-bit field has length 0x0e, 14, and is padded to 16. The ParamId -1 must appear as ff ff,
    // without its sign spreading into the padding.
    EXPECT_EQ(vyn::test::toHex(bytes.data() + 100, 0x88), expect);
    blob_buf_free(&buf);
    help_delMsg(&m, 1);
}

TEST(Encoder, UnterminatedRecordTextIsSentCutToItsWidth) {
    MsgHeader m = newMessage(0x4);
    ObjList *o = help_addObjList(static_cast<ObjList *>(m.ObjListHead), "O", 0, 0, 0, 0);
    ParamList *p = help_addParamList(o, "p", 0, "v", 0);
    // Overwrites the terminator that the add call left. The encoder must stop at the field's
    // width, giving up the last byte for a NUL: 255 characters of the name and 1023 of the value
    // are expected.
    std::memset(o->ObjName, 'n', sizeof(o->ObjName));      // no terminator anywhere
    std::memset(p->ParamValue, 'v', sizeof(p->ParamValue));
    blob_buf buf{};
    help_objListToBlob(&buf, &m, nullptr, nullptr);
    blob_attr *a, *b;
    size_t rem, rem2;
    int seen = 0;
    blobmsg_for_each_attr(a, buf.head, rem) {
        // Object tables are told from the message header by name, as both are tables at the top
        // level.
        if (blobmsg_type(a) != BLOBMSG_TYPE_TABLE || std::string(blobmsg_name(a)) == "Mgh")
            continue;
        EXPECT_EQ(std::string(blobmsg_name(a)), std::string(255, 'n'));
        blobmsg_for_each_attr(b, a, rem2) if (std::string(blobmsg_name(b)) == "pv") {
            EXPECT_EQ(std::string(blobmsg_get_string(b)), std::string(1023, 'v'));
            ++seen;
        }
    }
    // The checks above sit inside loops and would pass unnoticed if no object or no "pv" were
    // found; this count makes sure they ran once.
    EXPECT_EQ(seen, 1);
    blob_buf_free(&buf);
    help_delMsg(&m, 1);
}

TEST(Encoder, WithoutRequestContextALargeMessageStaysInOneBuffer) {
    MsgHeader m = newMessage(0x4);
    vyn::test::fillValueMessage(m, 60, 10);
    Reference ref(m);
    // One notice is due for an object that starts when the allocation has reached the threshold.
    // The sizes come from the reference encoder, so the expected number does not rest on the
    // library's own output.
    int expectedLines = 0;
    for (int len : ref.buflenBeforeObject)
        expectedLines += len >= VYN_PART_THRESHOLD;
    // Guards the setup: a message too small to reach the threshold would expect no notices and
    // test nothing.
    ASSERT_GT(expectedLines, 0);

    // Sending a part takes both a context and a request. With either one null the encoder has to
    // fall back to a single buffer; the value 0x1 is non-null but would crash if it were
    // dereferenced.
    struct Ctx {
        ubus_context *ctx;
        ubus_request_data *req;
    } contexts[] = {{nullptr, nullptr},
                    {reinterpret_cast<ubus_context *>(0x1), nullptr},  // never touched
                    {nullptr, reinterpret_cast<ubus_request_data *>(0x1)}};
    for (const Ctx &c : contexts) {
        blob_buf buf{};
        ::testing::internal::CaptureStdout();
        help_objListToBlob(&buf, &m, c.ctx, c.req);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string lines;
        for (int i = 0; i < expectedLines; ++i)
            lines += " Your Msg May Not Be Sent Due To Overload \n";
        EXPECT_EQ(out, lines);
        EXPECT_EQ(rootBytes(buf), rootBytes(ref.buf));
        EXPECT_EQ(msgSizeOf(buf), static_cast<uint32_t>(ref.buf.buflen));
        blob_buf_free(&buf);
    }
    help_delMsg(&m, 1);
}

TEST(Encoder, UsedBufferIsReinitialisedAndKeepsItsAllocation) {
    MsgHeader big = newMessage(0x4);
    vyn::test::fillValueMessage(big, 40, 10);
    blob_buf buf{};
    ::testing::internal::CaptureStdout();
    // The first run is here to enlarge the buffer. Its notices are captured and dropped so they
    // don't reach the output checked below.
    help_objListToBlob(&buf, &big, nullptr, nullptr);
    ::testing::internal::GetCapturedStdout();
    const int allocated = buf.buflen;
    ASSERT_GE(allocated, VYN_PART_THRESHOLD);

    // The allocation already passed the threshold: even the first object
    // gets the notice, and "MsgSize" is the whole allocation.
    MsgHeader small = newMessage(0x4);
    vyn::test::fillValueMessage(small, 2, 1);
    ::testing::internal::CaptureStdout();
    help_objListToBlob(&buf, &small, nullptr, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string(" Your Msg May Not Be Sent Due To Overload \n") +
                       " Your Msg May Not Be Sent Due To Overload \n");
    EXPECT_EQ(buf.buflen, allocated);
    EXPECT_EQ(msgSizeOf(buf), static_cast<uint32_t>(allocated));
    // "objflag", "Mgh", two objects and "MsgSize": nothing of the 40 earlier objects is left,
    // although their memory is reused.
    EXPECT_EQ(topLevel(buf).size(), 5u);
    blob_buf_free(&buf);
    help_delMsg(&big, 1);
    help_delMsg(&small, 1);
}

// The first "Mgh" is the message header and the next two are objects. The encoder neither renames
// nor merges them, even though the decoder recognises a header by that same name.
TEST(Encoder, ObjectNamedMghIsWrittenLikeAnyOther) {
    MsgHeader m = newMessage(0x4);
    help_addObjList(static_cast<ObjList *>(m.ObjListHead), "Mgh", 1, 2, 3, 4);
    help_addObjList(static_cast<ObjList *>(m.ObjListHead), "Mgh", 5, 6, 7, 8);
    blob_buf buf{};
    help_objListToBlob(&buf, &m, nullptr, nullptr);
    EXPECT_EQ(topLevel(buf),
              (std::vector<std::string>{"objflag:5", "Mgh:2", "Mgh:2", "Mgh:2", "MsgSize:5"}));
    blob_buf_free(&buf);
    help_delMsg(&m, 1);
}

// Non-zero means success here, the reverse of the usual C status convention, so -1 also gives
// "Success". Callers have to pass a truth value and not an error code.
TEST(StatusReply, SuccessForNonZeroAndFailureForZero) {
    struct Case {
        int status;
        const char *text;
    } cases[] = {{5, "Success"}, {0, "Failure"}, {-1, "Success"}, {1, "Success"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        blob_buf buf{};
        blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
        // Leaves content in the buffer so that the check for a single attribute shows the reply
        // starts afresh instead of appending.
        blobmsg_add_string(&buf, "old", "content");  // discarded
        EXPECT_EQ(help_RetStBlobMsg(&buf, c.status), 0);
        EXPECT_EQ(topLevel(buf), (std::vector<std::string>{"ReturnStatus:3"}));
        blob_attr *a;
        size_t rem;
        blobmsg_for_each_attr(a, buf.head, rem) EXPECT_STREQ(blobmsg_get_string(a), c.text);
        blob_buf_free(&buf);
    }
}

TEST(StatusReply, NullBufferIsRefused) {
    vyn::test::SyslogCapture sys;
    EXPECT_EQ(help_RetStBlobMsg(nullptr, 1), -1);
    // The encoder returns 0 here just as it does after a successful encoding, so the log entry is
    // what tells a refused call apart. The status reply returns -1 instead.
    EXPECT_EQ(help_objListToBlob(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(sys.entries().size(), 2u);
}

}  // namespace
